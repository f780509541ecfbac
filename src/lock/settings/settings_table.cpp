#include "lock/settings/settings_table.h"

#include <algorithm>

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

bool is_shortcut(std::string_view schema, std::string_view key) {
  const TableKey* entry = table_entry(schema, key);
  return entry != nullptr && entry->locked == kCleared;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool contains(const std::vector<SettingKey>& keys, std::string_view schema, std::string_view key) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](const SettingKey& k) { return k.schema == schema && k.key == key; });
}

std::vector<std::string> inhibitor_command() {
  std::vector<std::string> command{std::string(kInhibitorProgram)};
  command.insert(command.end(), kInhibitorArguments.begin(), kInhibitorArguments.end());
  return command;
}

}  // namespace brixel::lock::settings
