#pragma once
// Opening addresses in the desktop's default handler, and GNOME Settings at the
// program's own permissions. Main thread (the reaping of the child is dispatched by
// the default main context, which GTK's loop runs).
#include <string>

namespace brixel::shell {

// Starts "xdg-open", found on the search path, with the address as its one argument
// (no shell; no check of the address; an empty one is passed as an empty argument)
// and returns without waiting. The opener inherits standard input, standard error and
// the environment; its standard output goes to our standard error, since the program
// writes nothing on standard output. It is reaped when it ends. Failures are silent.
//
// An address holding a NUL character cannot travel as one argument unchanged, so it
// is not opened at all rather than opened cut short.
void open_url_internal(const std::string& address);

// True when "gnome-control-center" is on the search path, so the settings below can
// be opened.
[[nodiscard]] bool app_permissions_available();

// Starts "gnome-control-center applications <app id>" as the opener above is
// started: GNOME Settings at this program's application permissions. True when it
// started; a failure to start writes a line.
[[nodiscard]] bool open_app_permissions();

}  // namespace brixel::shell
