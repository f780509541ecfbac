// Saving and suspending: every value read, the record made durable, then each
// escape route switched off (lock/settings/desktop_settings.h).
#include "lock/settings/desktop_settings.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "common/log_line.h"
#include "lock/process/process.h"
#include "lock/record/recovery_file.h"
#include "lock/record/saved_state.h"
#include "lock/record/saved_values.h"
#include "lock/record/watcher.h"
#include "lock/settings/user_values.h"
#include "lock/x11/xkb_controls.h"

namespace brixel::lock::settings {
namespace {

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
                const recovery_record::State& record, std::vector<SettingKey>& defaults) {
  if (contains(record.given_back, member)) return;
  saved = recorded;
  std::erase(defaults, SettingKey{std::string(schema), std::string(key)});
  if (contains(record.defaults, schema, key))
    defaults.push_back({std::string(schema), std::string(key)});
}

// A record a restore could not finish still holds the user's values for the keys
// that did not come back; the store shows ours there, so those come from the record.
void carry_over(Saved& saved, const recovery_record::State& record) {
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

}  // namespace

// Every value is read and the crash-recovery file made durable before the first
// setting changes, so a crash at any instant leaves a file that can undo it.
Suspension suspend() {
  // Left by a restore that could not finish (the lock's claim healed what it could).
  const std::optional<recovery_record::State> unhealed = recovery_file::read();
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
  if (!recovery_file::write_state(saved_state())) {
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
    [[maybe_unused]] const bool recorded = recovery_file::write_state(saved_state());
  }
  disable_power_button(power_saved);
  disable_accessibility_keys();
  disable_xkb_controls();
  return Suspension::done;
}

}  // namespace brixel::lock::settings
