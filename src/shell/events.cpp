#include "shell/events.h"

#include <nlohmann/json.hpp>

namespace brixel::shell::events {

std::string hook_key_payload(std::uint32_t vk, bool down) {
  // Ordered, so the members read "vk" then "down" as the page expects.
  return nlohmann::ordered_json{{"vk", vk}, {"down", down}}.dump();
}

std::string long_press_payload(bool down) {
  return nlohmann::ordered_json{{"down", down}}.dump();
}

}  // namespace brixel::shell::events
