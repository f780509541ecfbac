/*
 * Builds event payloads as compact JSON text, each call from its arguments alone.
 */
#include "events/events.h"

#include <nlohmann/json.hpp>

namespace brixel::events {

std::string hook_key_payload(std::uint32_t x_keycode, bool down) {
  // Ordered, so the members read "vk" then "down" as the page expects.
  return nlohmann::ordered_json{{"vk", x_keycode}, {"down", down}}.dump();
}

std::string long_press_payload(bool down) {
  // A list of string-keyed pairs becomes an object, not an array: {"down":true}.
  return nlohmann::ordered_json{{"down", down}}.dump();
}

std::string exit_code_payload(int typed) {
  return nlohmann::ordered_json{{"typed", typed}}.dump();
}

std::string time_left_payload(std::uint32_t seconds) {
  return nlohmann::ordered_json{{"seconds", seconds}}.dump();
}

std::string held_back_payload(std::uint64_t keys, std::uint64_t clicks) {
  // Insertion order is kept, so 3 keys and 1 click give {"keys":3,"clicks":1}.
  return nlohmann::ordered_json{{"keys", keys}, {"clicks", clicks}}.dump();
}

}  // namespace brixel::events
