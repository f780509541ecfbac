#include "lock/record/watcher.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "common/log_line.h"
#include "lock/process/process.h"

namespace brixel::lock::watcher {
namespace {

namespace fs = std::filesystem;

struct Running {
  pid_t pid = 0;
  int socket = -1;  // ours; the watcher has the other end as its standard input
};

std::mutex WATCHER_MUTEX;
Running WATCHER;

// The `brixel` command: beside this program (the build tree, or the command
// itself), where the installed application finds it, else where it was built.
fs::path command_path() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  const fs::path dir = error ? fs::path() : self.parent_path();
  for (const fs::path& candidate :
       {dir / "brixel", (dir / BRIXEL_COMMAND_FROM_APP_DIR).lexically_normal()}) {
    if (!dir.empty() && fs::is_regular_file(candidate, error)) return candidate;
  }
  return BRIXEL_COMMAND_BUILT;
}

void end(Running running) {
  if (running.pid == 0) return;
  // The watcher may have been killed: a failed send is no matter then.
  [[maybe_unused]] const ssize_t sent = ::send(running.socket, &kLeave, 1, MSG_NOSIGNAL);
  ::close(running.socket);
  if (process::wait_within(running.pid, 2000)) return;
  ::kill(running.pid, SIGKILL);
  [[maybe_unused]] const bool reaped = process::wait_within(running.pid, 1000);
}

}  // namespace

void start() {
  stop();
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    log_line(std::string("crash watcher not started: ") + std::strerror(errno));
    return;
  }
  const std::variant<pid_t, std::string> started =
      process::start_with_input({command_path().string(), "--watch"}, ends[1]);
  ::close(ends[1]);
  if (const std::string* error = std::get_if<std::string>(&started)) {
    ::close(ends[0]);
    log_line("crash watcher not started: " + *error);
    return;
  }
  std::lock_guard<std::mutex> lock(WATCHER_MUTEX);
  WATCHER = Running{std::get<pid_t>(started), ends[0]};
}

void stop() {
  Running running;
  {
    std::lock_guard<std::mutex> lock(WATCHER_MUTEX);
    running = std::exchange(WATCHER, Running{});
  }
  end(running);
}

}  // namespace brixel::lock::watcher
