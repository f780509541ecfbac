/*
 * Runs an Xvfb child process. The constructor hands the child one end of a pipe, reads the display
 * number back from the other and only then sets display_ and DISPLAY, so a failed start leaves
 * display_ empty and error_ filled. stop() does nothing once the server is gone, so the destructor
 * may follow an explicit call.
 */
#include "xvfb.h"

#include <glib-unix.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace brixel::testing {
namespace {

// Reads the display number Xvfb writes once it accepts clients ("-displayfd").
std::string read_display_number(int fd) {
  // Each byte may take up to 20 seconds. A timeout, an error or end of file ends the loop with
  // whatever has arrived, possibly nothing.
  std::string number;
  char c = 0;
  pollfd ready{fd, POLLIN, 0};
  while (poll(&ready, 1, 20000) == 1 && read(fd, &c, 1) == 1 && c != '\n') number += c;
  return number;
}

}  // namespace

Xvfb::Xvfb(const std::string& geometry) {
  int fds[2];
  if (!g_unix_open_pipe(fds, FD_CLOEXEC, nullptr)) {
    error_ = "cannot open a pipe";
    return;
  }
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
  // The launcher now owns the write end, and the child sees it as descriptor 3, the number passed
  // to -displayfd.
  g_subprocess_launcher_take_fd(launcher, fds[1], 3);
  GError* raw_error = nullptr;
  server_.reset(g_subprocess_launcher_spawn(launcher, &raw_error, "Xvfb", "-displayfd", "3",
                                            "-screen", "0", geometry.c_str(), "-nolisten", "tcp",
                                            nullptr));
  // With our copy open, a server that died early would never show as end of file, and the read
  // below would wait out its timeout.
  g_object_unref(launcher);  // closes our copy of the write end
  if (!server_) {
    error_ = std::string("cannot start Xvfb: ") + (raw_error ? raw_error->message : "");
    g_clear_error(&raw_error);
    close(fds[0]);
    return;
  }
  const std::string number = read_display_number(fds[0]);
  close(fds[0]);
  if (number.empty()) {
    error_ = "Xvfb named no display";
    stop();
    return;
  }
  display_ = ":" + number;
  g_setenv("DISPLAY", display_.c_str(), TRUE);
}

Xvfb::~Xvfb() {
  stop();
}

void Xvfb::stop() {
  if (!server_) return;
  g_subprocess_send_signal(server_.get(), SIGTERM);
  g_subprocess_wait(server_.get(), nullptr, nullptr);
  server_.reset();
  display_.clear();
}

}  // namespace brixel::testing
