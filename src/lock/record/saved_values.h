#pragma once
// The values a lock saves before it changes the desktop, shared by the suspension
// and restore steps and the crash-recovery file. Process-wide, each behind its own
// lock. Lock order, where more than one is held: CONTROL (session) first, then
// SAVED_XKB_OPTIONS, SAVED_OVERLAY_KEY, SAVED_POWER_BUTTON_ACTION, SAVED_SHORTCUTS,
// INHIBIT_PID, SAVED_ACCESSIBILITY, SAVED_XKB_CONTROLS, SAVED_DEFAULTS,
// SAVED_KEY_ACTIONS, KDE_HOLDS. Any thread may take them; the grab thread takes them only to
// write the record, and no holder of one ever waits for the grab thread.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lock/x11/taken_action.h"

namespace brixel::lock {

// One saved settings key; `value` is the text `gsettings get` printed, trimmed.
struct Shortcut {
  std::string schema;
  std::string key;
  std::string value;
  bool operator==(const Shortcut&) const = default;
};

// A settings key without its value.
struct SettingKey {
  std::string schema;
  std::string key;
  bool operator==(const SettingKey&) const = default;
};

template <typename T>
struct Guarded {
  std::mutex mutex;
  T value{};
};

// Any thread: `value` into `slot`, under its lock.
template <typename T>
void store(Guarded<T>& slot, T value) {
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.value = std::move(value);
}

// Any thread: what `slot` held, leaving it empty.
template <typename T>
T take(Guarded<T>& slot) {
  std::lock_guard<std::mutex> lock(slot.mutex);
  return std::exchange(slot.value, T{});
}

extern Guarded<std::optional<std::string>> SAVED_OVERLAY_KEY;
extern Guarded<std::vector<Shortcut>> SAVED_SHORTCUTS;
extern Guarded<std::optional<std::string>> SAVED_XKB_OPTIONS;
extern Guarded<std::optional<std::string>> SAVED_POWER_BUTTON_ACTION;
extern Guarded<std::optional<std::uint32_t>> INHIBIT_PID;
// Every key of the keyboard accessibility schema, which GNOME keeps in step with the
// keyboard's controls.
extern Guarded<std::vector<Shortcut>> SAVED_ACCESSIBILITY;
// The core keyboard's enabled XKB controls when the lock began.
extern Guarded<std::optional<std::uint32_t>> SAVED_XKB_CONTROLS;
// The saved keys that had no value of the user's own (they showed the schema's
// default): they are reset, not set, so they keep following the default.
extern Guarded<std::vector<SettingKey>> SAVED_DEFAULTS;

// What the current lock took out of the keymaps and has not yet put back.
extern Guarded<std::vector<TakenAction>> SAVED_KEY_ACTIONS;

// The KDE holds (lock/settings/kde_holds.h) the current lock has set or is about to set.
extern Guarded<std::vector<std::string>> KDE_HOLDS;

}  // namespace brixel::lock
