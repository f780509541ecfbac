#pragma once
// Start-up and the run loop. Main thread.
#include <functional>
#include <string>

#include "shell/app_handle.h"
#include "shell/bridge.h"
#include "shell/window.h"

namespace brixel::shell {

struct RunOptions {
  // Where the catalogues are; empty: where the installed program keeps them.
  std::string locale_dir;
  // Called once after the setup hook; lets a test host reach into the running app.
  std::function<void(MainWindow&, Bridge&, const AppHandle&)> on_ready;
};

// Builds the main window and its page, runs the setup hook once and then the GTK
// main loop until the last window closes. Never returns.
[[noreturn]] void run(RunOptions options = {});

}  // namespace brixel::shell
