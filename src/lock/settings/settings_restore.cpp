// The checked restore: each value written back, then read back by a fresh run
// (lock/settings/desktop_settings.h); for the unlock from the saved values, for the heal from
// the record it hands over.
#include "lock/settings/desktop_settings.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "common/log_line.h"
#include "lock/process/process.h"
#include "lock/record/recovery_file.h"
#include "lock/record/saved_values.h"
#include "lock/record/watcher.h"
#include "lock/settings/user_values.h"
#include "lock/x11/xkb_controls.h"

namespace brixel::lock::settings {
namespace {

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
std::optional<recovery_record::State> left_over(const std::vector<Entry>& entries) {
  if (std::all_of(entries.begin(), entries.end(), [](const Entry& e) { return e.back; })) {
    return std::nullopt;
  }
  recovery_record::State left;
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

GivenBack give_back_record(const recovery_record::State& state) {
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
