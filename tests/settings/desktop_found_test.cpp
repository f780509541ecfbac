/*
 * Checks how the session's desktop is recognised and how the lock describes its hold on it.
 * classify takes the XDG_CURRENT_DESKTOP text, the name of the running window manager if there is
 * one, and a Wayland flag; held_line turns that result and a pair of GNOME schema counts into one
 * line of text. The tests feed both with literal arguments.
 */
#include "lock/session/desktop_found.h"

#include <gtest/gtest.h>

namespace brixel::lock::desktop {
namespace {

TEST(DesktopFound, WhatRunsWinsOverWhatTheSessionSays) {
  struct Case {
    const char* current;
    std::optional<std::string> running;
    Kind kind;
  } cases[] = {
      // Muffin and Marco call themselves after Mutter and Metacity.
      {"", "Mutter (Muffin)", Kind::cinnamon},
      {"", "Metacity (Marco)", Kind::mate},
      {"", "Xfwm4", Kind::xfce},
      {"", "KWin", Kind::kde},
      {"", "kwin_wayland", Kind::kde},
      {"", "GNOME Shell", Kind::gnome},
      {"GNOME", "KWin", Kind::kde},
      {"ubuntu:GNOME", std::nullopt, Kind::gnome},
      {"X-Cinnamon", std::nullopt, Kind::cinnamon},
      {"Openbox:KDE", "Openbox", Kind::kde},
      {"", "Openbox", Kind::other},
      {"", std::nullopt, Kind::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " / " + c.running.value_or("(none)"));
    // A manager that points to no desktop leaves the choice to the session text: "Openbox:KDE"
    // with Openbox running gives kde, but Openbox with an empty text gives other.
    EXPECT_EQ(classify(c.current, c.running, false).kind, c.kind);
  }
}

TEST(DesktopFound, TheLineNamesWhatIsNotHeld) {
  const std::string kde_x11 =
      held_line(classify("KDE", std::string("KWin"), false), GnomeSchemas{0, 9});
  EXPECT_EQ(kde_x11,
            "desktop KDE Plasma on X11 (XDG_CURRENT_DESKTOP=KDE, running KWin); held: every key "
            "and button by the X grab, the window manager's shortcuts too, VT-switch and "
            "grab-break keys taken out of the keymap, the power keys through systemd-inhibit; "
            "not held: GNOME's settings (none installed), this desktop's own settings left as "
            "they are, hot corners (their pointer barriers still report to the window manager)");
  // The pair reads as installed out of known: {2, 9} prints "2 of 9 schemas", while {0, 9} above
  // moved GNOME's settings to the "not held" part.
  const std::string kde_wayland =
      held_line(classify("KDE", std::string("kwin_wayland"), true), GnomeSchemas{2, 9});
  EXPECT_NE(kde_wayland.find("GNOME's settings in 2 of 9 schemas (for GNOME's programs; KWin does "
                             "not read them)"),
            std::string::npos);
  EXPECT_NE(kde_wayland.find("KWin's screen edges, which KWin leaves idle"), std::string::npos);
  EXPECT_EQ(kde_wayland.find("not held"), std::string::npos);
  EXPECT_EQ(kde_wayland.find("keymap"), std::string::npos);  // no X keymap guards KWin itself
  const std::string gnome_wayland =
      held_line(classify("GNOME", std::string("gnome-shell"), true), GnomeSchemas{9, 9});
  EXPECT_EQ(gnome_wayland.find("not held"), std::string::npos);
}

}  // namespace
}  // namespace brixel::lock::desktop
