#include "lock/process.h"

#include "common/english_messages.h"
#include "common/glib_ptr.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace brixel::lock::process {
namespace {

// GLib wants a NULL-terminated array of mutable strings; it does not write to them.
std::vector<gchar*> to_argv(const std::vector<std::string>& args) {
  std::vector<gchar*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<gchar*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Flags every spawn shares. LEAVE_DESCRIPTORS_OPEN keeps GLib off its
// close-every-descriptor loop, which would force a fork instead of posix_spawn.
constexpr GSpawnFlags kCommonFlags =
    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_LEAVE_DESCRIPTORS_OPEN);

Outcome run_sync(const std::vector<std::string>& args, GSpawnFlags extra, std::string* out) {
  std::vector<gchar*> argv = to_argv(args);
  gchar* captured_out = nullptr;
  gchar* captured_err = nullptr;
  gint wait_status = 0;
  GError* raw_error = nullptr;
  const bool capture = out != nullptr;
  const EnglishMessages english;  // a failure's message goes into a report line
  const gboolean started =
      g_spawn_sync(nullptr, argv.data(), nullptr, static_cast<GSpawnFlags>(kCommonFlags | extra),
                   nullptr, nullptr, capture ? &captured_out : nullptr,
                   capture ? &captured_err : nullptr, &wait_status, &raw_error);
  GCharPtr out_owner(captured_out);
  GCharPtr err_owner(captured_err);
  GErrorPtr error(raw_error);
  if (!started) return Outcome{std::nullopt, error ? error->message : "spawn failed"};
  if (capture && captured_out != nullptr) *out = captured_out;
  return Outcome{wait_status, {}};
}

// --- Background children, reaped on the main context ---------------------------

struct Watched {
  int pidfd = -1;    // -1 when the kernel has no pidfd_open
  guint source = 0;  // the main-context watch on pidfd
};

// Background children not reaped yet, by pid. Only the main thread touches them;
// the lock keeps that honest.
std::mutex WATCHED_CHILDREN_MUTEX;
std::map<pid_t, Watched> WATCHED_CHILDREN;

void forget_child(pid_t pid) {
  std::lock_guard<std::mutex> lock(WATCHED_CHILDREN_MUTEX);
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
  if (!try_reap(pid)) return G_SOURCE_CONTINUE;
  forget_child(pid);  // closes the pidfd; the source ends with this return
  return G_SOURCE_REMOVE;
}

void watch_child(pid_t pid) {
  Watched watched;
  watched.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // close-on-exec
  if (watched.pidfd >= 0) {
    watched.source = g_unix_fd_add(watched.pidfd, G_IO_IN, on_child_exit, GINT_TO_POINTER(pid));
  }
  std::lock_guard<std::mutex> lock(WATCHED_CHILDREN_MUTEX);
  WATCHED_CHILDREN[pid] = watched;
}

// --- /proc ----------------------------------------------------------------------

std::string proc_path(pid_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

std::optional<std::string> read_whole(const std::string& path) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return std::nullopt;
  std::string text(contents, length);
  g_free(contents);
  return text;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::optional<std::string> executable_name(pid_t pid) {
  GCharPtr target(g_file_read_link(proc_path(pid, "exe").c_str(), nullptr));
  if (!target) return std::nullopt;
  std::string path = target.get();
  // A replaced or removed binary still runs; the kernel marks its old path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  GCharPtr base(g_path_get_basename(path.c_str()));
  return std::string(base.get());
}

}  // namespace

bool Outcome::success() const {
  return wait_status && WIFEXITED(*wait_status) && WEXITSTATUS(*wait_status) == 0;
}

std::string Outcome::describe() const {
  if (!wait_status) return "Err(" + error + ")";
  if (WIFEXITED(*wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(*wait_status));
  if (WIFSIGNALED(*wait_status)) return "signal: " + std::to_string(WTERMSIG(*wait_status));
  return "wait status: " + std::to_string(*wait_status);
}

Outcome run(const std::vector<std::string>& argv) {
  return run_sync(argv, G_SPAWN_CHILD_INHERITS_STDIN, nullptr);
}

Outcome run_discarding_output(const std::vector<std::string>& argv) {
  return run_sync(argv,
                  static_cast<GSpawnFlags>(G_SPAWN_CHILD_INHERITS_STDIN |
                                           G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                  nullptr);
}

std::optional<std::string> read_output(const std::vector<std::string>& argv) {
  std::string out;
  // Without CHILD_INHERITS_STDIN, GLib gives the child /dev/null as its input.
  const Outcome outcome = run_sync(argv, static_cast<GSpawnFlags>(0), &out);
  if (!outcome.success()) return std::nullopt;
  return out;
}

std::variant<pid_t, std::string> start_background(const std::vector<std::string>& args) {
  std::vector<gchar*> argv = to_argv(args);
  GPid pid = 0;
  GError* raw_error = nullptr;
  // DO_NOT_REAP_CHILD also spares the intermediate child GLib would fork otherwise.
  const auto flags =
      static_cast<GSpawnFlags>(kCommonFlags | G_SPAWN_DO_NOT_REAP_CHILD |
                               G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  const EnglishMessages english;  // a failure's message goes into a report line
  if (!g_spawn_async(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, &pid, &raw_error)) {
    GErrorPtr error(raw_error);
    return std::string(error ? error->message : "spawn failed");
  }
  watch_child(pid);
  return pid;
}

bool is_unreaped_child(pid_t pid) {
  std::lock_guard<std::mutex> lock(WATCHED_CHILDREN_MUTEX);
  return WATCHED_CHILDREN.contains(pid);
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
    if (try_reap(pid)) {
      forget_child(pid);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool owned_by_this_user(pid_t pid) {
  const std::optional<std::string> status = read_whole(proc_path(pid, "status"));
  if (!status) return false;
  std::istringstream lines(*status);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    long real_uid = -1;
    fields >> real_uid;
    return fields && real_uid == static_cast<long>(getuid());
  }
  return false;
}

bool runs_brixel_executable(pid_t pid) {
  if (same_file(proc_path(pid, "exe"), "/proc/self/exe")) return true;
  const std::optional<std::string> name = executable_name(pid);
  return name && name->starts_with("brixel");
}

std::vector<std::string> command_line(pid_t pid) {
  std::vector<std::string> args;
  const std::optional<std::string> raw = read_whole(proc_path(pid, "cmdline"));
  if (!raw) return args;
  std::size_t start = 0;
  while (start < raw->size()) {
    std::size_t end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    args.emplace_back(raw->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace brixel::lock::process
