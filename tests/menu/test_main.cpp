// Runs the menu tests in a display of their own: an Xvfb started here, so the tests
// need no DISPLAY and never touch the user's screen.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>

#include "xvfb.h"

namespace {

class XvfbDisplay final : public testing::Environment {
 public:
  void SetUp() override {
    xvfb_ = std::make_unique<brixel::testing::Xvfb>("1024x768x24");
    ASSERT_TRUE(xvfb_->started()) << xvfb_->error();
    g_unsetenv("WAYLAND_DISPLAY");
    g_setenv("GDK_BACKEND", "x11", TRUE);
    // No screen reader watches this private display. GTK's accessibility bridge would
    // connect to the session's accessibility bus through libdbus, which keeps that
    // connection until exit, where LeakSanitizer reports it as a leak of libdbus.
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void TearDown() override { xvfb_.reset(); }

 private:
  std::unique_ptr<brixel::testing::Xvfb> xvfb_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // GoogleTest takes ownership of the environment.
  testing::AddGlobalTestEnvironment(std::make_unique<XvfbDisplay>().release());
  return RUN_ALL_TESTS();
}
