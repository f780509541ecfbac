#pragma once
// Start-up and the run loop. Main thread.
#include <functional>
#include <string>

#include "events/app_handle.h"
#include "shell/bridge.h"
#include "shell/window.h"

namespace brixel::shell {

using events::AppHandle;

struct RunOptions {
  // Where the catalogues are; empty: where the installed program keeps them.
  std::string locale_dir;
  // Called once after the setup hook; lets a test host reach into the running app.
  std::function<void(MainWindow&, Bridge&, const AppHandle&)> on_ready;
};

// The one Brixel of this session. Reads the command line (--version, --restore,
// --help); a second start hands over to the running one, which shows its window.
// Otherwise builds the main window and its page, runs the setup hook once and then
// the main loop until the window closes or a termination signal arrives. A lock
// still in force then is ended first. Returns the exit status; after a signal the
// process ends by that signal instead.
int run(int argc, char** argv, RunOptions options = {});

}  // namespace brixel::shell
