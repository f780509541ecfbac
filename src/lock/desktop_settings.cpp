#include "lock/desktop_settings.h"

#include "common/utf8.h"

#include <gio/gio.h>
#include <glib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/log_line.h"
#include "lock/process.h"
#include "lock/recovery_file.h"
#include "lock/saved_values.h"
#include "lock/user_values.h"
#include "lock/watcher.h"
#include "lock/x11/xkb_controls.h"

namespace brixel::lock::settings {

namespace {
constexpr std::string_view kWm = "org.gnome.desktop.wm.keybindings";
constexpr std::string_view kShell = "org.gnome.shell.keybindings";
constexpr std::string_view kMutterKeys = "org.gnome.mutter.keybindings";
constexpr std::string_view kMediaKeys = "org.gnome.settings-daemon.plugins.media-keys";
constexpr std::string_view kWmPreferences = "org.gnome.desktop.wm.preferences";
constexpr std::string_view kMutterPreferences = "org.gnome.mutter";
constexpr std::string_view kInterface = "org.gnome.desktop.interface";
}  // namespace

const std::array<TableKey, kTableSize> kShortcutTable = {{
    {kWm, "switch-applications"},
    {kWm, "switch-applications-backward"},
    {kWm, "switch-windows"},
    {kWm, "switch-windows-backward"},
    {kWm, "switch-group"},
    {kWm, "switch-group-backward"},
    {kWm, "switch-panels"},
    {kWm, "switch-panels-backward"},
    {kWm, "cycle-windows"},
    {kWm, "cycle-windows-backward"},
    {kWm, "close"},
    {kWm, "maximize"},
    {kWm, "unmaximize"},
    {kWm, "minimize"},
    {kWm, "toggle-fullscreen"},
    {kWm, "toggle-maximized"},
    {kWm, "begin-move"},
    {kWm, "begin-resize"},
    {kWm, "show-desktop"},
    {kWm, "switch-to-workspace-up"},
    {kWm, "switch-to-workspace-down"},
    {kWm, "switch-to-workspace-left"},
    {kWm, "switch-to-workspace-right"},
    {kWm, "switch-to-workspace-1"},
    {kWm, "switch-to-workspace-2"},
    {kWm, "switch-to-workspace-3"},
    {kWm, "switch-to-workspace-4"},
    {kWm, "move-to-workspace-up"},
    {kWm, "move-to-workspace-down"},
    {kWm, "move-to-workspace-left"},
    {kWm, "move-to-workspace-right"},
    {kWm, "panel-main-menu"},
    {kWm, "panel-run-dialog"},
    {kShell, "toggle-application-view"},
    {kShell, "toggle-overview"},
    {kShell, "focus-active-notification"},
    {kShell, "show-screenshot-ui"},
    {kShell, "screenshot"},
    {kShell, "screenshot-window"},
    {kShell, "show-screen-recording-ui"},
    {kMutterKeys, "switch-monitor"},
    {kMutterKeys, "toggle-tiled-left"},
    {kMutterKeys, "toggle-tiled-right"},
    {kMediaKeys, "terminal"},
    {kMediaKeys, "screensaver"},
    {kMediaKeys, "logout"},
    {kMediaKeys, "home"},
    {kMediaKeys, "email"},
    {kMediaKeys, "www"},
    {kMediaKeys, "calculator"},
    {kMediaKeys, "control-center"},
    // A window another application opens while locked stays behind, unfocused, as a
    // window that asked for no focus does, and the pointer moves no focus either.
    {kWmPreferences, "focus-new-windows", "'strict'"},
    {kWmPreferences, "focus-mode", "'click'"},
    // One workspace and no other to swipe to, on any monitor: the shell's sideways
    // swipes then leave the window and its covers where they are (the windows of the
    // others come to the first). Static first, or GNOME Shell adds an empty
    // workspace back at once.
    {kMutterPreferences, "dynamic-workspaces", "false"},
    {kWmPreferences, "num-workspaces", "1"},
    // The pointer in the top-left corner would open the overview.
    {kInterface, "enable-hot-corners", "false"},
}};

const TableKey* table_entry(std::string_view schema, std::string_view key) {
  const auto found =
      std::find_if(kShortcutTable.begin(), kShortcutTable.end(),
                   [&](const TableKey& e) { return e.schema == schema && e.key == key; });
  return found == kShortcutTable.end() ? nullptr : &*found;
}

const std::array<std::string_view, 6> kInhibitorArguments = {
    "--what=handle-power-key:handle-suspend-key:handle-hibernate-key",
    "--who=Brixel",
    "--why=brixel active",
    "--mode=block",
    "sleep",
    "infinity"};

namespace {

constexpr const char* kMutter = "org.gnome.mutter";
constexpr const char* kOverlayKey = "overlay-key";
constexpr const char* kInputSources = "org.gnome.desktop.input-sources";
constexpr const char* kXkbOptions = "xkb-options";
constexpr const char* kPower = "org.gnome.settings-daemon.plugins.power";
constexpr const char* kPowerButtonAction = "power-button-action";
// Also off in the desktop's settings while locked: GNOME applies them to the XKB
// controls and would otherwise switch them on again (for one, when the keymap is
// rebuilt for the new keyboard options).
constexpr std::array<std::string_view, 2> kAccessibilityOffWhileLocked = {"enable",
                                                                          "mousekeys-enable"};

// A white-space character starting at `at`, within `end`; invalid UTF-8 is not space.
bool space_at(const char* at, const char* end) {
  const gunichar c = g_utf8_get_char_validated(at, end - at);
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return false;
  // GLib leaves out two characters of Unicode's White_Space: line tabulation and
  // next line.
  return g_unichar_isspace(c) || c == 0x0B || c == 0x85;
}

std::string_view trim_white_space(std::string_view text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end && space_at(begin, end)) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* last = g_utf8_find_prev_char(begin, end);
    if (last == nullptr || !space_at(last, end)) break;
    end = last;
  }
  return {begin, static_cast<std::size_t>(end - begin)};
}

std::string_view strip_all(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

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

template <typename T>
void store(Guarded<T>& slot, T value) {
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.value = std::move(value);
}

template <typename T>
T take(Guarded<T>& slot) {
  std::lock_guard<std::mutex> lock(slot.mutex);
  return std::exchange(slot.value, T{});
}

// --- Saving: every read, before anything changes ---------------------------------

std::vector<std::string> get_command(std::string_view schema, std::string_view key) {
  return {"gsettings", "get", std::string(schema), std::string(key)};
}

enum class Installed { yes, no };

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

// Everything a lock saves, as read (or carried over from an unhealed record). A key
// whose read failed has nothing saved, and the lock leaves it as it is.
struct Saved {
  std::optional<std::string> overlay_key;
  bool xkb_options_read = false;
  std::vector<std::string> unread;  // "schema key" of each read that failed
  // "schema key" of each shortcut this desktop's schemas do not have (GNOME 43 has
  // no media-keys terminal): nothing there to switch off, so nothing left on.
  std::vector<std::string> absent;
  // The schemas this desktop does not have at all (KDE, Xfce): none of their keys is
  // read, so gsettings complains of none.
  std::vector<std::string> absent_schemas;
  bool xkb_options_installed = true;
  std::vector<Shortcut> shortcuts;
  std::string xkb_options;
  std::optional<std::string> power_button_action;
  std::vector<Shortcut> accessibility;
  std::vector<SettingKey> defaults;
};

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool contains(const std::vector<SettingKey>& keys, std::string_view schema, std::string_view key) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](const SettingKey& k) { return k.schema == schema && k.key == key; });
}

// Every read at once: they do not wait for each other, and nothing changes yet.
Saved read_everything() {
  Saved saved;
  std::map<std::string, bool, std::less<>> present;
  const auto here = [&](std::string_view schema) {
    auto it = present.find(schema);
    if (it == present.end()) {
      const bool has = schema_installed(schema);
      it = present.emplace(std::string(schema), has).first;
      if (!has) saved.absent_schemas.emplace_back(schema);
    }
    return it->second;
  };
  // Index of a read not made: its schema is not installed.
  constexpr std::size_t kNotRead = static_cast<std::size_t>(-1);
  process::ConcurrentReads reads;
  const auto read = [&](std::string_view schema, std::vector<std::string> command) {
    return here(schema) ? reads.add(std::move(command)) : kNotRead;
  };
  const std::size_t overlay = read(kMutter, get_command(kMutter, kOverlayKey));
  std::vector<std::size_t> shortcuts;
  for (const TableKey& entry : kShortcutTable)
    shortcuts.push_back(read(entry.schema, get_command(entry.schema, entry.key)));
  const std::size_t xkb = read(kInputSources, get_command(kInputSources, kXkbOptions));
  const std::size_t power = read(kPower, get_command(kPower, kPowerButtonAction));
  // The whole schema in one read: GNOME rewrites any of its keys (speeds and delays
  // included) when it mirrors the keyboard's controls.
  const std::size_t accessibility =
      read(kKeyboardAccessibility,
           {"gsettings", "list-recursively", std::string(kKeyboardAccessibility)});
  const std::vector<std::optional<std::string>> results = reads.results();
  const auto printed_at = [&](std::size_t i) -> std::optional<std::string> {
    return i == kNotRead ? std::nullopt : results[i];
  };
  const auto value = [&](std::size_t i) -> std::optional<std::string> {
    const std::optional<std::string> p = printed_at(i);
    if (!p) return std::nullopt;
    return clean_value(*p);
  };
  const auto missing = [&](std::size_t i) { return i == kNotRead; };

  const auto unread = [&](std::string_view schema, std::string_view key) {
    saved.unread.push_back(std::string(schema) + " " + std::string(key));
  };
  saved.overlay_key = value(overlay);
  if (!saved.overlay_key && !missing(overlay)) unread(kMutter, kOverlayKey);
  for (std::size_t i = 0; i < kShortcutTable.size(); ++i) {
    if (missing(shortcuts[i])) continue;
    const TableKey& entry = kShortcutTable[i];
    if (std::optional<std::string> v = value(shortcuts[i])) {
      saved.shortcuts.push_back(
          Shortcut{std::string(entry.schema), std::string(entry.key), std::move(*v)});
    } else if (installed(entry.schema, entry.key) == Installed::no) {
      saved.absent.push_back(std::string(entry.schema) + " " + std::string(entry.key));
    } else {
      unread(entry.schema, entry.key);
    }
  }
  saved.xkb_options_installed = !missing(xkb);
  saved.xkb_options_read = printed_at(xkb).has_value();
  if (!saved.xkb_options_read && !missing(xkb)) unread(kInputSources, kXkbOptions);
  saved.xkb_options = value(xkb).value_or("");
  saved.power_button_action = value(power);
  if (!saved.power_button_action && !missing(power)) unread(kPower, kPowerButtonAction);
  const std::optional<std::string> listed = printed_at(accessibility);
  if (!listed && !missing(accessibility)) unread(kKeyboardAccessibility, "(every key)");
  if (listed) {
    saved.accessibility = parse_listed_keys(kKeyboardAccessibility, *listed);
    // A key printed without a value could not be written back as it was.
    std::erase_if(saved.accessibility, [](const Shortcut& k) { return k.value.empty(); });
  }
  return saved;
}

std::string joined(const std::vector<std::string>& names) {
  std::string all;
  for (const std::string& name : names) all += (all.empty() ? "" : ", ") + name;
  return all;
}

// The keys that show their schema's default: put back with "reset", so they go on
// following it.
void find_defaults(Saved& saved) {
  std::vector<SettingKey> keys;
  if (saved.overlay_key) keys.push_back({kMutter, kOverlayKey});
  for (const Shortcut& s : saved.shortcuts) keys.push_back({s.schema, s.key});
  if (!saved.xkb_options.empty()) keys.push_back({kInputSources, kXkbOptions});
  if (saved.power_button_action) keys.push_back({kPower, kPowerButtonAction});
  for (const Shortcut& s : saved.accessibility) keys.push_back({s.schema, s.key});
  const std::vector<user_values::Answer> answers = user_values::ask(keys);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (answers[i] && !answers[i]->has_value()) saved.defaults.push_back(keys[i]);
  }
}

void take_listed(std::vector<Shortcut>& saved, const std::vector<Shortcut>& recorded,
                 std::vector<SettingKey>& defaults,
                 const std::vector<SettingKey>& recorded_defaults) {
  for (const Shortcut& r : recorded) {
    auto it = std::find_if(saved.begin(), saved.end(), [&](const Shortcut& s) {
      return s.schema == r.schema && s.key == r.key;
    });
    if (it == saved.end()) {
      saved.push_back(r);
    } else {
      it->value = r.value;
    }
    std::erase(defaults, SettingKey{r.schema, r.key});
    if (contains(recorded_defaults, r.schema, r.key)) defaults.push_back({r.schema, r.key});
  }
}

void take_fixed(std::optional<std::string>& saved, const std::optional<std::string>& recorded,
                std::string_view member, std::string_view schema, std::string_view key,
                const recovery_file::State& record, std::vector<SettingKey>& defaults) {
  if (contains(record.given_back, member)) return;
  saved = recorded;
  std::erase(defaults, SettingKey{std::string(schema), std::string(key)});
  if (contains(record.defaults, schema, key))
    defaults.push_back({std::string(schema), std::string(key)});
}

// A record a restore could not finish still holds the user's values for the keys
// that did not come back; the store shows ours there, so those come from the record.
void carry_over(Saved& saved, const recovery_file::State& record) {
  take_fixed(saved.overlay_key, record.overlay_key, "overlay_key", kMutter, kOverlayKey, record,
             saved.defaults);
  take_fixed(saved.power_button_action, record.power_button_action, "power_button_action", kPower,
             kPowerButtonAction, record, saved.defaults);
  std::optional<std::string> xkb = saved.xkb_options;
  take_fixed(xkb, record.xkb_options, "xkb_options", kInputSources, kXkbOptions, record,
             saved.defaults);
  saved.xkb_options = xkb.value_or("");
  std::vector<Shortcut> table_keys;
  for (const Shortcut& r : record.shortcuts) {
    if (table_entry(r.schema, r.key) != nullptr) table_keys.push_back(r);
  }
  take_listed(saved.shortcuts, table_keys, saved.defaults, record.defaults);
  take_listed(saved.accessibility, record.accessibility, saved.defaults, record.defaults);
}

// A value for "schema key", read or carried over from the record.
bool holds(const Saved& saved, std::string_view name) {
  const auto named = [&](std::string_view schema, std::string_view key) {
    return name.size() == schema.size() + 1 + key.size() && name.starts_with(schema) &&
           name.ends_with(key) && name[schema.size()] == ' ';
  };
  if (named(kMutter, kOverlayKey)) return saved.overlay_key.has_value();
  if (named(kPower, kPowerButtonAction)) return saved.power_button_action.has_value();
  return std::any_of(saved.shortcuts.begin(), saved.shortcuts.end(),
                     [&](const Shortcut& s) { return named(s.schema, s.key); });
}

void store_saved(Saved saved) {
  if (saved.overlay_key) log_line("saved overlay-key=" + *saved.overlay_key);
  if (saved.power_button_action) {
    log_line("saved power-button-action=" + *saved.power_button_action);
  }
  store(SAVED_OVERLAY_KEY, std::move(saved.overlay_key));
  store(SAVED_SHORTCUTS, std::move(saved.shortcuts));
  // None where the schema is missing: nothing to give back there.
  store(SAVED_XKB_OPTIONS, saved.xkb_options_installed
                               ? std::optional<std::string>(std::move(saved.xkb_options))
                               : std::nullopt);
  store(SAVED_POWER_BUTTON_ACTION, std::move(saved.power_button_action));
  store(SAVED_ACCESSIBILITY, std::move(saved.accessibility));
  store(SAVED_DEFAULTS, std::move(saved.defaults));
}

void save_xkb_controls() {
  store(SAVED_XKB_CONTROLS, xkb::read_enabled_controls());
}

void forget_saved_values() {
  take(SAVED_OVERLAY_KEY);
  take(SAVED_SHORTCUTS);
  take(SAVED_XKB_OPTIONS);
  take(SAVED_POWER_BUTTON_ACTION);
  take(INHIBIT_PID);
  take(SAVED_ACCESSIBILITY);
  take(SAVED_XKB_CONTROLS);
  take(SAVED_DEFAULTS);
}

// --- Suspending -------------------------------------------------------------------

// A write that failed says so first, so no line of one reads as done.
std::string written(const process::Outcome& outcome, std::string_view done) {
  return (outcome.success() ? std::string() : "could not ") + std::string(done) +
         " (status=" + outcome.describe() + ")";
}

void disable_overlay_key(bool saved) {
  if (!saved) return;  // no mutter here: nothing to switch off
  const process::Outcome outcome = set_setting(kMutter, kOverlayKey, "");
  log_line(outcome.success() ? written(outcome, "disabled gnome overlay-key")
                             : written(outcome, "disable gnome overlay-key"));
}

bool is_shortcut(std::string_view schema, std::string_view key) {
  const TableKey* entry = table_entry(schema, key);
  return entry != nullptr && entry->locked == kCleared;
}

// Only those with a saved value: one whose read failed is left on.
void set_table_keys(const std::vector<Shortcut>& saved, bool any_installed) {
  // None of GNOME's shortcut schemas here: the line naming them says so instead.
  if (!any_installed) return;
  std::size_t shortcuts = 0;
  std::vector<std::string> failed;
  std::string preferences;
  std::vector<std::string> preferences_failed;
  for (const Shortcut& s : saved) {
    const TableKey* entry = table_entry(s.schema, s.key);
    if (entry == nullptr) continue;
    const process::Outcome outcome = set_setting(s.schema, s.key, std::string(entry->locked));
    if (entry->locked == kCleared) {
      if (outcome.success()) {
        ++shortcuts;
      } else {
        failed.push_back(s.schema + " " + s.key);
      }
      continue;
    }
    const std::string set = s.key + "=" + std::string(entry->locked);
    if (outcome.success()) {
      preferences +=
          (preferences.empty() ? "" : ", ") + set + " (status=" + outcome.describe() + ")";
    } else {
      preferences_failed.push_back(set + " (status=" + outcome.describe() + ")");
    }
  }
  log_line("disabled " + std::to_string(shortcuts) + " gnome shortcuts");
  if (!failed.empty()) {
    log_line("could not disable " + std::to_string(failed.size()) + " gnome shortcuts (" +
             joined(failed) + ")");
  }
  if (!preferences.empty()) log_line("set for the lock: " + preferences);
  if (!preferences_failed.empty())
    log_line("could not set for the lock: " + joined(preferences_failed));
}

void add_lock_xkb_options(const std::string& saved, bool installed) {
  if (!installed) return;
  const std::string value = locked_xkb_options(saved);
  const process::Outcome outcome = set_setting(kInputSources, kXkbOptions, value);
  log_line(written(outcome, "set xkb-options=" + value));
}

// True when the inhibitor runs (its pid is then in INHIBIT_PID).
bool start_power_key_inhibitor() {
  auto started = process::start_background(inhibitor_command());
  if (const std::string* error = std::get_if<std::string>(&started)) {
    log_line("systemd-inhibit spawn failed: " + *error);
    return false;
  }
  const auto pid = static_cast<std::uint32_t>(std::get<pid_t>(started));
  store(INHIBIT_PID, std::optional<std::uint32_t>(pid));
  log_line("systemd-inhibit holding power-key (pid=" + std::to_string(pid) + ")");
  return true;
}

void disable_power_button(bool saved) {
  if (!saved) return;  // its read failed: left as it is
  const process::Outcome outcome = set_setting(kPower, kPowerButtonAction, "nothing");
  log_line(written(outcome, "set power-button-action=nothing"));
}

// Keys this desktop does not have are left alone, as they could not be restored.
void disable_accessibility_keys() {
  std::vector<std::string> present;
  {
    std::lock_guard<std::mutex> lock(SAVED_ACCESSIBILITY.mutex);
    for (const Shortcut& saved : SAVED_ACCESSIBILITY.value) present.push_back(saved.key);
  }
  for (const std::string_view key : kAccessibilityOffWhileLocked) {
    if (std::find(present.begin(), present.end(), key) == present.end()) continue;
    const process::Outcome outcome = set_setting(kKeyboardAccessibility, key, "false");
    log_line(written(outcome, "set a11y " + std::string(key) + "=false"));
  }
}

void disable_xkb_controls() {
  std::optional<std::uint32_t> saved;
  {
    std::lock_guard<std::mutex> lock(SAVED_XKB_CONTROLS.mutex);
    saved = SAVED_XKB_CONTROLS.value;
  }
  if (!saved) return;  // no display, or no keyboard extension: nothing was read
  const bool sent = xkb::write_enabled_controls(xkb::kOffWhileLocked, 0);
  log_line("disabled xkb MouseKeys and AccessXKeys (controls were " + xkb::hex(*saved) +
           (sent ? ")" : "; not sent)"));
}

// --- Restoring, checked -----------------------------------------------------------

enum class Member { overlay_key, shortcut, xkb_options, power_button_action, accessibility };

// One value to give back, and whether a fresh read showed it back.
struct Entry {
  Entry(Member m, std::string s, std::string k, std::optional<std::string> v)
      : member(m), schema(std::move(s)), key(std::move(k)), saved(std::move(v)) {}
  Member member;
  std::string schema;
  std::string key;
  std::optional<std::string> saved;     // as recorded; none: nothing was saved
  bool reset = false;                   // "reset" rather than "set" the saved text
  std::optional<std::string> expected;  // what a read must print; none: not checkable
  bool skip = false;                    // given back already: nothing to do
  bool back = false;
};

Entry fixed_entry(Member member, std::string_view schema, std::string_view key,
                  const std::optional<std::string>& saved,
                  const std::vector<SettingKey>& defaults) {
  Entry e{member, std::string(schema), std::string(key), saved};
  e.reset = !saved || contains(defaults, schema, key);
  e.expected = saved;
  return e;
}

// No saved options ("" when the read failed, or GNOME's empty list) is a reset; an
// empty list then still reads back as one.
Entry xkb_entry(const std::optional<std::string>& saved, const std::vector<SettingKey>& defaults) {
  const bool none_saved = !saved || saved->empty() || *saved == "@as []";
  Entry e = fixed_entry(Member::xkb_options, kInputSources, kXkbOptions, saved, defaults);
  if (none_saved) {
    e.reset = true;
    e.expected = saved && !saved->empty() ? saved : std::nullopt;
  }
  return e;
}

void add_listed(std::vector<Entry>& entries, Member member, const std::vector<Shortcut>& saved,
                const std::vector<SettingKey>& defaults) {
  for (const Shortcut& s : saved) {
    Entry e{member, s.schema, s.key, s.value};
    e.reset = contains(defaults, s.schema, s.key);
    e.expected = s.value;
    entries.push_back(std::move(e));
  }
}

// A read that failed at the lock saved nothing (the keyboard options: the empty
// text); a read that worked always printed something.
bool read_at_lock(const Entry& e) {
  return e.saved && !e.saved->empty();
}

// Writes one at a time (the keyfile store loses concurrent writes). Each schema is
// read back by a fresh `gsettings list-recursively` (the same text `get` prints, a
// whole schema per program) as soon as its last value is written, beside the next
// writes, so the check costs little more than the writes themselves.
class Checker {
 public:
  void put_back(std::vector<Entry>& entries, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      Entry& e = entries[i];
      if (e.skip) continue;
      // Its status cannot tell (the tool answers 0 for a write the store lost):
      // the read-back decides.
      [[maybe_unused]] const process::Outcome written =
          e.reset ? reset_setting(e.schema, e.key) : set_setting(e.schema, e.key, *e.saved);
      if (last_of_its_schema(entries, i)) read_back(entries, e.schema);
    }
  }

  // A value is back when the store prints it again, and holds a value of the user's
  // own exactly when it was set (a reset one shows its default again).
  void check(std::vector<Entry>& entries) {
    for (const Entry& e : entries) read_back(entries, e.schema);  // any not read yet
    // Asked while the last reads still run.
    std::vector<SettingKey> keys;
    for (const Entry& e : entries) keys.push_back({e.schema, e.key});
    const std::vector<user_values::Answer> own = user_values::ask(keys);
    const std::vector<std::optional<std::string>> printed = reads_.results();
    std::map<std::string, std::vector<Shortcut>> listed;
    for (const auto& [schema, read] : listings_) {
      if (printed[read]) listed[schema] = parse_listed_keys(schema, *printed[read]);
    }
    const auto shown = [&](const Entry& e) -> std::optional<std::string> {
      for (const Shortcut& k : listed[e.schema]) {
        if (k.key == e.key) return k.value;
      }
      return std::nullopt;
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
      Entry& e = entries[i];
      if (e.skip) {
        e.back = true;
        continue;
      }
      // Both sides as a saved value is kept: decoded and trimmed.
      if (e.expected) {
        const std::optional<std::string> now = shown(e);
        e.back = now && *now == clean_value(*e.expected);
      } else {
        e.back = true;
      }
      // Nothing saved (the read failed at the lock): its reset is a best effort and
      // is not checked, as keeping it would reset a value the read merely missed.
      if (read_at_lock(e) && own[i] && own[i]->has_value() == e.reset) e.back = false;
    }
    // A reset shows only as the default, and so does a store that cannot be read
    // (its file replaced by a folder, say). A store that lost a write is not taken
    // at its word for the resets either: they stay in the record too.
    const bool lost_a_write = std::any_of(entries.begin(), entries.end(), [](const Entry& e) {
      return !e.skip && !e.reset && !e.back;
    });
    if (lost_a_write) {
      for (Entry& e : entries) {
        if (!e.skip && e.reset && read_at_lock(e)) e.back = false;
      }
    }
  }

 private:
  static bool last_of_its_schema(const std::vector<Entry>& entries, std::size_t i) {
    for (std::size_t j = i + 1; j < entries.size(); ++j) {
      if (!entries[j].skip && entries[j].schema == entries[i].schema) return false;
    }
    return true;
  }

  // Only a schema with a value to compare is read.
  void read_back(const std::vector<Entry>& entries, const std::string& schema) {
    if (listings_.contains(schema)) return;
    const bool to_compare = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
      return !e.skip && e.expected && e.schema == schema;
    });
    if (to_compare) listings_[schema] = reads_.add({"gsettings", "list-recursively", schema});
  }

  process::ConcurrentReads reads_;
  std::map<std::string, std::size_t> listings_;
};

constexpr std::string_view member_name(Member member) {
  switch (member) {
    case Member::overlay_key:
      return "overlay_key";
    case Member::xkb_options:
      return "xkb_options";
    case Member::power_button_action:
      return "power_button_action";
    default:
      return "";
  }
}

// What did not come back, as a record that a later start (or lock) works from:
// the members already back are named so, and keep their text for earlier readers.
std::optional<recovery_file::State> left_over(const std::vector<Entry>& entries) {
  if (std::all_of(entries.begin(), entries.end(), [](const Entry& e) { return e.back; })) {
    return std::nullopt;
  }
  recovery_file::State left;
  left.pid = static_cast<std::uint32_t>(getpid());
  for (const Entry& e : entries) {
    const std::string_view fixed = member_name(e.member);
    if (!fixed.empty()) {
      (e.member == Member::overlay_key   ? left.overlay_key
       : e.member == Member::xkb_options ? left.xkb_options
                                         : left.power_button_action) = e.saved;
      if (e.back) left.given_back.emplace_back(fixed);
    }
    if (e.back) continue;
    if (e.member == Member::shortcut) left.shortcuts.push_back({e.schema, e.key, *e.saved});
    if (e.member == Member::accessibility)
      left.accessibility.push_back({e.schema, e.key, *e.saved});
    if (e.reset && e.saved) left.defaults.push_back({e.schema, e.key});
  }
  return left;
}

GivenBack summarise(const std::vector<Entry>& entries) {
  GivenBack back;
  for (const Entry& e : entries) {
    if (e.skip) continue;
    ++back.checked;
    if (!e.back) {
      back.failed.push_back(e.schema + " " + e.key);
      continue;
    }
    switch (e.member) {
      case Member::overlay_key:
        back.overlay_key = true;
        break;
      case Member::xkb_options:
        back.xkb_options = true;
        break;
      case Member::power_button_action:
        back.power_button_action = true;
        break;
      case Member::shortcut:
        ++(is_shortcut(e.schema, e.key) ? back.shortcuts : back.preferences);
        break;
      case Member::accessibility:
        ++back.accessibility;
        break;
    }
  }
  back.left = left_over(entries);
  return back;
}

const Entry* find_member(const std::vector<Entry>& entries, Member member) {
  for (const Entry& e : entries) {
    if (e.member == member) return &e;
  }
  return nullptr;
}

// The line for the inhibitor, once it is asked to end; none when none was saved.
std::optional<std::string> release_power_key_inhibitor() {
  const std::optional<std::uint32_t> pid = take(INHIBIT_PID);
  if (!pid) return std::nullopt;
  const auto child = static_cast<pid_t>(*pid);
  // Once reaped, the pid may already name another process: never signal it then.
  if (process::terminate_unreaped_child(child)) process::collect_unwatched(child);
  return "released power-key inhibit (pid=" + std::to_string(*pid) + ")";
}

// The restore's lines in the order of its steps, each only for what came back.
void log_restored(const std::vector<Entry>& entries, const GivenBack& back,
                  const std::optional<std::string>& inhibitor,
                  const std::optional<std::uint32_t>& controls) {
  const Entry* overlay = find_member(entries, Member::overlay_key);
  if (overlay->back && !overlay->skip) {
    log_line(overlay->saved ? "restored overlay-key=" + *overlay->saved
                            : "reset overlay-key (no saved value)");
  }
  log_line("restored " + std::to_string(back.shortcuts) + " gnome shortcuts");
  if (back.preferences > 0) {
    log_line("restored " + std::to_string(back.preferences) + " window-manager preferences");
  }
  const Entry* xkb = find_member(entries, Member::xkb_options);
  if (xkb->back && !xkb->skip) {
    const bool none_saved = !xkb->saved || xkb->saved->empty() || *xkb->saved == "@as []";
    log_line(none_saved ? "reset xkb-options (no saved value)"
                        : "restored xkb-options=" + *xkb->saved);
  }
  if (inhibitor) log_line(*inhibitor);
  const Entry* power = find_member(entries, Member::power_button_action);
  if (power->back && power->saved) log_line("restored power-button-action=" + *power->saved);
  log_line("restored " + std::to_string(back.accessibility) + " a11y keys");
  if (controls) log_line("restored xkb controls=" + xkb::hex(*controls));
}

}  // namespace

bool GivenBack::anything_came_back() const {
  return overlay_key || xkb_options || power_button_action || shortcuts > 0 || preferences > 0 ||
         accessibility > 0 || failed.empty();
}

std::string describe_failed(const GivenBack& back) {
  std::string names;
  for (const std::string& name : back.failed) names += (names.empty() ? "" : ", ") + name;
  return std::to_string(back.failed.size()) + " of " + std::to_string(back.checked) + " values (" +
         names + ")";
}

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

std::vector<std::string> admit(recovery_file::State& state) {
  std::vector<std::string> rejected;
  std::vector<SettingKey> listed;
  keep_allowed(state.shortcuts, in_table, listed, rejected);
  keep_allowed(state.accessibility, accessibility_key, listed, rejected);
  std::vector<SettingKey> fixed = {{std::string(kMutter), std::string(kOverlayKey)},
                                   {std::string(kInputSources), std::string(kXkbOptions)},
                                   {std::string(kPower), std::string(kPowerButtonAction)}};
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

GivenBack give_back_record(const recovery_file::State& state) {
  std::vector<Entry> entries;
  entries.push_back(xkb_entry(state.xkb_options, state.defaults));
  entries.push_back(
      fixed_entry(Member::overlay_key, kMutter, kOverlayKey, state.overlay_key, state.defaults));
  entries.push_back(fixed_entry(Member::power_button_action, kPower, kPowerButtonAction,
                                state.power_button_action, state.defaults));
  // Nothing saved for the overlay key or the power button: its read failed, the lock
  // left it alone, and a reset would lose a value no one knows.
  for (Entry& e : entries) {
    e.skip = contains(state.given_back, member_name(e.member)) ||
             (e.member != Member::xkb_options && !e.saved) ||
             (e.member == Member::xkb_options && !schema_installed(kInputSources));
  }
  add_listed(entries, Member::shortcut, state.shortcuts, state.defaults);
  // As the unlock does: the accessibility settings, then the keyboard's controls.
  add_listed(entries, Member::accessibility, state.accessibility, state.defaults);
  Checker checker;
  checker.put_back(entries, 0, entries.size());
  if (state.xkb_controls) xkb::write_enabled_controls(xkb::kAccessXControls, *state.xkb_controls);
  checker.check(entries);
  return summarise(entries);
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

std::vector<std::string> inhibitor_command() {
  std::vector<std::string> command{std::string(kInhibitorProgram)};
  command.insert(command.end(), kInhibitorArguments.begin(), kInhibitorArguments.end());
  return command;
}

std::string clean_value(std::string_view printed) {
  return std::string(trim_white_space(text::replace_invalid_utf8(printed)));
}

std::vector<std::string> parse_xkb_options(std::string_view saved) {
  std::vector<std::string> options;
  const std::string_view text = trim_white_space(saved);
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return options;
  std::string_view rest = text.substr(1, text.size() - 2);
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view piece = trim_white_space(rest.substr(0, comma));
    piece = strip_all(strip_all(piece, '\''), '"');
    if (!piece.empty()) options.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return options;
}

std::string locked_xkb_options(std::string_view saved) {
  std::vector<std::string> options = parse_xkb_options(saved);
  // Ctrl+Alt+Backspace would end the X session (and every unsaved file with it), and
  // the grab-breaking keys would end the lock itself.
  // Judged on the name without any quote: the value is quoted again on the way out,
  // and a name that began with a stray quote would then read back as the bare one.
  std::erase_if(options, [](const std::string& option) {
    std::string_view name = option;
    const auto quote = [](char c) { return c == '\'' || c == '"'; };
    while (!name.empty() && quote(name.front())) name.remove_prefix(1);
    while (!name.empty() && quote(name.back())) name.remove_suffix(1);
    return name.starts_with("terminate:") || name == "grab:break_actions";
  });
  for (const char* own : {"caps:none", "numpad:none", "srvrkeys:none"}) {
    if (std::find(options.begin(), options.end(), own) == options.end()) options.push_back(own);
  }
  std::string value = "[";
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i > 0) value += ", ";
    value += "'" + options[i] + "'";
  }
  return value + "]";
}

std::vector<Shortcut> parse_listed_keys(std::string_view schema, std::string_view printed) {
  std::vector<Shortcut> keys;
  while (!printed.empty()) {
    const std::size_t end = std::min(printed.find('\n'), printed.size());
    const std::string_view line = printed.substr(0, end);
    printed.remove_prefix(std::min(end + 1, printed.size()));
    const std::size_t after_schema = line.find(' ');
    if (after_schema == std::string_view::npos || line.substr(0, after_schema) != schema) continue;
    const std::string_view rest = line.substr(after_schema + 1);
    const std::size_t after_key = rest.find(' ');
    if (after_key == 0 || after_key == std::string_view::npos) continue;
    keys.push_back(Shortcut{std::string(schema), clean_value(rest.substr(0, after_key)),
                            clean_value(rest.substr(after_key + 1))});
  }
  return keys;
}

// Every value is read and the crash-recovery file made durable before the first
// setting changes, so a crash at any instant leaves a file that can undo it.
Suspension suspend() {
  // Left by a restore that could not finish (the lock's claim healed what it could).
  const std::optional<recovery_file::State> unhealed = recovery_file::read();
  // One that could not be read is owed all the same, and only a person can tell what
  // it held: no lock replaces it.
  if (const std::optional<std::string> aside = recovery_file::unreadable_record()) {
    log_line("the unreadable recovery file " + *aside +
             " may hold settings of an earlier lock; check them and remove it to lock again");
    return Suspension::record_unreadable;
  }
  Saved saved = read_everything();
  // Without them the lock could neither switch off the overlay key nor give the
  // keyboard options back as they were. A desktop without their schemas has neither
  // to switch off.
  const bool overlay_unread = contains(saved.unread, std::string(kMutter) + " " + kOverlayKey);
  const bool xkb_unread = saved.xkb_options_installed && !saved.xkb_options_read;
  if (overlay_unread || xkb_unread) {
    log_line("cannot read " +
             std::string(overlay_unread ? "org.gnome.mutter overlay-key"
                                        : "org.gnome.desktop.input-sources "
                                          "xkb-options") +
             " from the settings store; nothing was changed");
    return Suspension::settings_unreadable;
  }
  find_defaults(saved);
  if (unhealed) carry_over(saved, *unhealed);
  std::erase_if(saved.unread, [&](const std::string& name) { return holds(saved, name); });
  if (!saved.absent_schemas.empty()) {
    log_line("no GNOME schema " + joined(saved.absent_schemas) +
             " on this desktop, so none of its settings is switched off");
  }
  if (!saved.absent.empty()) {
    log_line("not on this desktop, so not switched off: " + joined(saved.absent));
  }
  if (!saved.unread.empty()) {
    log_line("left on " + std::to_string(saved.unread.size()) + " settings whose read failed (" +
             joined(saved.unread) + ")");
  }
  const std::vector<Shortcut> saved_shortcuts = saved.shortcuts;
  const std::string saved_xkb = saved.xkb_options;
  const bool power_saved = saved.power_button_action.has_value();
  const bool overlay_saved = saved.overlay_key.has_value();
  const bool xkb_installed = saved.xkb_options_installed;
  const bool any_shortcut_schema = std::any_of(
      kShortcutTable.begin(), kShortcutTable.end(),
      [&](const TableKey& entry) { return !contains(saved.absent_schemas, entry.schema); });
  store_saved(std::move(saved));
  save_xkb_controls();
  if (!recovery_file::write_from_memory()) {
    forget_saved_values();  // nothing was changed, so there is nothing to give back
    return Suspension::record_unwritable;
  }
  watcher::start();

  disable_overlay_key(overlay_saved);
  set_table_keys(saved_shortcuts, any_shortcut_schema);
  add_lock_xkb_options(saved_xkb, xkb_installed);
  if (start_power_key_inhibitor()) {
    // Failing, the record without the inhibitor still gives back every setting; the
    // line naming the error is written.
    [[maybe_unused]] const bool recorded = recovery_file::write_from_memory();
  }
  disable_power_button(power_saved);
  disable_accessibility_keys();
  disable_xkb_controls();
  return Suspension::done;
}

bool restore() {
  const std::vector<SettingKey> defaults = take(SAVED_DEFAULTS);
  std::vector<Entry> entries;
  entries.push_back(
      fixed_entry(Member::overlay_key, kMutter, kOverlayKey, take(SAVED_OVERLAY_KEY), defaults));
  add_listed(entries, Member::shortcut, take(SAVED_SHORTCUTS), defaults);
  entries.push_back(xkb_entry(take(SAVED_XKB_OPTIONS), defaults));
  const std::size_t before_inhibitor = entries.size();
  entries.push_back(fixed_entry(Member::power_button_action, kPower, kPowerButtonAction,
                                take(SAVED_POWER_BUTTON_ACTION), defaults));
  add_listed(entries, Member::accessibility, take(SAVED_ACCESSIBILITY), defaults);
  // Nothing saved: its read failed (the keyboard options: their schema is missing),
  // and the lock left it alone.
  for (Entry& e : entries) {
    if (e.member == Member::overlay_key || e.member == Member::power_button_action ||
        e.member == Member::xkb_options) {
      e.skip = !e.saved;
    }
  }

  Checker checker;
  checker.put_back(entries, 0, before_inhibitor);
  const std::optional<std::string> inhibitor = release_power_key_inhibitor();
  // The settings first, as the suspension changed them: GNOME applies them to the
  // controls itself, so the controls written after them change nothing there, and
  // nothing is left for GNOME to mirror back into the settings. Without GNOME the
  // controls are put back here.
  checker.put_back(entries, before_inhibitor, entries.size());
  const std::optional<std::uint32_t> controls = take(SAVED_XKB_CONTROLS);
  if (controls) xkb::write_enabled_controls(xkb::kAccessXControls, *controls);
  checker.check(entries);

  const GivenBack back = summarise(entries);
  log_restored(entries, back, inhibitor, controls);
  if (back.left) {
    log_line("could not give back " + describe_failed(back) +
             "; the recovery file keeps them for the next start");
    if (!recovery_file::write_state(*back.left)) {
      log_line("the recovery file keeps every value of this lock");
    }
  }
  watcher::stop();
  return !back.left;
}

}  // namespace brixel::lock::settings
