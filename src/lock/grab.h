#pragma once
// The X11 input grab: the body of the grab thread of one lock. It takes every master
// keyboard and pointer through XInput2 behind an invisible cursor (all of them or
// none), then every slave keyboard, reports once whether that worked, and then
// watches the grabbed input until it is stopped, the session lowers LOCKED, or a
// pointing device's button is held for two seconds. Devices that appear meanwhile
// are taken too; the keyboard's lock state (Caps Lock, Num Lock, group) comes back
// as it was, and the keyboard is let go only once no key is down (a few seconds at
// most).
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "lock/channel.h"

namespace brixel::lock {

// An empty message asking the grab loop to end.
struct Stop {};

enum class DeviceProbe { free, held, no_display };
// Main thread, before anything is suspended: takes every master keyboard and pointer
// on a connection of its own and lets go at once, with the same bounded retry as the
// lock (ALREADY_GRABBED/FROZEN retried every 20 ms for up to 1 s). `held`: another
// client holds one of them. `no_display`: no X server to talk to.
DeviceProbe probe_devices();

struct GrabOptions {
  std::string exit_code;
};

// Grab thread only; it owns both channel ends from the call on. Sends exactly one
// value on `report` (true once every master device is grabbed) before it watches
// the input or gives up. Raises LOCKED itself just before a true report, so
// the loop never ends merely because the session has not yet read the report.
void run_grab(Receiver<Stop> stop, Sender<bool> report, GrabOptions options);

// How long a pointer button has been held: a press starts (or restarts) the
// measurement, any release cancels it. Pure, with the clock passed in for tests.
class LongPress {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::chrono::milliseconds kHold{2000};

  explicit LongPress(Now now = &Clock::now) : now_(std::move(now)) {}

  void press() { start_ = now_(); }
  void release() { start_.reset(); }

  // True once the current press has lasted at least two seconds in whole
  // milliseconds.
  bool reached() const {
    if (!start_) return false;
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_() - *start_) >= kHold;
  }

 private:
  Now now_;
  std::optional<Clock::time_point> start_;
};

}  // namespace brixel::lock
