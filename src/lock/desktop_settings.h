#pragma once
// Switching GNOME's escape routes off for a lock and back on afterwards, through
// `gsettings`, and holding the power key with `systemd-inhibit`. Called by the lock
// session on the thread that runs the `lock` and `unlock` commands (the main thread).
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lock/saved_values.h"

namespace brixel::lock::settings {

// Suspension steps 1-6: overlay key, the 51 shortcuts, keyboard options, the
// power-key inhibitor, the power-button action, keyboard accessibility (MouseKeys
// and the AccessX shortcut keys off, in the desktop's settings and in the keyboard's
// XKB controls). Every value is saved (and recorded in the crash-recovery file)
// before the first setting changes.
void suspend();

// Restore steps 1-6, in the same order as the suspension; each takes its saved
// value out of its slot, leaving it empty.
void restore();

// The restore steps, one per kind of value: the unlock feeds them what it saved
// in memory, the self-heal what the recovery file holds. Any thread. Each writes
// the saved value back, or resets the key when there is none.
void put_back_overlay_key(const std::optional<std::string>& saved);
// Each saved key (shortcuts, accessibility keys) as it was.
void put_back_keys(const std::vector<Shortcut>& saved);
// An empty saved list ("" or "@as []") resets the key too. True when a saved
// value was written.
bool put_back_xkb_options(const std::optional<std::string>& saved);
void put_back_power_button_action(const std::optional<std::string>& saved);

// The shortcut keys cleared while locked, in the order they are read, cleared,
// saved and restored: (schema, key).
extern const std::array<std::pair<std::string_view, std::string_view>, 51> kShortcutTable;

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
// itself (one "schema key value" line each), values cleaned as `clean_value` does.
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
