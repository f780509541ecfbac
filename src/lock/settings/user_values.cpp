/*
 * Looks up, key by key, what the user has set in GSettings. `ask` runs the whole list through a
 * replacement function if one is set; otherwise it picks one back end for the call and hands each
 * key to `ask_store`. That opens a schema's settings object on first use and keeps it in a map
 * that lives only as long as the call. Only the replacement function outlasts a call, and a mutex
 * guards it.
 */
#include "lock/settings/user_values.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "common/glib_ptr.h"
#include "common/gobject_ptr.h"

namespace brixel::lock::user_values {
namespace {

std::mutex STORE_MUTEX;
std::function<Answer(const SettingKey&)> STORE_FOR_TESTS;

using BackendPtr = GObjectPtr<GSettingsBackend>;
using SettingsPtr = GObjectPtr<GSettings>;
struct SchemaUnref {
  void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;
using VariantPtr = GVariantPtr;

// GIO keeps one back end per process and, for the keyfile store, refreshes it only
// when its file monitor has been dispatched; a new one reads the file now.
BackendPtr fresh_backend() {
  const char* chosen = std::getenv("GSETTINGS_BACKEND");
  // An unset variable or any other value, "dconf" included, takes the default back end below.
  if (chosen != nullptr && std::strcmp(chosen, "keyfile") == 0) {
    GCharPtr file(
        g_build_filename(g_get_user_config_dir(), "glib-2.0", "settings", "keyfile", nullptr));
    return BackendPtr(g_keyfile_settings_backend_new(file.get(), "/", nullptr));
  }
  return BackendPtr(static_cast<GSettingsBackend*>(g_object_ref(g_settings_backend_get_default())));
}

Answer ask_store(GSettingsBackend* backend, std::map<std::string, SettingsPtr>& opened,
                 const SettingKey& key) {
  auto it = opened.find(key.schema);
  if (it == opened.end()) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    SchemaPtr schema(source ? g_settings_schema_source_lookup(source, key.schema.c_str(), TRUE)
                            : nullptr);
    // GIO aborts on a schema it does not know; ask only about installed ones.
    SettingsPtr settings(schema ? g_settings_new_full(schema.get(), backend, nullptr) : nullptr);
    // A schema that is not installed is stored as a null entry, so its further keys get nullopt
    // without another lookup.
    it = opened.emplace(key.schema, std::move(settings)).first;
  }
  if (!it->second) return std::nullopt;
  GSettingsSchema* schema = nullptr;
  g_object_get(it->second.get(), "settings-schema", &schema, nullptr);
  // `g_object_get` hands over a reference of its own, which `held` drops on every return.
  const SchemaPtr held(schema);
  // GIO also aborts on a key its schema lacks, so this test must precede the read.
  if (schema == nullptr || !g_settings_schema_has_key(schema, key.key.c_str())) return std::nullopt;
  const VariantPtr value(g_settings_get_user_value(it->second.get(), key.key.c_str()));
  // Asked, and no value of the user's own: the key shows its default.
  if (!value) return Answer(std::in_place, std::nullopt);
  // TRUE adds type annotations where the text alone is ambiguous: an empty string array prints as
  // "@as []".
  GCharPtr printed(g_variant_print(value.get(), TRUE));
  return Answer(std::in_place, printed.get());
}

}  // namespace

std::vector<Answer> ask(const std::vector<SettingKey>& keys) {
  std::function<Answer(const SettingKey&)> replaced;
  {
    std::lock_guard<std::mutex> lock(STORE_MUTEX);
    // Copied so that the function runs with the mutex released.
    replaced = STORE_FOR_TESTS;
  }
  std::vector<Answer> answers;
  answers.reserve(keys.size());
  if (replaced) {
    for (const SettingKey& key : keys) answers.push_back(replaced(key));
    return answers;
  }
  const BackendPtr backend = fresh_backend();
  std::map<std::string, SettingsPtr> opened;
  for (const SettingKey& key : keys) answers.push_back(ask_store(backend.get(), opened, key));
  return answers;
}

void replace_store_for_tests(std::function<Answer(const SettingKey&)> store) {
  std::lock_guard<std::mutex> lock(STORE_MUTEX);
  STORE_FOR_TESTS = std::move(store);
}

}  // namespace brixel::lock::user_values
