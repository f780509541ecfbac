#pragma once
// The window system's own hold on keyboard and pointer, for displays where the X
// grab alone does not reach (a Wayland compositor). The shell implements it; the
// session only calls it. Main thread only, like the session's commands.
#include <string>

namespace brixel::lock {

class NativeHold {
 public:
  virtual ~NativeHold() = default;

  // Takes keyboard and pointer for the program's window and returns once the
  // display has answered: true when they are held, false when the display refused
  // (nothing is held then). May run the main loop while the person is asked.
  virtual bool take() = 0;

  // Gives everything back; does nothing when nothing is held.
  virtual void release() = 0;
};

// Main thread, at start-up, before any lock. nullptr: there is none (X11).
void set_native_hold(NativeHold* hold);

// Main thread: the native hold saw a pointer button held for two seconds. Ends the
// hold of the open session as the grab loop's long press does (no more input
// held, "auto-unlock" to the page); the session stays open until `unlock_input`.
void native_long_press_reached();

}  // namespace brixel::lock
