#include "shell/links.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "build_config.h"
#include "common/english_messages.h"
#include "common/log_line.h"
#include "shell/gobject.h"

namespace brixel::shell {
namespace {

constexpr const char* kOpener = "xdg-open";
constexpr const char* kSettingsApp = "gnome-control-center";

// A child runs on its own; all we owe it is collecting its exit status, so it does
// not linger as a zombie. The status itself is of no interest.
void reap_opener(GPid pid, gint /*status*/, gpointer /*unused*/) {
  g_spawn_close_pid(pid);
}

// A file descriptor closed when it goes out of scope.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Starts argv[0], found on the search path, without waiting for it; its standard
// output goes to our standard error. The error when it could not start.
std::optional<std::string> start_child(char** argv) {
  // The program keeps its standard output empty, and xdg-open prints its usage text
  // there (for "" or "-x"), so the child writes to our standard error instead. GLib
  // is handed a copy above the standard range: it may close the descriptor it is given.
  const OwnedFd errors(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  if (errors.get() < 0) return std::string("no file descriptor left");

  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                              G_SPAWN_CHILD_INHERITS_STDIN);
  constexpr int kInherit = -1;
  GPid pid = 0;
  GError* raw_error = nullptr;
  const EnglishMessages english;
  if (!g_spawn_async_with_pipes_and_fds(nullptr, argv, nullptr, flags, nullptr, nullptr, kInherit,
                                        errors.get(), kInherit, nullptr, nullptr, 0, &pid, nullptr,
                                        nullptr, nullptr, &raw_error)) {
    GErrorPtr error(raw_error);
    return std::string(error ? error->message : "unknown error");
  }
  g_child_watch_add(pid, reap_opener, nullptr);
  return std::nullopt;
}

}  // namespace

void open_url_internal(const std::string& address) {
  if (address.find('\0') != std::string::npos) return;
  // GLib does not write to argv, but its signature is not const-correct.
  char* argv[] = {const_cast<char*>(kOpener), const_cast<char*>(address.c_str()), nullptr};
  // A missing or unusable opener is not worth a word: the link simply does nothing.
  static_cast<void>(start_child(argv));
}

bool app_permissions_available() {
  const GCharPtr found(g_find_program_in_path(kSettingsApp));
  return found != nullptr;
}

bool open_app_permissions() {
  if (!app_permissions_available()) return false;
  char* argv[] = {const_cast<char*>(kSettingsApp), const_cast<char*>("applications"),
                  const_cast<char*>(config::kAppId), nullptr};
  if (const std::optional<std::string> error = start_child(argv)) {
    log_line(std::string("cannot start ") + kSettingsApp + ": " + *error);
    return false;
  }
  return true;
}

}  // namespace brixel::shell
