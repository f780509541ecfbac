#pragma once
// The keys a lock changes: the table of shortcuts and preferences, the keys of the
// steps of their own, and the power-key inhibitor's command. Constant data, so any
// thread may read it.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lock/record/saved_values.h"

namespace brixel::lock::settings {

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

// Any thread. True for a key of the table cleared while locked (a shortcut, not a
// preference).
bool is_shortcut(std::string_view schema, std::string_view key);

// The three keys of their own steps.
inline constexpr const char* kMutter = "org.gnome.mutter";
inline constexpr const char* kOverlayKey = "overlay-key";
inline constexpr const char* kInputSources = "org.gnome.desktop.input-sources";
inline constexpr const char* kXkbOptions = "xkb-options";
inline constexpr const char* kPower = "org.gnome.settings-daemon.plugins.power";
inline constexpr const char* kPowerButtonAction = "power-button-action";
// Also off in the desktop's settings while locked: GNOME applies them to the XKB
// controls and would otherwise switch them on again (for one, when the keymap is
// rebuilt for the new keyboard options).
inline constexpr std::array<std::string_view, 2> kAccessibilityOffWhileLocked = {
    "enable", "mousekeys-enable"};

// The power-key inhibitor's arguments after the program name.
extern const std::array<std::string_view, 6> kInhibitorArguments;
// The first of them as earlier versions wrote it (the power key alone); an
// inhibitor such a run left behind is still recognised.
inline constexpr std::string_view kEarlierInhibitorWhat = "--what=handle-power-key";

// The schema whose keys GNOME keeps in step with the keyboard's XKB controls.
inline constexpr std::string_view kKeyboardAccessibility = "org.gnome.desktop.a11y.keyboard";

// The power-key inhibitor's program; a crashed run's inhibitor is known by it and
// by its arguments (below).
inline constexpr std::string_view kInhibitorProgram = "systemd-inhibit";

// Any thread. The inhibitor's whole command line, program first.
std::vector<std::string> inhibitor_command();

// Any thread. Whether `names` holds `name`; whether `keys` holds (schema, key).
bool contains(const std::vector<std::string>& names, std::string_view name);
bool contains(const std::vector<SettingKey>& keys, std::string_view schema, std::string_view key);

}  // namespace brixel::lock::settings
