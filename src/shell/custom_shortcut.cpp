/*
 * Keeps one custom keybinding in GNOME's settings, which lives in two places: an entry in the
 * media keys' list of paths, and a name, command and key stored at that path. Reading and setting
 * both gather the keys other shortcuts hold and compare them in one normalized spelling. Setting
 * writes the values before the list entry, and removing takes the entry out before the values.
 * Each operation opens its own FreshStore.
 */
#include "shell/custom_shortcut.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "shell/settings_store.h"

namespace brixel::shell::shortcut {
namespace {

constexpr const char* kMediaKeys = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kCustomSchema =
    "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* kListKey = "custom-keybindings";
// Identifies Brixel's entry: finding, skipping and removing it all compare against this exact
// string. GSettings requires the slash at both ends.
constexpr const char* kOwnPath =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/brixel-lock/";

// Every schema whose keys hold GNOME's own shortcuts.
constexpr const char* kShortcutSchemas[] = {
    "org.gnome.desktop.wm.keybindings",
    "org.gnome.shell.keybindings",
    "org.gnome.mutter.keybindings",
    "org.gnome.mutter.wayland.keybindings",
    "org.gnome.settings-daemon.plugins.media-keys",
};

// Offered in this order; the first that no shortcut has is suggested.
constexpr const char* kSuggestions[] = {"<Super>F12", "<Super>F11", "<Super>F10",
                                        "<Primary><Alt>F12", "<Shift><Super>F12"};

// An accelerator in one spelling ("<Ctrl>" and "<Primary>" are one key), or none
// when the text names no key.
std::optional<std::string> canonical(std::string_view text) {
  // An empty text is how a shortcut without a key is stored, so it counts as no key and never as a
  // clash.
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string owned(text);
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(owned.c_str(), &key, &mods);
  // gtk_accelerator_parse reports failure by leaving the key at 0.
  if (key == 0) return std::nullopt;
  // "<Super>Q" is the key of "<Super>q".
  GCharPtr name(gtk_accelerator_name(gdk_keyval_to_lower(key), mods));
  return std::string(name.get());
}

struct StrvFree {
  void operator()(gchar** strv) const { g_strfreev(strv); }
};
using Strv = std::unique_ptr<gchar*, StrvFree>;

// Copies the array out, so the result outlives the GLib one. `key` must exist in the schema and
// hold an array of strings, or GSettings aborts.
std::vector<std::string> strings_of(GSettings* settings, const char* key) {
  std::vector<std::string> out;
  Strv values(g_settings_get_strv(settings, key));
  for (gchar** v = values.get(); v != nullptr && *v != nullptr; ++v) out.emplace_back(*v);
  return out;
}

GObjectPtr<GSettings> own_binding(const FreshStore& store) {
  const SchemaPtr schema = installed_schema(kCustomSchema);
  return store.open(schema.get(), kOwnPath);
}

GObjectPtr<GSettings> media_keys(const FreshStore& store) {
  const SchemaPtr schema = installed_schema(kMediaKeys);
  return store.open(schema.get());
}

// Every key another shortcut of GNOME's already has, in one spelling each.
std::vector<std::string> keys_taken(const FreshStore& store) {
  // May hold the same key more than once; callers only ask whether a key is in it.
  std::vector<std::string> taken;
  const auto add = [&](std::string_view text) {
    if (const auto key = canonical(text)) taken.push_back(*key);
  };
  for (const char* id : kShortcutSchemas) {
    const SchemaPtr schema = installed_schema(id);
    const GObjectPtr<GSettings> settings = store.open(schema.get());
    // Passes over a schema whose store did not open, before its key list is asked for.
    if (!settings) continue;
    Strv keys(g_settings_schema_list_keys(schema.get()));
    for (gchar** key = keys.get(); *key != nullptr; ++key) {
      // This key holds paths, not accelerators; the shortcuts behind them are read further down.
      if (std::string_view(*key) == kListKey) continue;
      GVariant* value = g_settings_get_value(settings.get(), *key);
      // Shortcuts are stored either as a list of keys or as a single one; values of other types
      // are ignored.
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
        for (const std::string& text : strings_of(settings.get(), *key)) add(text);
      } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        add(g_variant_get_string(value, nullptr));
      }
      // Must come after add, which reads a string still owned by `value`.
      g_variant_unref(value);
    }
  }
  // The other custom shortcuts.
  const SchemaPtr custom = installed_schema(kCustomSchema);
  if (const GObjectPtr<GSettings> list = media_keys(store)) {
    for (const std::string& path : strings_of(list.get(), kListKey)) {
      // GSettings aborts on a malformed path; the list is the user's to write.
      const bool well_formed = path.size() > 1 && path.front() == '/' && path.back() == '/' &&
                               path.find("//") == std::string::npos;
      // Leaving out Brixel's own entry lets its present key be set again without being refused as
      // taken.
      if (path == kOwnPath || !well_formed) continue;
      if (const GObjectPtr<GSettings> other = store.open(custom.get(), path.c_str())) {
        GCharPtr binding(g_settings_get_string(other.get(), "binding"));
        add(binding.get());
      }
    }
  }
  return taken;
}

bool listed(GSettings* list) {
  const std::vector<std::string> paths = strings_of(list, kListKey);
  return std::find(paths.begin(), paths.end(), kOwnPath) != paths.end();
}

// The `brixel` command beside the application (the build tree), else where it is
// installed; quoted for the shell-like parsing GNOME gives the command.
std::string lock_command() {
  // The fallback, kept when the link cannot be read or no executable `brixel` sits beside the
  // running program.
  std::string program = std::string(config::kInstallBindir) + "/brixel";
  if (GCharPtr exe{g_file_read_link("/proc/self/exe", nullptr)}) {
    GCharPtr dir(g_path_get_dirname(exe.get()));
    GCharPtr beside(g_build_filename(dir.get(), "brixel", nullptr));
    if (g_file_test(beside.get(), G_FILE_TEST_IS_EXECUTABLE)) program = beside.get();
  }
  GCharPtr quoted(g_shell_quote(program.c_str()));
  // Added outside the quotes so that it stays a separate argument even when the path contains
  // spaces.
  return std::string(quoted.get()) + " --lock";
}

}  // namespace

const char* refusal_name(Refusal reason) {
  switch (reason) {
    case Refusal::taken:
      return "taken";
    case Refusal::invalid:
      return "invalid";
    case Refusal::unwritable:
      return "unwritable";
  }
  // Reached only by a value outside the enum, as the switch covers each named one.
  return "invalid";
}

State read() {
  State state;
  const FreshStore store;
  const GObjectPtr<GSettings> list = media_keys(store);
  // Values at Brixel's path count only while the list names it; otherwise `binding` stays empty.
  if (list && listed(list.get())) {
    if (const GObjectPtr<GSettings> own = own_binding(store)) {
      GCharPtr binding(g_settings_get_string(own.get(), "binding"));
      if (binding && binding.get()[0] != '\0') state.binding = binding.get();
    }
  }
  const std::vector<std::string> taken = keys_taken(store);
  for (const char* candidate : kSuggestions) {
    // Normalized like the taken keys, or two spellings of one key would not match. With
    // "<Super>F12" taken and "<Super>F11" free, the second is suggested; with each candidate
    // taken, `suggested` stays empty.
    const std::string key = canonical(candidate).value_or(candidate);
    if (std::find(taken.begin(), taken.end(), key) == taken.end()) {
      state.suggested = key;
      break;
    }
  }
  return state;
}

// The checks run before any write, so an invalid or taken key leaves the store as it was.
std::optional<Refusal> set(const std::string& binding) {
  const std::optional<std::string> key = canonical(binding);
  if (!key) return Refusal::invalid;
  const FreshStore store;
  const std::vector<std::string> taken = keys_taken(store);
  if (std::find(taken.begin(), taken.end(), *key) != taken.end()) return Refusal::taken;
  const GObjectPtr<GSettings> list = media_keys(store);
  const GObjectPtr<GSettings> own = own_binding(store);
  if (!list || !own) return Refusal::unwritable;
  const std::string command = lock_command();
  // Written before the path is listed, so GNOME does not find an entry without its command. The
  // first failed write stops the rest.
  if (!g_settings_set_string(own.get(), "name", kName) ||
      !g_settings_set_string(own.get(), "command", command.c_str()) ||
      !g_settings_set_string(own.get(), "binding", key->c_str())) {
    return Refusal::unwritable;
  }
  // Changing the key of a listed shortcut touches only its values, so the path is not added twice.
  if (!listed(list.get())) {
    std::vector<std::string> paths = strings_of(list.get(), kListKey);
    paths.emplace_back(kOwnPath);
    std::vector<const char*> strv;
    // The pointers borrow from `paths`, which must stay unchanged until the write; the closing
    // null marks the array's end for GLib.
    for (const std::string& path : paths) strv.push_back(path.c_str());
    strv.push_back(nullptr);
    if (!g_settings_set_strv(list.get(), kListKey, strv.data())) return Refusal::unwritable;
  }
  // Waits for pending writes, which GSettings may otherwise still hold when the process ends.
  g_settings_sync();
  return std::nullopt;
}

void remove() {
  const FreshStore store;
  if (const GObjectPtr<GSettings> list = media_keys(store)) {
    std::vector<std::string> paths = strings_of(list.get(), kListKey);
    // Drops each copy of the path, and the list is written back only if there was one.
    if (std::erase(paths, kOwnPath) > 0) {
      std::vector<const char*> strv;
      for (const std::string& path : paths) strv.push_back(path.c_str());
      strv.push_back(nullptr);
      g_settings_set_strv(list.get(), kListKey, strv.data());
    }
  }
  // Runs even when the path was not listed, so leftover values are cleared too.
  if (const GObjectPtr<GSettings> own = own_binding(store)) {
    for (const char* key : {"name", "command", "binding"}) g_settings_reset(own.get(), key);
  }
  g_settings_sync();
}

}  // namespace brixel::shell::shortcut
