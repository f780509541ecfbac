#include "lock/process/spawn.h"

#include "common/glib_ptr.h"
#include "common/log_line.h"
#include "common/read_file.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

namespace brixel::lock::process {
namespace {

// posix_spawn wants a NULL-terminated array of mutable strings; it does not write
// to them.
std::vector<char*> to_argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

constexpr int kInherit = -1;

// Where a child's standard streams go: kInherit keeps ours, else the descriptor.
struct Streams {
  int in = kInherit;
  int out = kInherit;
  int err = kInherit;
};

Fd open_dev_null(int flags) {
  return Fd(::open("/dev/null", flags | O_CLOEXEC));
}

// Starts `args` on the search path with `streams` and nothing else open: every
// descriptor above the standard three is closed in the child, whatever its
// close-on-exec flag (libraries and whoever started us may leave some without).
// posix_spawn keeps the start cheap: no copy of this large process is made.
// `own_group`: the child leads a process group of its own, so that it can be ended
// with whatever it started.
std::variant<pid_t, std::string> spawn(const std::vector<std::string>& args, const Streams& streams,
                                       bool own_group = false) {
  std::vector<char*> argv = to_argv(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  const int sources[] = {streams.in, streams.out, streams.err};
  for (int i = 0; i < 3; ++i) {
    if (sources[i] != kInherit) posix_spawn_file_actions_adddup2(&actions, sources[i], targets[i]);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Signal handlers are reset by the exec; a blocked or ignored signal would not be.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    return "Failed to spawn child process \u201c" + args[0] + "\u201d (" +
           std::string(g_strerror(error)) + ")";
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Reads both pipes to their end, whichever the child fills first.
void drain(Fd& out, Fd& err, std::string& out_text) {
  char buffer[4096];
  while (out.get() >= 0 || err.get() >= 0) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        (i == 0 ? out : err).reset();
      } else if (i == 0) {
        out_text.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
}

using Clock = std::chrono::steady_clock;

std::optional<int> reap_now(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) return status;
  return std::nullopt;
}

// Reads what is ready on the open pipes; a pipe at its end is closed.
void read_ready(const pollfd (&fds)[3], Fd& out, Fd& err, std::string* out_text) {
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      (i == 0 ? out : err).reset();
    } else if (i == 0 && out_text != nullptr) {
      out_text->append(buffer, static_cast<std::size_t>(n));
    }
  }
}

// Reaps `pid` once it has ended and its pipes (those open) have closed, reading
// them meanwhile; past `deadline` the child's whole process group is killed and
// the outcome says so. A child reaped in time whose pipes a grandchild still holds
// is not waited for beyond the deadline either.
Outcome wait_bounded(pid_t pid, Fd& out, Fd& err, std::string* out_text, Clock::time_point deadline,
                     std::chrono::milliseconds limit) {
  // Wakes the poll when the child ends; without pidfds (old kernels) it is polled.
  const Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::optional<int> status;
  for (;;) {
    if (!status) status = reap_now(pid);
    if (status && out.get() < 0 && err.get() < 0) return Outcome{status, {}};
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
    if (!status && pidfd.get() < 0) wait = std::min(wait, std::chrono::milliseconds(20));
    pollfd fds[3] = {
        {out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {status ? -1 : pidfd.get(), POLLIN, 0}};
    if (::poll(fds, 3, static_cast<int>(wait.count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    read_ready(fds, out, err, out_text);
  }
  out.reset();
  err.reset();
  // The group lives on while the unreaped leader does, or while a child it left
  // holds the pipes: no other process can have its id then.
  ::kill(-pid, SIGKILL);
  if (status) return Outcome{status, {}};  // ended in time; only what it left held on
  ::kill(pid, SIGKILL);                    // in case it left its group
  Outcome outcome{wait_for(pid), "killed after " + std::to_string(limit.count()) + " ms"};
  outcome.timed_out = true;
  return outcome;
}

Outcome run_sync(const std::vector<std::string>& args, Streams streams, std::string* out,
                 std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  Fd out_read, out_write, err_read, err_write;
  if (out != nullptr) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Outcome{std::nullopt, g_strerror(errno)};
    out_read.reset(out_pipe[0]);
    out_write.reset(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Outcome{std::nullopt, g_strerror(errno)};
    err_read.reset(err_pipe[0]);
    err_write.reset(err_pipe[1]);
    streams.out = out_write.get();
    streams.err = err_write.get();
  }
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  const std::variant<pid_t, std::string> started = spawn(args, streams, limit.has_value());
  if (const auto* error = std::get_if<std::string>(&started)) return Outcome{std::nullopt, *error};
  out_write.reset();  // the child holds the writing ends now
  err_write.reset();
  const pid_t pid = std::get<pid_t>(started);
  if (limit) return wait_bounded(pid, out_read, err_read, out, deadline, *limit);
  if (out != nullptr) drain(out_read, err_read, *out);
  return Outcome{wait_for(pid), {}};
}

// --- Background children, reaped on the main context ---------------------------

struct Watched {
  int pidfd = -1;    // -1 when the kernel has no pidfd_open
  guint source = 0;  // the main-context watch on pidfd
};

// Background children not reaped yet, by pid. Started on the settings thread and
// reaped on the main context: a child is reaped, and forgotten, only under the lock,
// so whoever holds it may signal a child it still finds here.
std::mutex WATCHED_CHILDREN_MUTEX;
std::map<pid_t, Watched> WATCHED_CHILDREN;

// Under WATCHED_CHILDREN_MUTEX.
void forget_child_locked(pid_t pid) {
  auto it = WATCHED_CHILDREN.find(pid);
  if (it == WATCHED_CHILDREN.end()) return;
  if (it->second.pidfd >= 0) close(it->second.pidfd);
  WATCHED_CHILDREN.erase(it);
}

// True when the child has been reaped now (or was never ours to reap).
bool try_reap(pid_t pid) {
  int status = 0;
  const pid_t r = waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

gboolean on_child_exit(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
  const pid_t pid = GPOINTER_TO_INT(data);
  std::lock_guard<std::mutex> lock(WATCHED_CHILDREN_MUTEX);
  if (!try_reap(pid)) return G_SOURCE_CONTINUE;
  forget_child_locked(pid);  // closes the pidfd; the source ends with this return
  return G_SOURCE_REMOVE;
}

// Any thread: the watch goes to the default main context. Known before its watch
// can fire, so the watch always finds it.
void watch_child(pid_t pid) {
  std::lock_guard<std::mutex> lock(WATCHED_CHILDREN_MUTEX);
  Watched& watched = WATCHED_CHILDREN[pid];
  watched.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // close-on-exec
  if (watched.pidfd >= 0) {
    watched.source = g_unix_fd_add(watched.pidfd, G_IO_IN, on_child_exit, GINT_TO_POINTER(pid));
  }
}

}  // namespace

std::variant<pid_t, std::string> start_with_input(const std::vector<std::string>& argv, int input) {
  const Fd null_out = open_dev_null(O_WRONLY);
  if (null_out.get() < 0) return std::string(g_strerror(errno));
  return spawn(argv, Streams{input, null_out.get(), kInherit});
}

bool wait_within(pid_t pid, int ms) {
  // Finely at first: a child told to leave is usually gone within a millisecond.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (auto pause = std::chrono::microseconds(200);;
       pause = std::min(pause * 2, std::chrono::microseconds(10000))) {
    if (try_reap(pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
}

bool Outcome::success() const {
  return !timed_out && wait_status && WIFEXITED(*wait_status) && WEXITSTATUS(*wait_status) == 0;
}

std::string Outcome::describe() const {
  if (!wait_status) return "Err(" + error + ")";
  if (timed_out) return error;
  if (WIFEXITED(*wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(*wait_status));
  if (WIFSIGNALED(*wait_status)) return "signal: " + std::to_string(WTERMSIG(*wait_status));
  return "wait status: " + std::to_string(*wait_status);
}

Outcome run(const std::vector<std::string>& argv) {
  return run_sync(argv, Streams{}, nullptr);
}

Outcome run_within(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  return run_sync(argv, Streams{}, nullptr, limit);
}

Outcome run_discarding_output(const std::vector<std::string>& argv) {
  const Fd null_out = open_dev_null(O_WRONLY);
  if (null_out.get() < 0) return Outcome{std::nullopt, g_strerror(errno)};
  return run_sync(argv, Streams{kInherit, null_out.get(), null_out.get()}, nullptr);
}

std::optional<std::string> read_output(const std::vector<std::string>& argv,
                                       std::optional<std::chrono::milliseconds> limit) {
  const Fd null_in = open_dev_null(O_RDONLY);
  if (null_in.get() < 0) return std::nullopt;
  std::string out;
  const Outcome outcome = run_sync(argv, Streams{null_in.get(), kInherit, kInherit}, &out, limit);
  if (!outcome.success()) return std::nullopt;
  return out;
}

std::variant<pid_t, std::string> start_background(const std::vector<std::string>& args) {
  const Fd null_in = open_dev_null(O_RDONLY);
  const Fd null_out = open_dev_null(O_WRONLY);
  if (null_in.get() < 0 || null_out.get() < 0) return std::string(g_strerror(errno));
  const std::variant<pid_t, std::string> started =
      spawn(args, Streams{null_in.get(), null_out.get(), null_out.get()});
  if (const auto* pid = std::get_if<pid_t>(&started)) watch_child(*pid);
  return started;
}

void terminate(pid_t pid) {
  const Outcome ended = run({"kill", std::to_string(pid)});
  if (!ended.wait_status) ::kill(pid, SIGTERM);
}

bool is_unreaped_child(pid_t pid) {
  std::lock_guard<std::mutex> lock(WATCHED_CHILDREN_MUTEX);
  return WATCHED_CHILDREN.contains(pid);
}

bool terminate_unreaped_child(pid_t pid) {
  std::lock_guard<std::mutex> lock(WATCHED_CHILDREN_MUTEX);
  if (!WATCHED_CHILDREN.contains(pid)) return false;
  terminate(pid);  // not reaped meanwhile: the main context waits for this lock
  return true;
}

std::size_t unreaped_child_count() {
  std::lock_guard<std::mutex> lock(WATCHED_CHILDREN_MUTEX);
  return WATCHED_CHILDREN.size();
}

void collect_unwatched(pid_t pid) {
  bool watched_by_main_context = false;
  {
    std::lock_guard<std::mutex> lock(WATCHED_CHILDREN_MUTEX);
    auto it = WATCHED_CHILDREN.find(pid);
    if (it == WATCHED_CHILDREN.end()) return;
    watched_by_main_context = it->second.source != 0;
  }
  if (watched_by_main_context) return;
  // No pidfd: give a signalled child a moment to end, then reap it here.
  for (int i = 0; i < 100; ++i) {
    std::unique_lock<std::mutex> lock(WATCHED_CHILDREN_MUTEX);
    if (try_reap(pid)) {
      forget_child_locked(pid);
      return;
    }
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace brixel::lock::process
