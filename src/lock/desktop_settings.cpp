#include "lock/desktop_settings.h"

#include "common/utf8.h"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/log_line.h"
#include "lock/dirty_state.h"
#include "lock/process.h"
#include "lock/saved_values.h"
#include "lock/xkb_controls.h"

namespace brixel::lock::settings {

namespace {
constexpr std::string_view kWm = "org.gnome.desktop.wm.keybindings";
constexpr std::string_view kShell = "org.gnome.shell.keybindings";
constexpr std::string_view kMutterKeys = "org.gnome.mutter.keybindings";
constexpr std::string_view kMediaKeys = "org.gnome.settings-daemon.plugins.media-keys";
}  // namespace

const std::array<std::pair<std::string_view, std::string_view>, 51> kShortcutTable = {{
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
}};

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

std::optional<std::string> read_setting(std::string_view schema, std::string_view key) {
  std::optional<std::string> printed =
      process::read_output({"gsettings", "get", std::string(schema), std::string(key)});
  if (!printed) return std::nullopt;
  return clean_value(*printed);
}

process::Outcome set_setting(std::string_view schema, std::string_view key, std::string value) {
  return process::run(
      {"gsettings", "set", std::string(schema), std::string(key), std::move(value)});
}

process::Outcome reset_setting(std::string_view schema, std::string_view key) {
  return process::run({"gsettings", "reset", std::string(schema), std::string(key)});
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

void save_overlay_key() {
  if (std::optional<std::string> value = read_setting(kMutter, kOverlayKey)) {
    log_line("saved overlay-key=" + *value);
    store(SAVED_OVERLAY_KEY, std::move(value));
  }
}

std::size_t save_shortcuts() {
  std::lock_guard<std::mutex> lock(SAVED_SHORTCUTS.mutex);
  SAVED_SHORTCUTS.value.clear();
  for (const auto& [schema, key] : kShortcutTable) {
    if (std::optional<std::string> value = read_setting(schema, key)) {
      SAVED_SHORTCUTS.value.push_back(
          Shortcut{std::string(schema), std::string(key), std::move(*value)});
    }
  }
  return SAVED_SHORTCUTS.value.size();
}

std::string save_xkb_options() {
  std::string saved = read_setting(kInputSources, kXkbOptions).value_or("");
  store(SAVED_XKB_OPTIONS, std::optional<std::string>(saved));
  return saved;
}

void save_power_button_action() {
  if (std::optional<std::string> value = read_setting(kPower, kPowerButtonAction)) {
    log_line("saved power-button-action=" + *value);
    store(SAVED_POWER_BUTTON_ACTION, std::move(value));
  }
}

// The whole schema in one read: GNOME rewrites any of its keys (speeds and delays
// included) when it mirrors the keyboard's controls.
void save_accessibility() {
  const std::optional<std::string> listed =
      process::read_output({"gsettings", "list-recursively", std::string(kKeyboardAccessibility)});
  store(SAVED_ACCESSIBILITY,
        listed ? parse_listed_keys(kKeyboardAccessibility, *listed) : std::vector<Shortcut>{});
}

void save_xkb_controls() {
  store(SAVED_XKB_CONTROLS, xkb::read_enabled_controls());
}

// --- Suspending -------------------------------------------------------------------

void disable_overlay_key() {
  const process::Outcome outcome = set_setting(kMutter, kOverlayKey, "");
  log_line("disabled gnome overlay-key (status=" + outcome.describe() + ")");
}

void clear_shortcuts(std::size_t saved_count) {
  for (const auto& [schema, key] : kShortcutTable) set_setting(schema, key, "[]");
  log_line("disabled " + std::to_string(saved_count) + " gnome shortcuts");
}

void add_lock_xkb_options(const std::string& saved) {
  const std::string value = locked_xkb_options(saved);
  const process::Outcome outcome = set_setting(kInputSources, kXkbOptions, value);
  log_line("set xkb-options=" + value + " (status=" + outcome.describe() + ")");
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

void disable_power_button() {
  const process::Outcome outcome = set_setting(kPower, kPowerButtonAction, "nothing");
  log_line("set power-button-action=nothing (status=" + outcome.describe() + ")");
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
    log_line("set a11y " + std::string(key) + "=false (status=" + outcome.describe() + ")");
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

// --- Restoring --------------------------------------------------------------------

void put_back(std::string_view schema, std::string_view key,
              const std::optional<std::string>& saved) {
  if (saved) {
    set_setting(schema, key, *saved);
  } else {
    reset_setting(schema, key);
  }
}

void restore_overlay_key() {
  const std::optional<std::string> saved = take(SAVED_OVERLAY_KEY);
  put_back_overlay_key(saved);
  log_line(saved ? "restored overlay-key=" + *saved : "reset overlay-key (no saved value)");
}

void restore_shortcuts() {
  const std::vector<Shortcut> saved = take(SAVED_SHORTCUTS);
  put_back_keys(saved);
  log_line("restored " + std::to_string(saved.size()) + " gnome shortcuts");
}

void restore_xkb_options() {
  const std::optional<std::string> saved = take(SAVED_XKB_OPTIONS);
  if (put_back_xkb_options(saved)) {
    log_line("restored xkb-options=" + *saved);
  } else {
    log_line("reset xkb-options (no saved value)");
  }
}

void release_power_key_inhibitor() {
  const std::optional<std::uint32_t> pid = take(INHIBIT_PID);
  if (!pid) return;
  const auto child = static_cast<pid_t>(*pid);
  // Once reaped, the pid may already name another process: never signal it then.
  if (process::is_unreaped_child(child)) {
    process::terminate(child);
    process::collect_unwatched(child);
  }
  log_line("released power-key inhibit (pid=" + std::to_string(*pid) + ")");
}

void restore_power_button() {
  const std::optional<std::string> saved = take(SAVED_POWER_BUTTON_ACTION);
  put_back_power_button_action(saved);
  if (saved) log_line("restored power-button-action=" + *saved);
}

// The settings first, as the suspension changed them: GNOME applies them to the
// controls itself, so the controls written after them change nothing there, and
// nothing is left for GNOME to mirror back into the settings. Without GNOME the
// controls are put back here.
void restore_accessibility() {
  const std::vector<Shortcut> saved = take(SAVED_ACCESSIBILITY);
  put_back_keys(saved);
  log_line("restored " + std::to_string(saved.size()) + " a11y keys");
  if (const std::optional<std::uint32_t> controls = take(SAVED_XKB_CONTROLS)) {
    xkb::write_enabled_controls(xkb::kAccessXControls, *controls);
    log_line("restored xkb controls=" + xkb::hex(*controls));
  }
}

}  // namespace

void put_back_overlay_key(const std::optional<std::string>& saved) {
  put_back(kMutter, kOverlayKey, saved);
}

void put_back_keys(const std::vector<Shortcut>& saved) {
  for (const Shortcut& key : saved) set_setting(key.schema, key.key, key.value);
}

bool put_back_xkb_options(const std::optional<std::string>& saved) {
  const bool none_saved = !saved || saved->empty() || *saved == "@as []";
  put_back(kInputSources, kXkbOptions, none_saved ? std::nullopt : saved);
  return !none_saved;
}

void put_back_power_button_action(const std::optional<std::string>& saved) {
  put_back(kPower, kPowerButtonAction, saved);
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
    std::string value = clean_value(rest.substr(after_key + 1));
    if (value.empty()) continue;
    keys.push_back(
        Shortcut{std::string(schema), clean_value(rest.substr(0, after_key)), std::move(value)});
  }
  return keys;
}

// Every value is read and the crash-recovery file written before the first
// setting changes, so a crash at any instant leaves a file that can undo it.
void suspend() {
  save_overlay_key();
  const std::size_t saved_shortcuts = save_shortcuts();
  const std::string saved_xkb = save_xkb_options();
  save_power_button_action();
  save_accessibility();
  save_xkb_controls();
  recovery_file::write_from_memory();

  disable_overlay_key();
  clear_shortcuts(saved_shortcuts);
  add_lock_xkb_options(saved_xkb);
  if (start_power_key_inhibitor()) recovery_file::write_from_memory();
  disable_power_button();
  disable_accessibility_keys();
  disable_xkb_controls();
}

void restore() {
  restore_overlay_key();
  restore_shortcuts();
  restore_xkb_options();
  release_power_key_inhibitor();
  restore_power_button();
  restore_accessibility();
}

}  // namespace brixel::lock::settings
