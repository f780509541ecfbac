#pragma once
// The settings store opened afresh. GIO keeps one back end per process and refreshes
// the keyfile store only when its file monitor says so; a fresh one reads the file as
// it is now (dconf's reads are never stale), so what `gsettings` or another program
// wrote a moment ago is what Brixel reads. Main thread.
#include <gio/gio.h>

#include <memory>

#include "shell/gobject.h"

namespace brixel::shell {

struct SchemaUnref {
  void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;

// An installed schema (GSETTINGS_SCHEMA_DIR, XDG_DATA_DIRS), or null.
[[nodiscard]] SchemaPtr installed_schema(const char* id);

// One fresh back end. Settings that are written together share one: two keyfile back
// ends each write the whole file, the later one over the other's values.
class FreshStore {
 public:
  FreshStore();
  // `schema`'s settings (at `path`, for a relocatable one); null without a schema.
  [[nodiscard]] GObjectPtr<GSettings> open(GSettingsSchema* schema,
                                           const char* path = nullptr) const;

 private:
  GObjectPtr<GSettingsBackend> backend_;
};

}  // namespace brixel::shell
