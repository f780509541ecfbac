/*
 * Chooses one GSettings back end when a FreshStore is built and opens every settings object of
 * that store on it; only the keyfile case gets a new back end, while otherwise the process default
 * is shared.
 */
#include "shell/settings_store.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>

#include <cstdlib>
#include <cstring>

namespace brixel::shell {
namespace {

GObjectPtr<GSettingsBackend> fresh_backend() {
  const char* chosen = std::getenv("GSETTINGS_BACKEND");
  if (chosen != nullptr && std::strcmp(chosen, "keyfile") == 0) {
    // Same file, root path and absent root group as GIO's own keyfile store, so both see the same
    // keys.
    GCharPtr file(
        g_build_filename(g_get_user_config_dir(), "glib-2.0", "settings", "keyfile", nullptr));
    return adopt(g_keyfile_settings_backend_new(file.get(), "/", nullptr));
  }
  return GObjectPtr<GSettingsBackend>(
      static_cast<GSettingsBackend*>(g_object_ref(g_settings_backend_get_default())));
}

}  // namespace

SchemaPtr installed_schema(const char* id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  // TRUE also searches the parent sources, so a schema found only in a later data directory still
  // counts.
  return SchemaPtr(source != nullptr ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr);
}

FreshStore::FreshStore() : backend_(fresh_backend()) {}

GObjectPtr<GSettings> FreshStore::open(GSettingsSchema* schema, const char* path) const {
  if (schema == nullptr) return nullptr;
  return adopt(g_settings_new_full(schema, backend_.get(), path));
}

}  // namespace brixel::shell
