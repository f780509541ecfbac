#include "lock/session/watcher_run.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "lock/record/recovery_file.h"
#include "lock/record/watcher.h"
#include "lock/session/self_heal.h"

namespace brixel::lock::watcher {
namespace {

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

int run() {
  ::signal(SIGPIPE, SIG_IGN);  // the locking process's stderr may be gone with it
  if (told_to_leave()) return 0;
  // Its end closed. A writer that still runs (it closed the socket some other way)
  // keeps its lock: wait until it is gone, or its unlock removes the file.
  for (;;) {
    const std::optional<recovery_file::State> state = recovery_file::read();
    // Gone (the unlock removed it), or unreadable: the heal sets that aside and owes it.
    if (!state) return self_heal::heal_if_dirty() ? 0 : 1;
    if (!self_heal::writer_running(state->pid)) return self_heal::heal_if_dirty() ? 0 : 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace brixel::lock::watcher
