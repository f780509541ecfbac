/*
 * Turns the list of taken key actions into JSON and back. Writing cannot refuse an entry, while
 * reading checks each field's type and range and gives up on the whole list at the first bad one.
 * The eight action bytes travel as hex text, through a pair of helpers that mirror each other.
 */
#include "lock/record/key_actions_record.h"

#include <cstdio>
#include <string>

namespace brixel::lock {
namespace {

// The zero padding gives each byte exactly two digits, so the text is 16 characters long, the one
// length bytes_from_hex accepts.
std::string hex_bytes(const std::array<std::uint8_t, 8>& bytes) {
  std::string text;
  char pair[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

// Only lowercase letters count, as hex_bytes writes them; "A" gives -1 and so refuses the action.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// On false, `out` may already hold the leading bytes. "1f" becomes 1 * 16 + 15 = 31.
bool bytes_from_hex(const std::string& text, std::array<std::uint8_t, 8>& out) {
  if (text.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

// The limit is checked on the 64-bit value before the cast: 256 for a "key" would otherwise wrap
// to 0. Negative numbers and fractions are not unsigned, so they are refused too.
template <typename T>
bool small_number(const nlohmann::json& entry, const char* name, T limit, T& out) {
  auto it = entry.find(name);
  if (it == entry.end() || !it->is_number_unsigned()) return false;
  const auto value = it->get<std::uint64_t>();
  if (value > limit) return false;
  out = static_cast<T>(value);
  return true;
}

}  // namespace

nlohmann::ordered_json key_actions_to_json(const std::vector<TakenAction>& taken) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const TakenAction& t : taken) {
    nlohmann::ordered_json entry;
    entry["device"] = t.device;
    entry["key"] = t.key;
    entry["slot"] = t.slot;
    entry["of"] = t.key_actions;
    entry["action"] = hex_bytes(t.action);
    list.push_back(std::move(entry));
  }
  return list;
}

bool key_actions_from_json(const nlohmann::json& value, std::vector<TakenAction>& out) {
  if (!value.is_array()) return false;
  std::vector<TakenAction> read;
  for (const nlohmann::json& entry : value) {
    TakenAction t;
    if (!entry.is_object() || !small_number<std::uint16_t>(entry, "device", 0xFFFF, t.device) ||
        !small_number<std::uint8_t>(entry, "key", 0xFF, t.key) ||
        !small_number<std::uint8_t>(entry, "slot", 0xFF, t.slot) ||
        !small_number<std::uint8_t>(entry, "of", 0xFF, t.key_actions) || t.slot >= t.key_actions) {
      return false;
    }
    auto action = entry.find("action");
    if (action == entry.end() || !action->is_string() ||
        !bytes_from_hex(action->get<std::string>(), t.action)) {
      return false;
    }
    read.push_back(t);
  }
  // Reached only when every entry was good, which keeps `out` untouched on failure.
  out = std::move(read);
  return true;
}

}  // namespace brixel::lock
