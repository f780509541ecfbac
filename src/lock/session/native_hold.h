#pragma once
// The window system's own hold on keyboard and pointer, for displays where the X
// grab alone does not reach (a Wayland compositor). The shell implements it; the
// session only calls it. Main thread only, like the session's commands.
#include <functional>
#include <string>

namespace brixel::lock {

// The compositor's answer: it holds the input, it refused (or cannot inhibit its
// shortcuts at all), or it never answered.
enum class HoldAnswer { held, refused, silent };

class NativeHold {
 public:
  virtual ~NativeHold() = default;

  // Returns at once. `answer` runs later on the main thread, exactly once, unless
  // cancel() comes first. The exit code is matched on the window's key events.
  virtual void take(const std::string& exit_code, std::function<void(HoldAnswer)> answer) = 0;

  // Gives up a pending take: the compositor's question goes away, nothing stays
  // held, and `answer` is never called.
  virtual void cancel() = 0;

  // Gives everything back; does nothing when nothing is held.
  virtual void release() = 0;
};

// Main thread, at start-up, before any lock. nullptr: there is none (X11).
void set_native_hold(NativeHold* hold);

// What ended a hold: the two-second press or the whole exit code typed (the person),
// or the lock's time limit. Only the line written differs.
enum class HoldEnd { long_press, exit_code, time_limit };

// Main thread: the native hold saw a pointer button held for two seconds, or the
// exit code typed, or the lock's time ran out (with or without a native hold). Ends the hold of the
// open session as the grab loop's long press does (no more input held, "auto-unlock" to the page);
// the session stays open until `unlock_input`.
void native_long_press_reached(HoldEnd how = HoldEnd::long_press);

}  // namespace brixel::lock
