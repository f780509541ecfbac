// Runs the menu tests in a display of their own: an Xvfb started here, so the tests
// need no DISPLAY and never touch the user's screen.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "shell/gobject.h"

namespace {

using brixel::shell::adopt;
using brixel::shell::GObjectPtr;

// Reads the display number Xvfb writes once it accepts clients ("-displayfd").
std::string read_display_number(int fd) {
  std::string number;
  char c = 0;
  pollfd ready{fd, POLLIN, 0};
  while (poll(&ready, 1, 20000) == 1 && read(fd, &c, 1) == 1 && c != '\n') number += c;
  return number;
}

class XvfbDisplay final : public testing::Environment {
 public:
  void SetUp() override {
    int fds[2];
    ASSERT_TRUE(g_unix_open_pipe(fds, FD_CLOEXEC, nullptr));
    auto launcher = adopt(g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
        G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE)));
    g_subprocess_launcher_take_fd(launcher.get(), fds[1], 3);
    xvfb_ = adopt(g_subprocess_launcher_spawn(launcher.get(), nullptr, "Xvfb", "-displayfd", "3",
                                              "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                                              nullptr));
    launcher.reset();  // closes our copy of the write end
    ASSERT_TRUE(xvfb_) << "cannot start Xvfb";
    const std::string number = read_display_number(fds[0]);
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb named no display";
    g_setenv("DISPLAY", (":" + number).c_str(), TRUE);
    g_unsetenv("WAYLAND_DISPLAY");
    g_setenv("GDK_BACKEND", "x11", TRUE);
    // No screen reader watches this private display. GTK's accessibility bridge would
    // connect to the session's accessibility bus through libdbus, which keeps that
    // connection until exit, where LeakSanitizer reports it as a leak of libdbus.
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void TearDown() override {
    if (!xvfb_) return;
    g_subprocess_send_signal(xvfb_.get(), SIGTERM);
    g_subprocess_wait(xvfb_.get(), nullptr, nullptr);
  }

 private:
  GObjectPtr<GSubprocess> xvfb_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // GoogleTest takes ownership of the environment.
  testing::AddGlobalTestEnvironment(std::make_unique<XvfbDisplay>().release());
  return RUN_ALL_TESTS();
}
