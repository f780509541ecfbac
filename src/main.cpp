// The `brixel` command. It loads no GTK and no WebKit, so `brixel --restore`, which
// runs at every login, costs a few milliseconds: it gives back what a Brixel that
// died while locked left suspended, if anything, and exits. Every other start
// becomes the application itself, in this same process.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/startup_trace.h"
#include "lock/record/recovery_file.h"
#include "lock/session/self_heal.h"
#include "lock/session/watcher_run.h"

namespace {

namespace fs = std::filesystem;

// Beside this program (the build tree), else where it is installed.
fs::path application_path() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  const fs::path dir = error ? fs::path() : self.parent_path();
  const fs::path beside = dir / "brixel-app";
  if (fs::exists(beside, error)) return beside;
  return (dir / BRIXEL_APP_FROM_BINDIR).lexically_normal();
}

}  // namespace

int main(int argc, char** argv) {
  brixel::trace::mark("exec");
  if (argc == 2 && std::strcmp(argv[1], "--restore") == 0) {
    // Non-zero when values are still to give back: the next run tries again.
    return brixel::lock::self_heal::heal_if_dirty() ? 0 : 1;
  }
  // Started by a lock, never by hand: see lock/record/watcher.h.
  if (argc == 2 && std::strcmp(argv[1], "--watch") == 0) return brixel::lock::watcher::run();
  const fs::path app = application_path();
  ::execv(app.c_str(), argv);
  std::fprintf(stderr, "[Brixel] cannot start %s: %s\n", app.c_str(), std::strerror(errno));
  return 127;
}
