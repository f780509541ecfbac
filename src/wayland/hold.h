#pragma once
// The lock's own hold on a Wayland display, where the X grab reaches only Xwayland's
// clients: the compositor's shortcuts are inhibited for the window and for a cover
// on every other monitor, every key and pointer button is taken by the program's
// windows and goes nowhere, the window keeps the focus, and a pointer button held
// for two seconds or the exit code typed ends the hold. Its parts:
// hold_answer.h (the compositor's answer), hold_focus.h (focus and
// activation), hold_covers.h (monitor covers), hold_input.h (the
// input filter), hold_gestures.h (the shell's own touch gestures). Main
// thread only.
#include <gtk/gtk.h>

#include <memory>

#include "events/app_handle.h"
#include "lock/session/native_hold.h"

namespace brixel::wayland {

using events::AppHandle;

// nullptr unless `window` is shown on a Wayland display. `window` must outlive the
// result; `app` carries "lock-asking" to the page while the compositor asks the
// person whether the program may take its shortcuts, and "exit-code" as the exit
// code is typed.
std::unique_ptr<lock::NativeHold> make_wayland_hold(GtkWindow* window, AppHandle app);

}  // namespace brixel::wayland
