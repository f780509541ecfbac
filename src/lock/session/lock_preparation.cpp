#include "lock/session/lock_preparation.h"

#include <glib.h>

#include <mutex>
#include <string>
#include <utility>

#include "common/log_line.h"
#include "lock/session/desktop_probe.h"

namespace brixel::lock {
namespace {

constexpr const char* kWaylandNotice =
    "Wayland session detected \u2014 attempting X11 grab via XWayland. Native Wayland clients "
    "will not be intercepted; this path is exploratory.";

// Whether the keyboard and the pointer can be taken, asked before anything is
// suspended. Without an X display only a native hold can take them.
bool devices_available(LockMode mode, bool native_hold) {
  switch (probe_devices(/*keyboards_only=*/!mode.pointer)) {
    case DeviceProbe::free:
      return true;
    case DeviceProbe::held:
      return false;
    case DeviceProbe::no_display:
      return native_hold;
  }
  return false;
}

// Refused before anything is suspended, so a refusal touches no setting.
std::optional<Refusal> suspend_if_devices_free(SessionSteps& steps, LockMode mode,
                                               bool native_hold) {
  if (!devices_available(mode, native_hold)) return Refusal::devices_held;
  {
    std::lock_guard saved(SAVED_KEY_ACTIONS.mutex);  // an earlier lock's, all given back
    SAVED_KEY_ACTIONS.value.clear();
  }
  return steps.suspend_settings();
}

}  // namespace

std::optional<Prepared> prepare(Preparation& preparation, SessionSteps& steps, LockMode mode,
                                bool native_hold) {
  {
    std::lock_guard lock(preparation.mutex);
    if (preparation.withdrawn) return std::nullopt;
    preparation.started = true;
  }
  std::optional<Refusal> refusal;
  SharedClaim claim;
  if (std::optional<recovery_file::Claim> taken = steps.claim_recovery_file()) {
    claim = std::make_shared<recovery_file::Claim>(std::move(*taken));
    if (desktop::wayland_session()) log_line(kWaylandNotice);
    refusal = suspend_if_devices_free(steps, mode, native_hold);
  } else {
    refusal = Refusal::other_instance;
  }
  bool undo = false;
  if (!refusal) {
    std::lock_guard lock(preparation.mutex);
    undo = preparation.withdrawn;
    if (!undo) {
      preparation.suspended = true;
      preparation.claim = std::move(claim);
    }
  }
  if (undo) {
    undo_suspension(steps);
    return std::nullopt;
  }
  return Prepared{refusal};
}

// The record stays where a value did not come back: it names what the next start
// must still give back.
void undo_suspension(SessionSteps& steps) {
  if (steps.restore_settings()) steps.clear_recovery_file();
}

// Without a settings thread (never, once a lock has suspended: the thread lives on),
// here.
void give_back(SessionSteps& steps, SharedClaim claim, settings_worker::Then then) {
  SessionSteps* const undo = &steps;
  const bool posted = settings_worker::post(
      [undo, claim, then]() -> settings_worker::Then {
        undo_suspension(*undo);
        return then;
      },
      then);
  if (posted) return;
  log_line("giving the settings back on the main thread instead");
  undo_suspension(steps);
  if (then) then();
}

}  // namespace brixel::lock
