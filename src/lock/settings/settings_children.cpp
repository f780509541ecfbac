#include "lock/settings/settings_children.h"

#include <gio/gio.h>

#include <algorithm>
#include <utility>

#include "lock/settings/settings_table.h"

namespace brixel::lock::settings {

[[nodiscard]] process::Outcome set_setting(std::string_view schema, std::string_view key,
                                           std::string value) {
  return process::run_within(
      {"gsettings", "set", std::string(schema), std::string(key), std::move(value)},
      process::kSettingsDeadline);
}

[[nodiscard]] process::Outcome reset_setting(std::string_view schema, std::string_view key) {
  return process::run_within({"gsettings", "reset", std::string(schema), std::string(key)},
                             process::kSettingsDeadline);
}

std::vector<std::string> get_command(std::string_view schema, std::string_view key) {
  return {"gsettings", "get", std::string(schema), std::string(key)};
}

// Whether the installed schemas have a schema at all. GIO is asked in this process.
bool schema_installed(std::string_view schema) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return false;
  GSettingsSchema* found =
      g_settings_schema_source_lookup(source, std::string(schema).c_str(), TRUE);
  if (found == nullptr) return false;
  g_settings_schema_unref(found);
  return true;
}

// Whether the installed schemas have a key. GIO is asked in this process and reads
// only the compiled schemas, never the settings store, so it cannot hang.
Installed installed(std::string_view schema, std::string_view key) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  // No compiled schemas anywhere on the data path: gsettings finds none either.
  if (source == nullptr) return Installed::no;
  GSettingsSchema* found =
      g_settings_schema_source_lookup(source, std::string(schema).c_str(), TRUE);
  if (found == nullptr) return Installed::no;
  const bool has = g_settings_schema_has_key(found, std::string(key).c_str());
  g_settings_schema_unref(found);
  return has ? Installed::yes : Installed::no;
}

std::pair<std::size_t, std::size_t> installed_schemas() {
  std::vector<std::string_view> schemas = {kMutter, kInputSources, kPower, kKeyboardAccessibility};
  for (const TableKey& entry : kShortcutTable) {
    if (std::find(schemas.begin(), schemas.end(), entry.schema) == schemas.end()) {
      schemas.push_back(entry.schema);
    }
  }
  const auto installed =
      static_cast<std::size_t>(std::count_if(schemas.begin(), schemas.end(), schema_installed));
  return {installed, schemas.size()};
}

}  // namespace brixel::lock::settings
