#pragma once
// The lock's own hold on a Wayland display, where the X grab reaches only Xwayland's
// clients: the compositor's shortcuts are inhibited for the window, every key and
// pointer button is taken by the window and goes nowhere, a pointer button held for
// two seconds ends the hold, the window keeps the focus, and every other monitor is
// covered. Main thread only.
#include <gtk/gtk.h>

#include <memory>

#include "events/app_handle.h"
#include "lock/native_hold.h"

namespace brixel::shell {

using events::AppHandle;

// nullptr unless `window` is shown on a Wayland display. `window` must outlive the
// result; `app` carries "lock-asking" to the page while the compositor asks the
// person whether the program may take its shortcuts.
std::unique_ptr<lock::NativeHold> make_wayland_hold(GtkWindow* window, AppHandle app);

}  // namespace brixel::shell
