/*
 * Turns the session's desktop list and the name of what actually runs into a kind of desktop, then
 * words that finding as one line of text. classify builds a Found, and held_line reads it together
 * with the schema counts. Both depend on their arguments alone, so no environment, display or
 * settings store is consulted here.
 */
#include "lock/session/desktop_found.h"

#include <glib.h>

#include <array>
#include <utility>
#include <vector>

namespace brixel::lock::desktop {
namespace {

// Looked for, lower-cased, in a window manager's name and in each entry of
// XDG_CURRENT_DESKTOP. Muffin and Marco name themselves after Mutter and Metacity
// ("Mutter (Muffin)", "Metacity (Marco)"), so they come first.
constexpr std::array<std::pair<std::string_view, Kind>, 11> kNames = {{
    {"muffin", Kind::cinnamon},
    {"cinnamon", Kind::cinnamon},
    {"marco", Kind::mate},
    {"mate", Kind::mate},
    {"xfwm", Kind::xfce},
    {"xfce", Kind::xfce},
    {"kwin", Kind::kde},
    {"kde", Kind::kde},
    {"gnome", Kind::gnome},
    {"mutter", Kind::gnome},
    {"unity", Kind::gnome},
}};

// Folds ASCII letters only, whatever the locale, so the bytes of a UTF-8 name outside ASCII pass
// through unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

std::optional<Kind> named(std::string_view text) {
  const std::string l = lower(text);
  // The table's order decides, not the position in the text: "Mutter (Muffin)" holds both names
  // and gives cinnamon because "muffin" is tried first. A substring is enough, so "kwin_wayland"
  // gives kde.
  for (const auto& [name, kind] : kNames) {
    if (l.find(name) != std::string::npos) return kind;
  }
  return std::nullopt;
}

std::string_view title(Kind kind) {
  switch (kind) {
    case Kind::gnome:
      return "GNOME";
    case Kind::kde:
      return "KDE Plasma";
    case Kind::cinnamon:
      return "Cinnamon";
    case Kind::mate:
      return "MATE";
    case Kind::xfce:
      return "Xfce";
    case Kind::other:
      break;
  }
  return "an unknown desktop";
}

std::string joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const std::string& p : parts) all += (all.empty() ? "" : ", ") + p;
  return all;
}

}  // namespace

Found classify(std::string_view current_desktop, const std::optional<std::string>& running,
               bool wayland) {
  Found found{Kind::other, wayland, std::string(current_desktop), running};
  if (running) {
    // A name the table does not know falls through to the session's list instead of ending the
    // search.
    if (const std::optional<Kind> kind = named(*running)) {
      found.kind = *kind;
      return found;
    }
  }
  std::string_view rest = current_desktop;
  while (!rest.empty()) {
    // For "ubuntu:GNOME" the colon is at 6: "ubuntu" matches nothing, 7 characters are dropped,
    // and "GNOME" gives gnome.
    const std::size_t colon = rest.find(':');
    if (const std::optional<Kind> kind = named(rest.substr(0, colon))) {
      found.kind = *kind;
      return found;
    }
    // The last entry has no colon. Without this break, npos + 1 would wrap to 0, nothing would be
    // removed and the loop would never end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return found;
}

std::string held_line(const Found& found, GnomeSchemas schemas) {
  std::string line = "desktop " + std::string(title(found.kind)) + " on " +
                     (found.wayland ? "Wayland" : "X11") + " (XDG_CURRENT_DESKTOP=" +
                     (found.current_desktop.empty() ? "(unset)" : found.current_desktop) +
                     ", running " + found.running.value_or("(not known)") + ")";
  std::vector<std::string> held;
  std::vector<std::string> not_held;
  // Taken from the running name, not from the kind, which may be kde merely because
  // XDG_CURRENT_DESKTOP says so.
  const bool kwin_runs = found.running && lower(*found.running).find("kwin") != std::string::npos;
  if (found.wayland && found.kind == Kind::kde) {
    // kglobalaccel's block and KWin's focus script have a line of their own, once
    // they are set (lock/settings/kde_holds.h).
    held.emplace_back("keys through KWin's shortcut inhibitor");
    held.emplace_back("X clients by an Xwayland grab where there is one");
  } else if (found.wayland) {
    held.emplace_back("keys through the compositor's shortcut inhibitor");
    held.emplace_back("X clients by an Xwayland grab where there is one");
  } else {
    held.emplace_back("every key and button by the X grab, the window manager's shortcuts too");
  }
  if (!found.wayland) held.emplace_back("VT-switch and grab-break keys taken out of the keymap");
  held.emplace_back("the power keys through systemd-inhibit");
  if (schemas.installed == 0) {
    not_held.emplace_back(
        "GNOME's settings (none installed), this desktop's own settings left "
        "as they are");
  } else {
    held.emplace_back("GNOME's settings in " + std::to_string(schemas.installed) + " of " +
                      std::to_string(schemas.total) + " schemas" +
                      (kwin_runs ? " (for GNOME's programs; KWin does not read them)" : ""));
  }
  // A Wayland desktop other than KDE gets no word on corners or edges in either list.
  if (!found.wayland) {
    not_held.emplace_back(
        "hot corners (their pointer barriers still report to the window "
        "manager)");
  } else if (found.kind == Kind::kde) {
    held.emplace_back(
        "KWin's screen edges, which KWin leaves idle while Brixel's full-screen window is "
        "active");
  }
  line += "; held: " + joined(held);
  // The held list always has the power keys, but this one can be empty, as on Wayland with at
  // least one schema installed, and its label is then left out.
  if (!not_held.empty()) line += "; not held: " + joined(not_held);
  return line;
}

}  // namespace brixel::lock::desktop
