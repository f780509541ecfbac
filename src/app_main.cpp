// The application: the window, its page and the lock. Started by the `brixel`
// command (src/main.cpp), in the same process.
#include "common/startup_trace.h"
#include "shell/app.h"
#include "shell/environment.h"

int main(int argc, char** argv) {
  brixel::trace::mark("app_main");
  brixel::shell::prepare_environment();
  return brixel::shell::run(argc, argv);
}
