#pragma once
// What actually runs the desktop: the window manager on this X display, or the
// compositor behind this Wayland socket. Any thread; each call opens and closes its
// own connection.
#include <optional>
#include <string>

namespace brixel::lock::desktop {

// True when this is a Wayland session (the X grab then reaches only Xwayland's
// clients): XDG_SESSION_TYPE says so, or a Wayland display is named.
[[nodiscard]] bool wayland_session();

// The name the window manager on $DISPLAY gives itself (_NET_WM_NAME of the window
// that _NET_SUPPORTING_WM_CHECK names); none without a display or a window manager
// that says so.
std::optional<std::string> x11_window_manager();

// The program name (/proc/PID/comm) of the process serving $WAYLAND_DISPLAY, as
// its socket's peer credentials give it; none without one.
std::optional<std::string> wayland_compositor();

}  // namespace brixel::lock::desktop
