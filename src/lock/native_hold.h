#pragma once
// The window system's own hold on keyboard and pointer, for displays where the X
// grab alone does not reach (a Wayland compositor). The shell implements it; the
// session only calls it. Main thread only, like the session's commands.
#include <functional>
#include <string>

namespace brixel::lock {

// How the display answered a take: it holds the input, it refused (or cannot
// hold it at all), or it never answered in time. Nothing is held unless `held`.
enum class HoldAnswer { held, refused, silent };

class NativeHold {
 public:
  virtual ~NativeHold() = default;

  // Returns at once. `answer` runs later on the main thread, exactly once, unless
  // cancel() comes first. The exit code (lowercase ASCII letters) is matched on the
  // window's key events; typing it ends the hold as the long press does.
  virtual void take(const std::string& exit_code, std::function<void(HoldAnswer)> answer) = 0;

  // Gives up a pending take: the compositor's question goes away, nothing stays
  // held, and `answer` is never called. Does nothing when no take is pending.
  virtual void cancel() = 0;

  // Gives everything back; does nothing when nothing is held.
  virtual void release() = 0;
};

// Main thread, at start-up, before any lock. nullptr: there is none (X11).
void set_native_hold(NativeHold* hold);

// Main thread: the native hold saw a pointer button held for two seconds, or the
// exit code typed. Ends the hold of the open session as the grab loop's long press
// does (no more input held, "auto-unlock" to the page); the session stays open
// until `unlock_input`.
void native_long_press_reached();

}  // namespace brixel::lock
