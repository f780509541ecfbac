#pragma once
// A GoogleTest environment that gives a test program GTK on an Xvfb of its own, so
// the tests need no DISPLAY and never touch the user's screen. Header only: the
// support library itself links no GTK. Main thread only, like GTK.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>

#include "xvfb.h"

namespace brixel::testing {

class GtkOnXvfb final : public ::testing::Environment {
 public:
  void SetUp() override {
    xvfb_ = std::make_unique<Xvfb>("1024x768x24");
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
  std::unique_ptr<Xvfb> xvfb_;
};

// Registers the environment; GoogleTest takes ownership of it.
inline void add_gtk_on_xvfb() {
  ::testing::AddGlobalTestEnvironment(std::make_unique<GtkOnXvfb>().release());
}

}  // namespace brixel::testing
