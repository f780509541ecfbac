#pragma once
// KDE Plasma's own escape routes, held while locked through KDE's D-Bus interfaces:
// kglobalaccel's block of every global shortcut, and, on KWin's Wayland session, a
// KWin script that gives the activation straight back to Brixel's windows whenever
// another window takes it (KWin activates every new Wayland window whatever its
// focus-stealing prevention says). Both outlive the process that set them, so each
// is named in the recovery record before it is set and given back by every heal.
// Any thread; every D-Bus call is bounded by kCallTimeout.
#include <chrono>
#include <string>
#include <vector>

namespace brixel::lock::kde {

inline constexpr std::chrono::milliseconds kCallTimeout{8000};

// The names the record holds, one a hold.
inline constexpr const char* kShortcutsBlocked = "global_shortcuts_blocked";
inline constexpr const char* kFocusScript = "kwin_focus_script";

// Before a lock's suspension: the holds a record still names (its heal could not give
// them back) are kept in memory, so the lock's own record keeps owing them.
void carry_over(const std::vector<std::string>& owed);

// Sets the holds a KDE session on `wayland` or X11 takes, after naming them in the
// recovery record (the holds in memory, rewritten by `recovery_file`), beside those
// carried over. A hold that could not be set is undone and taken out again; a line
// names what was set and what failed.
void hold(bool wayland);

// Gives back the holds the running lock set (clearing them from memory); the names
// of those that did not come back.
std::vector<std::string> give_back_held();

// Gives back the holds a record names (unknown names are ignored); the names of
// those that did not come back.
std::vector<std::string> give_back(const std::vector<std::string>& names);

// True while the running lock's KWin script gives the activation back to Brixel's
// windows: then no button press is needed for the focus to come back.
bool focus_script_held();

// The names a record may hold.
bool known(const std::string& name);

// The KWin script the lock loads, keeping the activation on the windows of `pid`.
std::string focus_script(long pid);

}  // namespace brixel::lock::kde
