#pragma once
// Which desktop a lock runs on, from XDG_CURRENT_DESKTOP and the window manager or
// compositor that actually runs, and the line telling what a lock holds there and
// what it does not. Pure: any thread.
#include <optional>
#include <string>
#include <string_view>

namespace brixel::lock::desktop {

enum class Kind { gnome, kde, cinnamon, mate, xfce, other };

struct Found {
  Kind kind = Kind::other;
  bool wayland = false;
  std::string current_desktop;         // XDG_CURRENT_DESKTOP as set ("" when unset)
  std::optional<std::string> running;  // the window manager's or compositor's name
};

// The kind named by a window manager's or compositor's name ("KWin", "Mutter
// (Muffin)", "kwin_wayland"), else by the first known entry of XDG_CURRENT_DESKTOP
// ("ubuntu:GNOME", "X-Cinnamon"): what runs wins over what the session says.
Found classify(std::string_view current_desktop, const std::optional<std::string>& running,
               bool wayland);

// How many of the schemas a lock writes this desktop has installed.
struct GnomeSchemas {
  std::size_t installed = 0;
  std::size_t total = 0;
};

// "desktop KDE Plasma on X11 (XDG_CURRENT_DESKTOP=KDE, running KWin); held: ...;
// not held: ...".
std::string held_line(const Found& found, GnomeSchemas schemas);

}  // namespace brixel::lock::desktop
