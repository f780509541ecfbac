// What a heal obeys in a record: only the keys a lock writes (lock/settings/desktop_settings.h).
#include "lock/settings/desktop_settings.h"

#include <string>
#include <string_view>
#include <vector>

namespace brixel::lock::settings {

namespace {

bool in_table(std::string_view schema, std::string_view key) {
  return table_entry(schema, key) != nullptr;
}

// A key of the installed accessibility schema.
bool accessibility_key(std::string_view schema, std::string_view key) {
  return schema == kKeyboardAccessibility && installed(schema, key) == Installed::yes;
}

// Keeps each (schema, key) once, and only those `allowed`; names the rest.
template <typename Entry, typename Allowed>
void keep_allowed(std::vector<Entry>& entries, Allowed allowed, std::vector<SettingKey>& seen,
                  std::vector<std::string>& rejected) {
  // Of a key listed twice the first entry stays, and the second is named in `rejected`. As `seen`
  // outlives the call, it also catches repeats across lists that share it.
  std::erase_if(entries, [&](const Entry& e) {
    const bool keep = allowed(e.schema, e.key) && !contains(seen, e.schema, e.key);
    if (keep) {
      seen.push_back({e.schema, e.key});
    } else {
      rejected.push_back(e.schema + " " + e.key);
    }
    return !keep;
  });
}

}  // namespace

// The order matters: `listed` collects the shortcuts and accessibility keys that were kept, and
// the defaults are then measured against it. A default whose own entry was rejected therefore goes
// too.
std::vector<std::string> admit(recovery_record::State& state) {
  std::vector<std::string> rejected;
  std::vector<SettingKey> listed;
  keep_allowed(state.shortcuts, in_table, listed, rejected);
  keep_allowed(state.accessibility, accessibility_key, listed, rejected);
  // These three values are members of the record, not list entries, so they never reach `listed`,
  // yet a default may name them.
  std::vector<SettingKey> fixed = {{std::string(kMutter), std::string(kOverlayKey)},
                                   {std::string(kInputSources), std::string(kXkbOptions)},
                                   {std::string(kPower), std::string(kPowerButtonAction)}};
  // Kept apart from `listed`: a default repeats a key already in there, so sharing the list would
  // reject it as a duplicate.
  std::vector<SettingKey> seen_defaults;
  keep_allowed(
      state.defaults,
      [&](std::string_view schema, std::string_view key) {
        return contains(listed, schema, key) || contains(fixed, schema, key);
      },
      seen_defaults, rejected);
  std::erase_if(state.given_back, [&](const std::string& name) {
    const bool known =
        name == "overlay_key" || name == "xkb_options" || name == "power_button_action";
    if (!known) rejected.push_back(name);
    return !known;
  });
  return rejected;
}

}  // namespace brixel::lock::settings
