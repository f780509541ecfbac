// The lock session with its real grab thread against a real X server (Xvfb, started
// per test), with the desktop-settings and recovery-file steps recorded instead of
// run, so their order around the grab can be checked.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lock/grab.h"
#include "lock/session.h"
#include "recorded_steps.h"
#include "xvfb.h"

namespace brixel::lock {
namespace {

using namespace std::chrono_literals;
using testing::step_calls;
using testing::StepCall;
using testing::thread_count;

std::vector<std::string> names(const std::vector<StepCall>& calls) {
  std::vector<std::string> out;
  for (const StepCall& c : calls) out.push_back(c.name);
  return out;
}

std::vector<std::string> brixel_lines(const std::string& captured) {
  std::vector<std::string> lines;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[Brixel] ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

template <typename Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Another client that grabs master devices, as a second locker would.
class OtherGrabber {
 public:
  OtherGrabber() : c_(xcb_connect(nullptr, nullptr)) {}
  ~OtherGrabber() { xcb_disconnect(c_); }

  // Gives back what `grab` took, and waits until the server has done it.
  void release(const std::vector<int>& ids) {
    for (const int id : ids) xcb_input_xi_ungrab_device(c_, XCB_CURRENT_TIME, id);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

  // Grabs every master device of the given types; returns their ids.
  std::vector<int> grab(std::vector<int> types) {
    std::vector<int> ids;
    free(xcb_input_xi_query_version_reply(c_, xcb_input_xi_query_version(c_, 2, 2), nullptr));
    auto* reply = xcb_input_xi_query_device_reply(
        c_, xcb_input_xi_query_device(c_, XCB_INPUT_DEVICE_ALL_MASTER), nullptr);
    if (!reply) return ids;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    const std::uint32_t mask = 0x7C;
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply); it.rem > 0;
         xcb_input_xi_device_info_next(&it)) {
      if (std::find(types.begin(), types.end(), it.data->type) == types.end()) continue;
      auto* grabbed = xcb_input_xi_grab_device_reply(
          c_,
          xcb_input_xi_grab_device(c_, root, XCB_CURRENT_TIME, XCB_NONE, it.data->deviceid,
                                   XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_MODE_22_ASYNC, 0, 1,
                                   &mask),
          nullptr);
      if (grabbed && grabbed->status == XCB_GRAB_STATUS_SUCCESS) ids.push_back(it.data->deviceid);
      free(grabbed);
    }
    free(reply);
    return ids;
  }

 private:
  xcb_connection_t* c_;
};

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("XDG_SESSION_TYPE");
    unsetenv("WAYLAND_DISPLAY");
    testing::forget_step_calls();
  }
  void TearDown() override { unlock_input(testing::recorded_steps()); }
};

TEST_F(Session, NoXServerRefusesAndLeavesNothingBehind) {
  setenv("DISPLAY", ":65000", 1);  // nothing listens there
  const std::size_t threads = thread_count();
  for (int attempt = 0; attempt < 2; ++attempt) {  // the second proves no session stayed open
    SCOPED_TRACE(attempt);
    testing::forget_step_calls();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(lock_input(testing::recorded_steps()), "no_permission");
    const auto lines = brixel_lines(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[Brixel] X11 connect failed: ", 0), 0u) << lines[0];

    const auto calls = step_calls();
    EXPECT_EQ(names(calls), (std::vector<std::string>{"suspend", "restore", "clear"}));
    // The suspension is undone only once the grab thread has ended.
    EXPECT_EQ(calls.at(1).threads, threads);
    EXPECT_FALSE(LOCKED.load());
    EXPECT_EQ(thread_count(), threads);
  }
  testing::forget_step_calls();
  unlock_input(testing::recorded_steps());  // no session: nothing to undo
  EXPECT_TRUE(step_calls().empty());
}

TEST_F(Session, GrabWithoutAnyDisplayReportsFailureAtOnce) {
  unsetenv("DISPLAY");
  auto report = make_channel<bool>(1);
  auto stop = make_channel<Stop>();
  ::testing::internal::CaptureStderr();
  run_grab(std::move(stop.receiver), std::move(report.sender));
  const auto lines = brixel_lines(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(report.receiver.receive(), false);
  EXPECT_EQ(report.receiver.receive(), std::nullopt);  // exactly one report
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[Brixel] X11 connect failed: ", 0), 0u) << lines[0];
  EXPECT_FALSE(LOCKED.load());
}

TEST_F(Session, WaylandNoticeFollowsTheSessionType) {
  const std::string notice =
      "[Brixel] Wayland session detected \u2014 attempting X11 grab via XWayland. Native Wayland "
      "clients will not be intercepted; this path is exploratory.";
  struct Case {
    const char* session_type;
    const char* wayland_display;
    bool notice;
  } cases[] = {
      {"wayland", nullptr, true},   {"Wayland", nullptr, false},  {"x11", nullptr, false},
      {nullptr, "", true},          {nullptr, "wayland-0", true}, {"x11", "wayland-0", true},
      {nullptr, "\xff\xfe", false}, {nullptr, nullptr, false},
  };
  setenv("DISPLAY", ":65000", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.session_type ? c.session_type : "(unset)") + " / " +
                 (c.wayland_display ? c.wayland_display : "(unset)"));
    c.session_type ? setenv("XDG_SESSION_TYPE", c.session_type, 1) : unsetenv("XDG_SESSION_TYPE");
    c.wayland_display ? setenv("WAYLAND_DISPLAY", c.wayland_display, 1)
                      : unsetenv("WAYLAND_DISPLAY");
    ::testing::internal::CaptureStderr();
    lock_input(testing::recorded_steps());
    const auto lines = brixel_lines(::testing::internal::GetCapturedStderr());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front() == notice, c.notice);
    EXPECT_EQ(lines.back().rfind("[Brixel] X11 connect failed: ", 0), 0u);  // then as on X11
  }
}

TEST_F(Session, LockGrabsRecordsAndUnlockRestoresAfterTheGrabEnded) {
  brixel::testing::Xvfb x;
  ASSERT_TRUE(x.started()) << x.error();
  const std::size_t threads = thread_count();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(lock_input(testing::recorded_steps()), "ok");
  auto lines = brixel_lines(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[Brixel] XIGrabDevice OK id=2 (MASTER_POINTER)",
                       "[Brixel] XIGrabDevice OK id=3 (MASTER_KEYBOARD)",
                       "[Brixel] X11 input grab active (xi2 master devices=[2, 3])"}));
  auto calls = step_calls();
  ASSERT_EQ(names(calls), (std::vector<std::string>{"suspend", "write_from_memory"}));
  EXPECT_FALSE(calls[0].locked);
  EXPECT_TRUE(calls[1].locked);  // recorded only once the grab holds
  EXPECT_EQ(calls[1].threads, threads + 1);
  EXPECT_TRUE(LOCKED.load());

  // A second lock while the session is open does nothing at all.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(lock_input(testing::recorded_steps()), "ok");
  EXPECT_TRUE(brixel_lines(::testing::internal::GetCapturedStderr()).empty());
  EXPECT_EQ(step_calls().size(), 2u);
  EXPECT_EQ(thread_count(), threads + 1);

  // The grab loop keeps running after the report (it found LOCKED raised).
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(LOCKED.load());
  EXPECT_EQ(OtherGrabber().grab(
                {XCB_INPUT_DEVICE_TYPE_MASTER_POINTER, XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD}),
            std::vector<int>{});

  testing::forget_step_calls();
  unlock_input(testing::recorded_steps());
  calls = step_calls();
  ASSERT_EQ(names(calls), (std::vector<std::string>{"restore", "clear"}));
  EXPECT_EQ(calls[0].threads, threads);  // joined before anything is restored
  EXPECT_FALSE(calls[0].locked);
  // The ungrabs were sent before the thread ended; the server may take a moment to
  // read them from the closed connection.
  EXPECT_TRUE(wait_until([] {
    return OtherGrabber().grab({XCB_INPUT_DEVICE_TYPE_MASTER_POINTER,
                                XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD}) == std::vector<int>{2, 3};
  }));

  testing::forget_step_calls();
  unlock_input(testing::recorded_steps());
  EXPECT_TRUE(step_calls().empty());
}

TEST_F(Session, DevicesHeldElsewhereRefuseTheLockAndUndoTheSuspension) {
  brixel::testing::Xvfb x;
  ASSERT_TRUE(x.started()) << x.error();
  OtherGrabber other;
  ASSERT_EQ(
      other.grab({XCB_INPUT_DEVICE_TYPE_MASTER_POINTER, XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD}),
      (std::vector<int>{2, 3}));
  const std::size_t threads = thread_count();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(lock_input(testing::recorded_steps()), "no_permission");
  EXPECT_EQ(brixel_lines(::testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{
                "[Brixel] XIGrabDevice id=2 status: ALREADY_GRABBED",
                "[Brixel] XIGrabDevice id=3 status: ALREADY_GRABBED",
                "[Brixel] XI2 grab failed; aborting lock",
                "[Brixel] XI2 grab could not take id=2 (MASTER_POINTER), id=3 (MASTER_KEYBOARD)"}));
  const auto calls = step_calls();
  ASSERT_EQ(names(calls), (std::vector<std::string>{"suspend", "restore", "clear"}));
  EXPECT_EQ(calls[1].threads, threads);
  EXPECT_FALSE(LOCKED.load());
}

// Half a lock is no lock: with one master device held elsewhere for good, the
// other is given back and the lock refused, after one line per kind of outcome.
TEST_F(Session, AHalfGrabIsRefusedAndGivesBackWhatItTook) {
  brixel::testing::Xvfb x;
  ASSERT_TRUE(x.started()) << x.error();
  struct Case {
    int held_elsewhere;
    std::vector<std::string> lines;
    int given_back;
  } cases[] = {
      {XCB_INPUT_DEVICE_TYPE_MASTER_POINTER,
       {"[Brixel] XIGrabDevice id=2 status: ALREADY_GRABBED",
        "[Brixel] XIGrabDevice OK id=3 (MASTER_KEYBOARD)",
        "[Brixel] XI2 grab failed; aborting lock",
        "[Brixel] XI2 grab could not take id=2 (MASTER_POINTER)"},
       XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD},
      {XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD,
       {"[Brixel] XIGrabDevice OK id=2 (MASTER_POINTER)",
        "[Brixel] XIGrabDevice id=3 status: ALREADY_GRABBED",
        "[Brixel] XI2 grab failed; aborting lock",
        "[Brixel] XI2 grab could not take id=3 (MASTER_KEYBOARD)"},
       XCB_INPUT_DEVICE_TYPE_MASTER_POINTER},
  };
  // Without any client between two cases the server would reset and refuse the next.
  const OtherGrabber keeps_the_server_up;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held_elsewhere);
    testing::forget_step_calls();
    OtherGrabber other;
    const std::vector<int> held = other.grab({c.held_elsewhere});
    ASSERT_EQ(held.size(), 1u);
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lock_input(testing::recorded_steps()), "no_permission");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(brixel_lines(::testing::internal::GetCapturedStderr()), c.lines);
    EXPECT_GE(waited, 1s);  // it kept trying for the whole second
    EXPECT_EQ(names(step_calls()), (std::vector<std::string>{"suspend", "restore", "clear"}));
    EXPECT_FALSE(LOCKED.load());
    // Given back before the answer: a third client takes it at once.
    OtherGrabber third;
    const std::vector<int> taken = third.grab({c.given_back});
    EXPECT_EQ(taken.size(), 1u);
    third.release(taken);
    other.release(held);
  }
}

// A grab another client gives up within the second is taken after all.
TEST_F(Session, AGrabReleasedWithinTheSecondIsTaken) {
  brixel::testing::Xvfb x;
  ASSERT_TRUE(x.started()) << x.error();
  OtherGrabber other;
  const std::vector<int> held = other.grab({XCB_INPUT_DEVICE_TYPE_MASTER_POINTER});
  ASSERT_EQ(held, std::vector<int>{2});
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);  // well inside the second, even on a busy machine
    other.release(held);
  });
  ::testing::internal::CaptureStderr();
  const std::string answer = lock_input(testing::recorded_steps());
  releaser.join();
  EXPECT_EQ(answer, "ok");
  EXPECT_EQ(
      brixel_lines(::testing::internal::GetCapturedStderr()),
      (std::vector<std::string>{"[Brixel] XIGrabDevice id=2 status: ALREADY_GRABBED",
                                "[Brixel] XIGrabDevice OK id=3 (MASTER_KEYBOARD)",
                                "[Brixel] XIGrabDevice OK id=2 (MASTER_POINTER)",
                                "[Brixel] X11 input grab active (xi2 master devices=[2, 3])"}));
  EXPECT_EQ(OtherGrabber().grab(
                {XCB_INPUT_DEVICE_TYPE_MASTER_POINTER, XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD}),
            std::vector<int>{});
}

TEST_F(Session, LosingTheXServerEndsTheGrabButTheSessionStaysOpenUntilUnlock) {
  brixel::testing::Xvfb x;
  ASSERT_TRUE(x.started()) << x.error();
  ASSERT_EQ(lock_input(testing::recorded_steps()), "ok");
  const std::size_t threads_locked = thread_count();
  ::testing::internal::CaptureStderr();
  x.stop();
  const bool lowered = wait_until([] { return !LOCKED.load(); });
  const bool thread_ended = wait_until([&] { return thread_count() == threads_locked - 1; });
  const auto lines = brixel_lines(::testing::internal::GetCapturedStderr());
  EXPECT_TRUE(lowered);
  EXPECT_TRUE(thread_ended);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[Brixel] X11 event err: ", 0), 0u) << lines[0];

  testing::forget_step_calls();
  EXPECT_EQ(lock_input(testing::recorded_steps()), "ok");  // still open: nothing is grabbed again
  EXPECT_TRUE(step_calls().empty());
  unlock_input(testing::recorded_steps());
  EXPECT_EQ(names(step_calls()), (std::vector<std::string>{"restore", "clear"}));
  EXPECT_FALSE(LOCKED.load());
}

}  // namespace
}  // namespace brixel::lock
