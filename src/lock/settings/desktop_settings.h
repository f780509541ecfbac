#pragma once
// Switching GNOME's escape routes off for a lock and back on afterwards, through
// `gsettings`, and holding the power key with `systemd-inhibit`. Called by the lock
// session on its settings thread (lock/session/settings_worker.h), one job at a time.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lock/record/recovery_record.h"
#include "lock/record/saved_values.h"
#include "lock/settings/settings_children.h"
#include "lock/settings/settings_table.h"
#include "lock/settings/settings_text.h"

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
  std::size_t checked = 0;                     // values given back this time
  std::vector<std::string> failed;             // "schema key" of each that did not come back
  std::optional<recovery_record::State> left;  // a record of those; none when all came back
  bool anything_came_back() const;
};

// "2 of 54 values (schema key, schema key)".
std::string describe_failed(const GivenBack& back);

// Self-heal's part: gives back what a recovery file holds, in its own order
// (keyboard options, overlay key, power button, shortcuts, accessibility, the XKB
// controls), and reads each back. Any thread; writes no line.
[[nodiscard]] GivenBack give_back_record(const recovery_record::State& state);

// Any thread. Keeps in `state` only what a lock writes: the shortcuts of the table,
// the keys of the keyboard accessibility schema, each once, their defaults and the
// three members' names. The "schema key" (or member name) of each entry it took out.
std::vector<std::string> admit(recovery_record::State& state);

}  // namespace brixel::lock::settings
