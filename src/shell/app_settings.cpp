/*
 * Maps the lock options between GSettings, the LockOptions struct and the page's JSON. Reads and
 * writes both go through open_settings, which asks for a new store on each call while sharing one
 * schema looked up once. A read without a schema falls back to the struct's defaults, whereas a
 * write reports the failure as text. Values are checked before a GVariant is built, so a refused
 * one never reaches the store.
 */
#include "shell/app_settings.h"

#include <gio/gio.h>
#include <limits>
#include <memory>

#include "build_config.h"
#include "common/log_line.h"
#include "shell/gobject.h"
#include "shell/settings_store.h"

namespace brixel::shell {
namespace {

using nlohmann::json;

struct SourceUnref {
  void operator()(GSettingsSchemaSource* source) const { g_settings_schema_source_unref(source); }
};
using SourcePtr = std::unique_ptr<GSettingsSchemaSource, SourceUnref>;

// The build tree compiles the schema into "schemas" beside the program; installed,
// the directory is not there and GLib's own places serve.
SourcePtr schema_source() {
  GSettingsSchemaSource* fallback = g_settings_schema_source_get_default();
  GCharPtr exe(g_file_read_link("/proc/self/exe", nullptr));
  if (exe) {
    GCharPtr app_dir(g_path_get_dirname(exe.get()));
    GCharPtr dir(g_build_filename(app_dir.get(), "schemas", nullptr));
    GCharPtr compiled(g_build_filename(dir.get(), "gschemas.compiled", nullptr));
    if (g_file_test(compiled.get(), G_FILE_TEST_IS_REGULAR)) {
      // The default source becomes the parent, so the recursive lookup in app_schema still finds a
      // schema that this directory lacks.
      if (GSettingsSchemaSource* own =
              g_settings_schema_source_new_from_directory(dir.get(), fallback, FALSE, nullptr)) {
        return SourcePtr(own);
      }
    }
  }
  // GLib keeps ownership of its default source, so a reference is taken here for SourceUnref to
  // drop.
  return SourcePtr(fallback != nullptr ? g_settings_schema_source_ref(fallback) : nullptr);
}

// Looked up once a run; a missing schema is said once, not at every lock.
GSettingsSchema* app_schema() {
  // A null result is kept too: a schema installed while the program runs is found only after a
  // restart.
  static const SchemaPtr schema = [] {
    const SourcePtr source = schema_source();
    GSettingsSchema* found =
        source ? g_settings_schema_source_lookup(source.get(), config::kAppId, TRUE) : nullptr;
    if (found == nullptr) {
      log_line(std::string("the settings schema ") + config::kAppId +
               " is not installed; the locks use the default options");
    }
    return SchemaPtr(found);
  }();
  return schema.get();
}

GObjectPtr<GSettings> open_settings() {
  GSettingsSchema* schema = app_schema();
  if (schema == nullptr) return nullptr;
  return FreshStore().open(schema);
}

// Both name lookups walk this table; a new screen also needs its name in write_setting's error
// text.
constexpr struct {
  Screen screen;
  std::string_view name;
} kScreens[] = {{Screen::page, "page"}, {Screen::black, "black"}, {Screen::white, "white"}};

}  // namespace

std::string_view screen_name(Screen screen) {
  for (const auto& entry : kScreens) {
    if (entry.screen == screen) return entry.name;
  }
  return "page";
}

std::optional<Screen> screen_from_name(std::string_view name) {
  for (const auto& entry : kScreens) {
    if (entry.name == name) return entry.screen;
  }
  return std::nullopt;
}

bool is_setting(std::string_view name) {
  return name == kUnlockAfter || name == kLockPointer || name == kScreen;
}

LockOptions read_lock_options() {
  LockOptions options;
  const GObjectPtr<GSettings> settings = open_settings();
  if (!settings) return options;
  // The key constants view string literals, so data() is null-terminated as GLib needs.
  options.unlock_after = g_settings_get_uint(settings.get(), kUnlockAfter.data());
  options.lock_pointer = g_settings_get_boolean(settings.get(), kLockPointer.data()) != FALSE;
  GCharPtr screen(g_settings_get_string(settings.get(), kScreen.data()));
  // A stored name outside the table, such as "grey", reads as the page.
  options.screen = screen_from_name(screen.get()).value_or(Screen::page);
  return options;
}

std::optional<std::string> write_setting(std::string_view name, const json& value) {
  GVariant* typed = nullptr;
  if (name == kUnlockAfter) {
    // Negative and fractional numbers fail the first test. 4294967296 passes it but fails the
    // second; narrowed to 32 bits it would become 0, which means no time limit.
    if (!value.is_number_unsigned() ||
        value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return "expected a whole number of seconds from 0 to 4294967295";
    }
    typed = g_variant_new_uint32(value.get<std::uint32_t>());
  } else if (name == kLockPointer) {
    if (!value.is_boolean()) return "expected a boolean";
    typed = g_variant_new_boolean(value.get<bool>());
  } else if (name == kScreen) {
    if (!value.is_string() || !screen_from_name(value.get<std::string>())) {
      return "expected \"page\", \"black\" or \"white\"";
    }
    typed = g_variant_new_string(value.get<std::string>().c_str());
  } else {
    return "unknown setting";
  }
  // A new GVariant is floating; sinking it makes this function its owner, so the early return
  // below frees it too.
  g_variant_ref_sink(typed);
  const std::unique_ptr<GVariant, decltype(&g_variant_unref)> owned(typed, &g_variant_unref);
  const GObjectPtr<GSettings> settings = open_settings();
  if (!settings) return "the settings schema is not installed";
  // A string_view need not end in a null, so the name is copied for the C call.
  const std::string key(name);
  if (!g_settings_set_value(settings.get(), key.c_str(), owned.get())) return "unwritable";
  // Waits for the pending write to finish before success is reported.
  g_settings_sync();
  return std::nullopt;
}

// The keys here use underscores, unlike the hyphenated setting names.
json lock_options_json(const LockOptions& options) {
  return json{{"unlock_after", options.unlock_after},
              {"lock_pointer", options.lock_pointer},
              {"screen", std::string(screen_name(options.screen))}};
}

}  // namespace brixel::shell
