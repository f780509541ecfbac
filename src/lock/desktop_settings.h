#pragma once
// Switching GNOME's escape routes off for a lock and back on afterwards, through
// `gsettings`, and holding the power key with `systemd-inhibit`. Called by the lock
// session on its settings thread (lock/settings_worker.h), one job at a time.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lock/recovery_file.h"
#include "lock/saved_values.h"

namespace brixel::lock::settings {

// Suspension steps 1-6: overlay key, the table's keys, keyboard options, the
// power-key inhibitor, the power-button action, keyboard accessibility (MouseKeys
// and the AccessX shortcut keys off, in the desktop's settings and in the keyboard's
// XKB controls). Every value is read (the reads at once), which keys show their
// default is noted, and the crash-recovery file is made durable before the first
// setting changes; the crash watcher then starts. A key whose read failed is left
// as it is (a line names it). Anything but `done`: nothing was changed, the slots are
// empty, and a line says why.
enum class Suspension {
  done,
  record_unwritable,    // the file could not be written and synced
  settings_unreadable,  // the overlay key or the keyboard options could not be read
  record_unreadable,    // an unreadable record was set aside and is still there
};
[[nodiscard]] Suspension suspend();

// Restore steps 1-6, in the same order as the suspension; each takes its saved
// value out of its slot, leaving it empty. Every value is then read back from the
// store by a fresh `gsettings get`. True when all came back; else the recovery file
// is rewritten to hold just those that did not, and a line names them. The crash
// watcher ends either way.
[[nodiscard]] bool restore();

// What a checked restore gave back.
struct GivenBack {
  bool overlay_key = false;
  bool xkb_options = false;
  bool power_button_action = false;
  std::size_t shortcuts = 0;
  std::size_t preferences = 0;  // the table's keys that are not shortcuts
  std::size_t accessibility = 0;
  std::size_t checked = 0;                   // values given back this time
  std::vector<std::string> failed;           // "schema key" of each that did not come back
  std::optional<recovery_file::State> left;  // a record of those; none when all came back
  bool anything_came_back() const;
};

// "2 of 54 values (schema key, schema key)".
std::string describe_failed(const GivenBack& back);

// Self-heal's part: gives back what a recovery file holds, in its own order
// (keyboard options, overlay key, power button, shortcuts, accessibility, the XKB
// controls), and reads each back. Any thread; writes no line.
[[nodiscard]] GivenBack give_back_record(const recovery_file::State& state);

// Any thread. Keeps in `state` only what a lock writes: the shortcuts of the table,
// the keys of the keyboard accessibility schema, each once, their defaults and the
// three members' names. The "schema key" (or member name) of each entry it took out.
std::vector<std::string> admit(recovery_file::State& state);

// The value of a shortcut while locked: none.
inline constexpr std::string_view kCleared = "[]";
// One key of the table below and the value it holds while locked.
struct TableKey {
  std::string_view schema;
  std::string_view key;
  std::string_view locked = kCleared;
};
inline constexpr std::size_t kTableSize = 56;

// The keys set while locked beside those of their own steps, in the order they are
// read, set, saved and restored: the 51 shortcuts (cleared), then the window
// manager's and the shell's preferences that would let another window take the
// focus or move the window off the screen.
extern const std::array<TableKey, kTableSize> kShortcutTable;

// Any thread. The table's entry for (schema, key); nullptr when it has none.
const TableKey* table_entry(std::string_view schema, std::string_view key);

// Any thread. How many of the schemas a lock writes this desktop has installed, and
// how many there are (GIO is asked in this process; no settings store is read).
std::pair<std::size_t, std::size_t> installed_schemas();

// The power-key inhibitor's program; a crashed run's inhibitor is known by it and
// by its arguments (below).
inline constexpr std::string_view kInhibitorProgram = "systemd-inhibit";

// Any thread. The inhibitor's whole command line, program first.
std::vector<std::string> inhibitor_command();

// Any thread. The option names in a saved xkb-options text ("['a', 'b']"); any
// text that is not a bracketed list (the empty text, "@as []") gives none.
std::vector<std::string> parse_xkb_options(std::string_view saved);

// Any thread. The xkb-options value written while locked: the saved options
// without those that let a key end the X session or break a grab ("terminate:*",
// "grab:break_actions"), plus "caps:none", "numpad:none" and "srvrkeys:none" (no
// console switch) where missing, each single-quoted.
std::string locked_xkb_options(std::string_view saved);

// Any thread. The keys `gsettings list-recursively <schema>` printed for that schema
// itself (one "schema key value" line each), values cleaned as `clean_value` does
// (a value printed empty stays empty).
std::vector<Shortcut> parse_listed_keys(std::string_view schema, std::string_view printed);

// The power-key inhibitor's arguments after the program name.
extern const std::array<std::string_view, 6> kInhibitorArguments;
// The first of them as earlier versions wrote it (the power key alone); an
// inhibitor such a run left behind is still recognised.
inline constexpr std::string_view kEarlierInhibitorWhat = "--what=handle-power-key";

// The schema whose keys GNOME keeps in step with the keyboard's XKB controls.
inline constexpr std::string_view kKeyboardAccessibility = "org.gnome.desktop.a11y.keyboard";

// Any thread. Decodes what gsettings printed (invalid UTF-8 replaced) and trims
// white space at both ends.
std::string clean_value(std::string_view printed);

}  // namespace brixel::lock::settings
