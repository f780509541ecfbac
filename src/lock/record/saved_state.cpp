/*
 * Copies the saved values, each guarded by its own mutex, into one recovery state stamped with
 * this process's id. The given_back list is not filled here and stays empty.
 */
#include "lock/record/saved_state.h"

#include <unistd.h>

#include <mutex>

#include "lock/record/saved_values.h"

namespace brixel::lock {

recovery_record::State saved_state() {
  recovery_record::State state;
  state.pid = static_cast<std::uint32_t>(getpid());
  // All ten mutexes are held together until the return, so the copy shows a single moment.
  // scoped_lock acquires them with deadlock avoidance; a caller must not already hold one.
  const std::scoped_lock all(SAVED_XKB_OPTIONS.mutex, SAVED_OVERLAY_KEY.mutex,
                             SAVED_POWER_BUTTON_ACTION.mutex, SAVED_SHORTCUTS.mutex,
                             INHIBIT_PID.mutex, SAVED_ACCESSIBILITY.mutex, SAVED_XKB_CONTROLS.mutex,
                             SAVED_DEFAULTS.mutex, SAVED_KEY_ACTIONS.mutex, KDE_HOLDS.mutex);
  state.xkb_options = SAVED_XKB_OPTIONS.value;
  state.overlay_key = SAVED_OVERLAY_KEY.value;
  state.power_button_action = SAVED_POWER_BUTTON_ACTION.value;
  state.shortcuts = SAVED_SHORTCUTS.value;
  state.inhibit_pid = INHIBIT_PID.value;
  state.accessibility = SAVED_ACCESSIBILITY.value;
  state.xkb_controls = SAVED_XKB_CONTROLS.value;
  state.defaults = SAVED_DEFAULTS.value;
  state.key_actions = SAVED_KEY_ACTIONS.value;
  state.kde_holds = KDE_HOLDS.value;
  return state;
}

}  // namespace brixel::lock
