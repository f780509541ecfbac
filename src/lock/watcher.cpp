#include "lock/watcher.h"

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
#include <thread>
#include <utility>
#include <variant>

#include "common/log_line.h"
#include "lock/process.h"
#include "lock/recovery_file.h"

namespace brixel::lock::watcher {
namespace {

namespace fs = std::filesystem;

constexpr char kLeave = 'q';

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

// Blocks until the locking process says goodbye (true) or its end closes (false).
bool told_to_leave() {
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1 && c == kLeave) return true;
    if (n <= 0) return false;
  }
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

int run() {
  ::signal(SIGPIPE, SIG_IGN);  // the locking process's stderr may be gone with it
  if (told_to_leave()) return 0;
  // Its end closed. A writer that still runs (it closed the socket some other way)
  // keeps its lock: wait until it is gone, or its unlock removes the file.
  for (;;) {
    const std::optional<recovery_file::State> state = recovery_file::read();
    // Gone (the unlock removed it), or unreadable: the heal sets that aside and owes it.
    if (!state) return recovery_file::heal_if_dirty() ? 0 : 1;
    if (!recovery_file::writer_running(state->pid)) return recovery_file::heal_if_dirty() ? 0 : 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace brixel::lock::watcher
