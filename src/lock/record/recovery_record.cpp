/*
 * Converts the recovery state to JSON text and back. Reading goes through three gates: the bytes
 * must be valid UTF-8 without a byte-order mark, the JSON must parse with no repeated member name,
 * and the members must have the right types. The first six members are strict, so one bad one
 * refuses the whole record, while a bad later one costs only itself. Unknown members are not
 * looked at. The small readers return false on a wrong type, and decode chooses what that means
 * for the member.
 */
#include "lock/record/recovery_record.h"

#include <glib.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "lock/record/key_actions_record.h"

namespace brixel::lock::recovery_record {
namespace {

using Json = nlohmann::json;

// An empty optional is written as null, which the optional readers below take as absent. An empty
// string stays "", so a saved empty value and no saved value remain distinct.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json setting_list(const std::vector<Shortcut>& settings) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Shortcut& s : settings) {
    nlohmann::ordered_json entry;
    entry["schema"] = s.schema;
    entry["key"] = s.key;
    entry["value"] = s.value;
    list.push_back(std::move(entry));
  }
  return list;
}

// --- Reading ----------------------------------------------------------------------

// Parses one JSON value, refusing a member name that repeats within an object
// (the parser itself would quietly keep the last one).
std::optional<Json> parse_without_duplicates(const std::string& text) {
  // One set of names for each object still open, innermost last. A name may therefore recur in
  // sibling or nested objects, as "key" does in each shortcut entry, but not twice in the same
  // one.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  Json::parser_callback_t watch = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::key:
        // The key event comes after its object's start event, so back() has a set to use; insert
        // reports false in `second` when the name is already there.
        if (!open_objects.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      default:
        break;
    }
    // True keeps every value. A duplicate only raises the flag, and the text is refused once
    // parsing is over.
    return true;
  };
  // Without exceptions a syntax error yields a discarded value, which the next line turns into
  // nullopt.
  Json json = Json::parse(text, watch, /*allow_exceptions=*/false);
  if (json.is_discarded() || duplicate) return std::nullopt;
  return json;
}

// Missing and null both mean "absent"; false when the member has another type.
bool optional_string(const Json& object, const char* name, std::optional<std::string>& out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The range is checked at 64 bits before narrowing: 4294967296 is refused instead of becoming 0. A
// negative number or a fraction fails the type check.
bool unsigned_32(const Json& value, std::uint32_t& out) {
  if (!value.is_number_unsigned()) return false;
  const auto id = value.get<std::uint64_t>();
  if (id > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(id);
  return true;
}

// Missing and null both mean "absent"; false when the member is not a 32-bit
// unsigned integer.
bool optional_number(const Json& object, const char* name, std::optional<std::uint32_t>& out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  std::uint32_t value = 0;
  if (!unsigned_32(*it, value)) return false;
  out = value;
  return true;
}

bool required_string(const Json& object, const char* name, std::string& out) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Entries are appended as they are read, so on false `out` can hold the ones before the bad entry.
// Callers must drop it then: decode abandons its state, and later_member its temporary.
bool shortcut_list(const Json& value, std::vector<Shortcut>& out) {
  if (!value.is_array()) return false;
  for (const Json& entry : value) {
    Shortcut s;
    if (!entry.is_object() || !required_string(entry, "schema", s.schema) ||
        !required_string(entry, "key", s.key) || !required_string(entry, "value", s.value)) {
      return false;
    }
    out.push_back(std::move(s));
  }
  return true;
}

bool setting_keys(const Json& value, std::vector<SettingKey>& out) {
  if (!value.is_array()) return false;
  for (const Json& entry : value) {
    SettingKey k;
    if (!entry.is_object() || !required_string(entry, "schema", k.schema) ||
        !required_string(entry, "key", k.key)) {
      return false;
    }
    out.push_back(std::move(k));
  }
  return true;
}

bool member_names(const Json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  for (const Json& entry : value) {
    if (!entry.is_string()) return false;
    out.push_back(entry.get<std::string>());
  }
  return true;
}

// A member added after the first six: earlier versions skip it, so a malformed one
// must not cost the values the rest of the file holds. It is ignored, and named.
template <typename T, typename Read>
void later_member(const Json& json, const char* name, T& out, Read read,
                  std::vector<std::string>* ignored) {
  auto it = json.find(name);
  if (it == json.end() || it->is_null()) return;
  // Read into a fresh value and moved over only on success, so a list that fails halfway leaves
  // the state's member at its default.
  T value{};
  if (read(*it, value)) {
    out = std::move(value);
  } else if (ignored != nullptr) {
    ignored->emplace_back(name);
  }
}

// "pid" and "shortcuts" must be present with the right type, and null will not do. The other four
// of the first six may be missing or null. An empty shortcut list is still a list and passes.
std::optional<State> decode(const Json& json, std::vector<std::string>* ignored) {
  if (!json.is_object()) return std::nullopt;
  State state;
  auto pid = json.find("pid");
  auto shortcuts = json.find("shortcuts");
  if (pid == json.end() || !unsigned_32(*pid, state.pid)) return std::nullopt;
  if (shortcuts == json.end() || !shortcut_list(*shortcuts, state.shortcuts)) return std::nullopt;
  if (!optional_string(json, "xkb_options", state.xkb_options) ||
      !optional_string(json, "overlay_key", state.overlay_key) ||
      !optional_string(json, "power_button_action", state.power_button_action)) {
    return std::nullopt;
  }
  if (!optional_number(json, "inhibit_pid", state.inhibit_pid)) return std::nullopt;
  later_member(json, "accessibility", state.accessibility, shortcut_list, ignored);
  // The member is an optional but unsigned_32 fills a plain number, hence the wrapper. Null never
  // gets here, as later_member returns on it first.
  later_member(
      json, "xkb_controls", state.xkb_controls,
      [](const Json& value, std::optional<std::uint32_t>& out) {
        std::uint32_t controls = 0;
        if (!unsigned_32(value, controls)) return false;
        out = controls;
        return true;
      },
      ignored);
  later_member(json, "defaults", state.defaults, setting_keys, ignored);
  later_member(json, "given_back", state.given_back, member_names, ignored);
  later_member(json, "key_actions", state.key_actions, key_actions_from_json, ignored);
  later_member(json, "kde_holds", state.kde_holds, member_names, ignored);
  return state;
}

}  // namespace

// The ordered JSON type writes members in the order they are assigned here, so the text keeps a
// fixed layout. A member added here needs its counterpart in decode, or it is lost on reading.
std::string encode(const State& state) {
  nlohmann::ordered_json json;
  json["pid"] = state.pid;
  json["xkb_options"] = or_null(state.xkb_options);
  json["overlay_key"] = or_null(state.overlay_key);
  json["power_button_action"] = or_null(state.power_button_action);
  json["shortcuts"] = setting_list(state.shortcuts);
  json["inhibit_pid"] = or_null(state.inhibit_pid);
  // Later members after the first six, so every earlier reader still reads the file.
  json["accessibility"] = setting_list(state.accessibility);
  json["xkb_controls"] = or_null(state.xkb_controls);
  // Left out when empty, like the three members after it. Decode leaves a missing one at its empty
  // default, so the state reads back the same.
  if (!state.defaults.empty()) {
    nlohmann::ordered_json keys = nlohmann::ordered_json::array();
    for (const SettingKey& k : state.defaults) {
      nlohmann::ordered_json entry;
      entry["schema"] = k.schema;
      entry["key"] = k.key;
      keys.push_back(std::move(entry));
    }
    json["defaults"] = std::move(keys);
  }
  if (!state.given_back.empty()) json["given_back"] = state.given_back;
  if (!state.key_actions.empty()) json["key_actions"] = key_actions_to_json(state.key_actions);
  if (!state.kde_holds.empty()) json["kde_holds"] = state.kde_holds;
  // Compact, non-ASCII as UTF-8; the values are valid UTF-8 already.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<State> parse(std::string_view text, std::vector<std::string>* ignored) {
  // Checked before parsing, so malformed bytes never reach the JSON parser. This form of the GLib
  // check takes the length and also refuses a NUL byte anywhere in the text.
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) return std::nullopt;
  // The parser would skip a byte-order mark; the file never has one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  const std::optional<Json> json = parse_without_duplicates(std::string(text));
  if (!json) return std::nullopt;
  return decode(*json, ignored);
}

}  // namespace brixel::lock::recovery_record
