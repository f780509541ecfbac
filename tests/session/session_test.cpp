// The lock session with its real grab thread against a real X server (Xvfb, started
// per test), with the desktop-settings and recovery-file steps recorded instead of
// run, so their order around the grab can be checked.
#include <glib.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lock/session/native_hold.h"
#include "lock/session/session.h"
#include "lock/session/settings_worker.h"
#include "lock/x11/grab.h"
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

// Runs the main context, as the program's loop does (the settings thread's hand-offs,
// the lock's patience), until `predicate` holds; false when it did not within `timeout`.
template <typename Predicate>
bool run_until(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Until every job of the settings thread has ended and been handed back.
void settle() {
  EXPECT_TRUE(run_until([] { return settings_worker::unfinished() == 0; }));
}

// Every answer one lock has given so far.
std::shared_ptr<std::vector<std::string>> start_lock(
    std::chrono::milliseconds patience = kReturningPatience) {
  auto answers = std::make_shared<std::vector<std::string>>();
  lock_input([answers](const std::string& answer) { answers->push_back(answer); },
             testing::recorded_steps(), patience);
  return answers;
}

// The answer of a lock, once it has come and the settings thread is done (a refusal
// after the suspension answers only once its settings are back); nullopt when it did
// not come within the time. Fails the test when a lock answers more than once.
std::optional<std::string> lock_now() {
  const auto answers = start_lock();
  run_until([&] { return !answers->empty(); });
  settle();
  EXPECT_LE(answers->size(), 1u) << "answered twice";
  if (answers->empty()) return std::nullopt;
  return answers->front();
}

std::string refusal_line(const char* reason) {
  return std::string("[Brixel] lock refused: ") + reason;
}

const std::string kDevicesHeldLine =
    refusal_line("another program holds the keyboard or the pointer");

// The compositor's hold, played by the test: it records its calls among the steps
// and answers when told to.
class FakeHold final : public NativeHold {
 public:
  FakeHold() { set_native_hold(this); }
  ~FakeHold() override { set_native_hold(nullptr); }

  void take(const std::string& exit_code, std::function<void(HoldAnswer)> answer) override {
    testing::record_step("take");
    exit_code_ = exit_code;
    pending_ = std::move(answer);
  }
  void cancel() override {
    testing::record_step("cancel");
    pending_ = nullptr;
  }
  void release() override { testing::record_step("release"); }

  bool asking() const { return static_cast<bool>(pending_); }
  const std::string& exit_code() const { return exit_code_; }
  void answer(HoldAnswer answer) {
    ASSERT_TRUE(pending_) << "nothing was asked";
    auto pending = std::move(pending_);
    pending_ = nullptr;
    pending(answer);
  }

 private:
  std::function<void(HoldAnswer)> pending_;
  std::string exit_code_;
};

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
    // A test's X server ends with the test, perhaps while its grab still writes to it:
    // the write then fails, as the connection's loss, rather than end the test.
    ::signal(SIGPIPE, SIG_IGN);
    testing::forget_step_calls();
    // The settings thread lives from its first job on: counted among the threads
    // before each test looks.
    ASSERT_TRUE(settings_worker::post([] { return settings_worker::Then{}; }));
    settle();
  }
  void TearDown() override {
    unlock_input(testing::recorded_steps());
    finish_sessions();
  }
};

// The settings steps run on the settings thread; the record after the grab on the
// main thread.
void expect_off_the_main_thread(const std::vector<StepCall>& calls) {
  for (const StepCall& c : calls) {
    const bool settings_step =
        c.name == "claim" || c.name == "suspend" || c.name == "restore" || c.name == "clear";
    if (settings_step) {
      EXPECT_FALSE(c.main_thread) << c.name;
    }
    if (c.name == "write_from_memory") {
      EXPECT_TRUE(c.main_thread) << c.name;
    }
  }
}

TEST_F(Session, NoXServerRefusesBeforeAnythingIsSuspended) {
  setenv("DISPLAY", ":65000", 1);  // nothing listens there
  const std::size_t threads = thread_count();
  for (int attempt = 0; attempt < 2; ++attempt) {  // the second proves no session stayed open
    SCOPED_TRACE(attempt);
    testing::forget_step_calls();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(lock_now(), "no_permission");
    const auto lines = brixel_lines(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("[Brixel] X11 connect failed: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], kDevicesHeldLine);
    EXPECT_EQ(names(step_calls()), std::vector<std::string>{"claim"});
    EXPECT_FALSE(LOCKED.load());
    EXPECT_FALSE(session_open());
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
  run_grab(LOCKED, std::move(stop.receiver), std::move(report.sender), GrabOptions{"acdefghj"});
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
    EXPECT_EQ(lock_now(), "no_permission");
    const auto lines = brixel_lines(::testing::internal::GetCapturedStderr());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front() == notice, c.notice);
    EXPECT_EQ(lines.back(), kDevicesHeldLine);  // then as on X11
  }
}

// Each reason has its own line, is kept for lock_info, and undoes exactly what the
// lock had done by then: nothing before the suspension, the suspension after it.
TEST_F(Session, EachRefusalNamesItsReasonAndLeavesTheSettingsAsItFoundThem) {
  brixel::testing::Xvfb x;
  ASSERT_TRUE(x.started()) << x.error();
  const OtherGrabber window;  // as the program's window: the server never resets meanwhile
  struct Case {
    const char* label;
    testing::StepOutcomes outcomes;
    bool hold_elsewhere;
    std::optional<HoldAnswer> compositor;  // a native hold that answers this
    Refusal reason;
    std::string line;
    std::vector<std::string> steps;
  } cases[] = {
      {"another Brixel",
       {.claim = false},
       false,
       std::nullopt,
       Refusal::other_instance,
       refusal_line("another Brixel is locking"),
       {"claim"}},
      {"devices held", {}, true, std::nullopt, Refusal::devices_held, kDevicesHeldLine, {"claim"}},
      {"devices held, native hold",
       {},
       true,
       HoldAnswer::held,
       Refusal::devices_held,
       kDevicesHeldLine,
       {"claim"}},
      {"record unwritable",
       {.suspend = false},
       false,
       std::nullopt,
       Refusal::record_unwritable,
       refusal_line("the recovery file cannot be written"),
       {"claim", "suspend"}},
      {"compositor refused",
       {},
       false,
       HoldAnswer::refused,
       Refusal::compositor_refused,
       refusal_line("the compositor refused to inhibit its shortcuts"),
       {"claim", "suspend", "take", "restore", "clear"}},
      {"compositor silent",
       {},
       false,
       HoldAnswer::silent,
       Refusal::compositor_silent,
       refusal_line("the compositor did not answer"),
       {"claim", "suspend", "take", "restore", "clear"}},
      // A value that did not come back keeps the record that names it.
      {"compositor refused, a value stays",
       {.restore = false},
       false,
       HoldAnswer::refused,
       Refusal::compositor_refused,
       refusal_line("the compositor refused to inhibit its shortcuts"),
       {"claim", "suspend", "take", "restore"}},
  };
  const std::size_t threads = thread_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::forget_step_calls();
    testing::set_step_outcomes(c.outcomes);
    OtherGrabber other;
    if (c.hold_elsewhere) {
      ASSERT_EQ(
          other.grab({XCB_INPUT_DEVICE_TYPE_MASTER_POINTER, XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD})
              .size(),
          2u);
    }
    std::optional<FakeHold> hold;
    if (c.compositor) hold.emplace();
    ::testing::internal::CaptureStderr();
    const auto answers = start_lock();
    EXPECT_TRUE(answers->empty());  // never before the settings thread has been
    run_until([&] { return !answers->empty() || (hold && hold->asking()); });
    if (hold && hold->asking()) {
      EXPECT_TRUE(answers->empty());  // not before the compositor answers
      hold->answer(*c.compositor);
    }
    run_until([&] { return !answers->empty(); });
    settle();
    const auto lines = brixel_lines(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(*answers, std::vector<std::string>{"no_permission"});
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1);
    EXPECT_EQ(names(step_calls()), c.steps);
    expect_off_the_main_thread(step_calls());
    EXPECT_EQ(lock_info().refusal, c.reason);
    EXPECT_EQ(lock_info().exit_code, std::nullopt);
    EXPECT_FALSE(LOCKED.load());
    EXPECT_FALSE(session_open());
    EXPECT_EQ(thread_count(), threads);
  }
  // The next lock that holds forgets the refusal.
  testing::forget_step_calls();
  EXPECT_EQ(lock_now(), "ok");
  EXPECT_EQ(lock_info().refusal, std::nullopt);
  unlock_input(testing::recorded_steps());  // while this test's X server still runs
}

TEST_F(Session, LockGrabsRecordsAndUnlockRestores) {
  brixel::testing::Xvfb x;
  ASSERT_TRUE(x.started()) << x.error();
  const OtherGrabber window;  // as the program's window: the server never resets meanwhile
  const std::size_t threads = thread_count();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(lock_now(), "ok");
  auto lines = brixel_lines(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[Brixel] XIGrabDevice OK id=2 (MASTER_POINTER)",
                       "[Brixel] XIGrabDevice OK id=3 (MASTER_KEYBOARD)",
                       "[Brixel] X11 input grab active (xi2 master devices=[2, 3])"}));
  auto calls = step_calls();
  ASSERT_EQ(names(calls), (std::vector<std::string>{"claim", "suspend", "write_from_memory"}));
  EXPECT_FALSE(calls[1].locked);
  EXPECT_EQ(calls[1].threads, threads);  // the probe let go before anything was suspended
  EXPECT_TRUE(calls[2].locked);          // recorded only once the grab holds
  EXPECT_EQ(calls[2].threads, threads + 1);
  expect_off_the_main_thread(calls);
  EXPECT_TRUE(LOCKED.load());
  const std::optional<std::string> code = lock_info().exit_code;
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 8u);

  // A second lock while the session is open does nothing at all.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(lock_now(), "ok");
  EXPECT_TRUE(brixel_lines(::testing::internal::GetCapturedStderr()).empty());
  EXPECT_EQ(step_calls().size(), 3u);
  EXPECT_EQ(thread_count(), threads + 1);
  EXPECT_EQ(lock_info().exit_code, code);

  // The grab loop keeps running after the report (it found LOCKED raised).
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(LOCKED.load());
  EXPECT_EQ(OtherGrabber().grab(
                {XCB_INPUT_DEVICE_TYPE_MASTER_POINTER, XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD}),
            std::vector<int>{});

  testing::forget_step_calls();
  unlock_input(testing::recorded_steps());
  settle();
  calls = step_calls();
  ASSERT_EQ(names(calls), (std::vector<std::string>{"restore", "clear"}));
  EXPECT_FALSE(calls[0].locked);
  expect_off_the_main_thread(calls);
  EXPECT_EQ(lock_info().exit_code, std::nullopt);
  // With no key down the thread ends within a polling cycle, and the ungrabs were
  // sent before it did; the server may take a moment to read them.
  EXPECT_TRUE(wait_until([&] { return thread_count() == threads; }));
  EXPECT_TRUE(wait_until([] {
    return OtherGrabber().grab({XCB_INPUT_DEVICE_TYPE_MASTER_POINTER,
                                XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD}) == std::vector<int>{2, 3};
  }));

  testing::forget_step_calls();
  unlock_input(testing::recorded_steps());
  settle();
  EXPECT_TRUE(step_calls().empty());
}

// A key held at the unlock keeps the grab thread waiting for it to come up; the
// unlock does not wait with it, and the next lock starts only once it has ended.
TEST_F(Session, UnlockWithAKeyHeldReturnsWhileTheGrabThreadWaitsForIt) {
  brixel::testing::Xvfb x;
  ASSERT_TRUE(x.started()) << x.error();
  const OtherGrabber window;  // as the program's window: the server never resets meanwhile
  const auto xdotool = [&](const char* args) {
    const std::string command =
        std::string("DISPLAY=") + std::getenv("DISPLAY") + " xdotool " + args;
    return std::system(command.c_str());
  };
  const std::size_t threads = thread_count();
  ASSERT_EQ(lock_now(), "ok");
  ASSERT_EQ(xdotool("keydown a"), 0);
  std::this_thread::sleep_for(500ms);  // the grab loop reads the press (it polls every 20 ms)

  testing::forget_step_calls();
  unlock_input(testing::recorded_steps());
  // Returned with the thread still there, holding the keyboard but not the pointer.
  EXPECT_EQ(thread_count(), threads + 1);
  settle();
  EXPECT_EQ(names(step_calls()), (std::vector<std::string>{"restore", "clear"}));
  EXPECT_FALSE(LOCKED.load());
  EXPECT_FALSE(session_open());
  EXPECT_TRUE(wait_until([] {
    OtherGrabber probe;
    const std::vector<int> pointer = probe.grab({XCB_INPUT_DEVICE_TYPE_MASTER_POINTER});
    probe.release(pointer);
    return pointer == std::vector<int>{2};
  }));
  EXPECT_EQ(OtherGrabber().grab({XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD}), std::vector<int>{});

  ASSERT_EQ(xdotool("keyup a"), 0);
  EXPECT_TRUE(wait_until([&] { return thread_count() == threads; }));
  // Ended, not merely detached: a new lock takes everything again.
  testing::forget_step_calls();
  EXPECT_EQ(lock_now(), "ok");
  EXPECT_EQ(thread_count(), threads + 1);
  unlock_input(testing::recorded_steps());  // while this test's X server still runs
}

TEST_F(Session, DevicesHeldElsewhereRefuseTheLockBeforeAnythingIsSuspended) {
  brixel::testing::Xvfb x;
  ASSERT_TRUE(x.started()) << x.error();
  const OtherGrabber window;  // as the program's window: the server never resets meanwhile
  OtherGrabber other;
  ASSERT_EQ(
      other.grab({XCB_INPUT_DEVICE_TYPE_MASTER_POINTER, XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD}),
      (std::vector<int>{2, 3}));
  const std::size_t threads = thread_count();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(lock_now(), "no_permission");
  const auto lines = brixel_lines(::testing::internal::GetCapturedStderr());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kDevicesHeldLine);
  EXPECT_EQ(names(step_calls()), std::vector<std::string>{"claim"});
  EXPECT_EQ(thread_count(), threads);
  EXPECT_FALSE(LOCKED.load());
}

// Half a lock is no lock: with one master device held elsewhere for good, the
// other is given back and the lock refused, untouched, after trying for a second.
TEST_F(Session, AHalfGrabIsRefusedAndGivesBackWhatItTook) {
  brixel::testing::Xvfb x;
  ASSERT_TRUE(x.started()) << x.error();
  const OtherGrabber window;  // as the program's window: the server never resets meanwhile
  struct Case {
    int held_elsewhere;
    int given_back;
  } cases[] = {
      {XCB_INPUT_DEVICE_TYPE_MASTER_POINTER, XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD},
      {XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD, XCB_INPUT_DEVICE_TYPE_MASTER_POINTER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held_elsewhere);
    testing::forget_step_calls();
    OtherGrabber other;
    const std::vector<int> held = other.grab({c.held_elsewhere});
    ASSERT_EQ(held.size(), 1u);
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lock_now(), "no_permission");
    const auto waited = std::chrono::steady_clock::now() - start;
    const auto lines = brixel_lines(::testing::internal::GetCapturedStderr());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kDevicesHeldLine);
    EXPECT_GE(waited, 1s);  // it kept trying for the whole second
    EXPECT_EQ(names(step_calls()), std::vector<std::string>{"claim"});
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
  const OtherGrabber window;  // as the program's window: the server never resets meanwhile
  OtherGrabber other;
  const std::vector<int> held = other.grab({XCB_INPUT_DEVICE_TYPE_MASTER_POINTER});
  ASSERT_EQ(held, std::vector<int>{2});
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);  // well inside the second, even on a busy machine
    other.release(held);
  });
  ::testing::internal::CaptureStderr();
  const std::optional<std::string> answer = lock_now();
  releaser.join();
  EXPECT_EQ(answer, "ok");
  const auto lines = brixel_lines(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(lines.front(), "[Brixel] XIGrabDevice id=2 status: ALREADY_GRABBED");
  EXPECT_EQ(lines.back(), "[Brixel] X11 input grab active (xi2 master devices=[2, 3])");
  EXPECT_EQ(names(step_calls()),
            (std::vector<std::string>{"claim", "suspend", "write_from_memory"}));
  EXPECT_EQ(OtherGrabber().grab(
                {XCB_INPUT_DEVICE_TYPE_MASTER_POINTER, XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD}),
            std::vector<int>{});
}

// Where the compositor holds the input, the lock answers when it does: the page's
// call stays open meanwhile, a second lock waits for the same answer, and an unlock
// gives the question up.
TEST_F(Session, ANativeHoldAnswersLaterAndOnlyThenIsTheXGrabTaken) {
  brixel::testing::Xvfb x;
  ASSERT_TRUE(x.started()) << x.error();
  const OtherGrabber window;  // as the program's window: the server never resets meanwhile
  const std::size_t threads = thread_count();
  FakeHold hold;
  std::vector<std::string> first, second;
  lock_input([&](const std::string& a) { first.push_back(a); }, testing::recorded_steps());
  EXPECT_TRUE(run_until([&] { return hold.asking(); }));
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(session_open());
  EXPECT_FALSE(LOCKED.load());
  EXPECT_EQ(lock_info().exit_code, std::nullopt);  // none in force yet
  lock_input([&](const std::string& a) { second.push_back(a); }, testing::recorded_steps());
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(names(step_calls()), (std::vector<std::string>{"claim", "suspend", "take"}));
  EXPECT_EQ(thread_count(), threads);  // no grab before the compositor holds

  hold.answer(HoldAnswer::held);
  EXPECT_EQ(first, std::vector<std::string>{"ok"});
  EXPECT_EQ(second, std::vector<std::string>{"ok"});
  EXPECT_EQ(names(step_calls()),
            (std::vector<std::string>{"claim", "suspend", "take", "write_from_memory"}));
  EXPECT_EQ(thread_count(), threads + 1);
  EXPECT_TRUE(LOCKED.load());
  // The code the hold matches is the one the page is told.
  EXPECT_EQ(lock_info().exit_code, hold.exit_code());
  EXPECT_EQ(hold.exit_code().size(), 8u);

  testing::forget_step_calls();
  unlock_input(testing::recorded_steps());
  settle();
  EXPECT_EQ(names(step_calls()), (std::vector<std::string>{"release", "restore", "clear"}));

  // Given up while asked: the question goes, the suspension is undone, the waiting
  // lock is answered, and nothing of it stays.
  testing::forget_step_calls();
  first.clear();
  lock_input([&](const std::string& a) { first.push_back(a); }, testing::recorded_steps());
  ASSERT_TRUE(run_until([&] { return hold.asking(); }));
  const std::string given_up_code = hold.exit_code();
  unlock_input(testing::recorded_steps());
  EXPECT_FALSE(hold.asking());
  EXPECT_EQ(first, std::vector<std::string>{"no_permission"});
  settle();
  EXPECT_EQ(names(step_calls()),
            (std::vector<std::string>{"claim", "suspend", "take", "cancel", "restore", "clear"}));
  EXPECT_FALSE(session_open());
  EXPECT_EQ(lock_info().refusal, std::nullopt);  // not refused: withdrawn

  // A hold that answers after all, though given up, is let go at once.
  testing::forget_step_calls();
  std::function<void(HoldAnswer)> late;
  {
    class LateHold final : public NativeHold {
     public:
      explicit LateHold(std::function<void(HoldAnswer)>& late) : late_(late) {}
      void take(const std::string&, std::function<void(HoldAnswer)> answer) override {
        late_ = std::move(answer);
      }
      void cancel() override {}  // cannot cancel: its answer still comes
      void release() override { testing::record_step("release"); }

     private:
      std::function<void(HoldAnswer)>& late_;
    } late_hold(late);
    set_native_hold(&late_hold);
    lock_input([](const std::string&) {}, testing::recorded_steps());
    ASSERT_TRUE(run_until([&] { return static_cast<bool>(late); }));
    unlock_input(testing::recorded_steps());
    settle();
    late(HoldAnswer::held);
    EXPECT_EQ(names(step_calls()),
              (std::vector<std::string>{"claim", "suspend", "restore", "clear", "release"}));
    EXPECT_FALSE(session_open());
    EXPECT_FALSE(LOCKED.load());
    set_native_hold(&hold);
  }

  // Each lock has a code of its own.
  testing::forget_step_calls();
  lock_input([](const std::string&) {}, testing::recorded_steps());
  ASSERT_TRUE(run_until([&] { return hold.asking(); }));
  EXPECT_NE(hold.exit_code(), given_up_code);
  hold.answer(HoldAnswer::held);
  // Let go while this test's X server still runs: the grab thread's last requests
  // would otherwise go to a closed socket (SIGPIPE).
  unlock_input(testing::recorded_steps());
}

// On a Wayland display without Xwayland only the native hold holds, and that is a
// lock: no X grab thread, LOCKED raised by the session itself.
TEST_F(Session, ANativeHoldAloneLocksWhereThereIsNoXDisplay) {
  setenv("DISPLAY", ":65000", 1);
  const std::size_t threads = thread_count();
  FakeHold hold;
  std::vector<std::string> answers;
  ::testing::internal::CaptureStderr();
  lock_input([&](const std::string& a) { answers.push_back(a); }, testing::recorded_steps());
  ASSERT_TRUE(run_until([&] { return hold.asking(); }));
  hold.answer(HoldAnswer::held);
  brixel_lines(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(answers, std::vector<std::string>{"ok"});
  EXPECT_TRUE(LOCKED.load());
  EXPECT_EQ(thread_count(), threads);
  EXPECT_EQ(names(step_calls()),
            (std::vector<std::string>{"claim", "suspend", "take", "write_from_memory"}));

  // The hold's long press or typed code ends the hold, with its own line; the
  // session waits for the unlock.
  for (const auto& [how, line] :
       {std::pair{HoldEnd::long_press, "[Brixel] long-press 2s reached, emitting auto-unlock"},
        std::pair{HoldEnd::exit_code, "[Brixel] exit code typed, emitting auto-unlock"}}) {
    SCOPED_TRACE(line);
    if (!session_open()) {
      settle();  // the last one's restore
      lock_input([](const std::string&) {}, testing::recorded_steps());
      ASSERT_TRUE(run_until([&] { return hold.asking(); }));
      hold.answer(HoldAnswer::held);
    }
    testing::forget_step_calls();
    ::testing::internal::CaptureStderr();
    native_long_press_reached(how);
    EXPECT_EQ(brixel_lines(::testing::internal::GetCapturedStderr()),
              std::vector<std::string>{line});
    EXPECT_FALSE(LOCKED.load());
    EXPECT_TRUE(session_open());
    EXPECT_EQ(names(step_calls()), std::vector<std::string>{"release"});
    native_long_press_reached(how);  // once only: the hold has ended
    EXPECT_EQ(names(step_calls()), std::vector<std::string>{"release"});
    unlock_input(testing::recorded_steps());
    EXPECT_FALSE(session_open());
  }
}

TEST_F(Session, LosingTheXServerEndsTheGrabButTheSessionStaysOpenUntilUnlock) {
  brixel::testing::Xvfb x;
  ASSERT_TRUE(x.started()) << x.error();
  const OtherGrabber window;  // as the program's window: the server never resets meanwhile
  ASSERT_EQ(lock_now(), "ok");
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
  EXPECT_EQ(lock_now(), "ok");  // still open: nothing is grabbed again
  EXPECT_TRUE(step_calls().empty());
  unlock_input(testing::recorded_steps());
  settle();
  EXPECT_EQ(names(step_calls()), (std::vector<std::string>{"restore", "clear"}));
  EXPECT_FALSE(LOCKED.load());
}

// --- The settings thread ----------------------------------------------------------

// The main loop runs on while the settings are saved and while they are given back:
// a lock answers later, an unlock returns before its restore has ended.
TEST_F(Session, TheMainLoopRunsOnWhileTheSettingsAreSavedAndGivenBack) {
  brixel::testing::Xvfb x;
  ASSERT_TRUE(x.started()) << x.error();
  const OtherGrabber window;  // as the program's window: the server never resets meanwhile
  testing::set_step_outcomes({.suspend_takes = 1500ms, .restore_takes = 1500ms});
  int ticks = 0;
  const guint timer = g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        ++*static_cast<int*>(data);
        return G_SOURCE_CONTINUE;
      },
      &ticks);
  const auto answers = start_lock();
  EXPECT_TRUE(answers->empty());  // returned while the suspension runs
  int ticks_at_answer = -1;
  ASSERT_TRUE(run_until([&] {
    if (!answers->empty() && ticks_at_answer < 0) ticks_at_answer = ticks;
    return !answers->empty();
  }));
  EXPECT_EQ(*answers, std::vector<std::string>{"ok"});
  EXPECT_GT(ticks_at_answer, 0);  // the loop ran while the settings were saved

  ticks = 0;
  unlock_input(testing::recorded_steps());
  const std::vector<std::string> at_return = names(step_calls());
  EXPECT_EQ(std::count(at_return.begin(), at_return.end(), "clear"), 0)
      << "the unlock waited for its restore";
  settle();
  EXPECT_GT(ticks, 0);  // and while they were given back
  g_source_remove(timer);
  EXPECT_EQ(names(step_calls()), (std::vector<std::string>{"claim", "suspend", "write_from_memory",
                                                           "restore", "clear"}));
  expect_off_the_main_thread(step_calls());
}

// A lock asked for while the last one's settings are still being given back starts
// after them: it never saves our switched-off values as the user's.
TEST_F(Session, ALockAskedWhileARestoreRunsWaitsForIt) {
  brixel::testing::Xvfb x;
  ASSERT_TRUE(x.started()) << x.error();
  const OtherGrabber window;  // as the program's window: the server never resets meanwhile
  ASSERT_EQ(lock_now(), "ok");
  testing::forget_step_calls();
  testing::set_step_outcomes({.restore_takes = 800ms});
  unlock_input(testing::recorded_steps());
  const auto answers = start_lock();
  EXPECT_TRUE(session_open());
  ASSERT_TRUE(run_until([&] { return !answers->empty(); }));
  EXPECT_EQ(*answers, std::vector<std::string>{"ok"});
  EXPECT_EQ(names(step_calls()), (std::vector<std::string>{"restore", "clear", "claim", "suspend",
                                                           "write_from_memory"}));
}

// One that would wait longer than its patience is refused as such, and never claims
// or suspends anything; the restore goes on to its end.
TEST_F(Session, ALockBehindARestoreThatTakesTooLongIsRefusedTruthfully) {
  brixel::testing::Xvfb x;
  ASSERT_TRUE(x.started()) << x.error();
  const OtherGrabber window;  // as the program's window: the server never resets meanwhile
  ASSERT_EQ(lock_now(), "ok");
  testing::forget_step_calls();
  testing::set_step_outcomes({.restore_takes = 3s});
  unlock_input(testing::recorded_steps());
  ::testing::internal::CaptureStderr();
  const auto answers = start_lock(/*patience=*/300ms);
  ASSERT_TRUE(run_until([&] { return !answers->empty(); }));
  const auto lines = brixel_lines(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(*answers, std::vector<std::string>{"no_permission"});
  EXPECT_EQ(lines, std::vector<std::string>{
                       refusal_line("the settings of an earlier lock are still being given back")});
  EXPECT_EQ(lock_info().refusal, Refusal::settings_returning);
  EXPECT_EQ(names(step_calls()), std::vector<std::string>{"restore"});  // still under way
  EXPECT_FALSE(session_open());
  settle();
  EXPECT_EQ(names(step_calls()), (std::vector<std::string>{"restore", "clear"}));
  testing::forget_step_calls();
  EXPECT_EQ(lock_now(), "ok");
  EXPECT_EQ(lock_info().refusal, std::nullopt);
}

// An unlock while the lock is still being prepared gives it up at once; what it
// suspended by then is given back, and what had not begun never begins.
TEST_F(Session, AnUnlockBeforeTheLockIsInForceGivesItUp) {
  brixel::testing::Xvfb x;
  ASSERT_TRUE(x.started()) << x.error();
  const OtherGrabber window;  // as the program's window: the server never resets meanwhile
  const std::size_t threads = thread_count();
  testing::set_step_outcomes({.suspend_takes = 500ms});
  auto answers = start_lock();
  ASSERT_TRUE(wait_until([] {
    const auto calls = names(step_calls());
    return std::find(calls.begin(), calls.end(), "suspend") != calls.end();
  }));
  ::testing::internal::CaptureStderr();
  unlock_input(testing::recorded_steps());
  EXPECT_EQ(*answers, std::vector<std::string>{"no_permission"});
  EXPECT_FALSE(session_open());
  settle();
  EXPECT_EQ(brixel_lines(::testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"[Brixel] lock given up before it was in force"});
  EXPECT_EQ(names(step_calls()),
            (std::vector<std::string>{"claim", "suspend", "restore", "clear"}));
  expect_off_the_main_thread(step_calls());
  EXPECT_EQ(lock_info().refusal, std::nullopt);  // withdrawn, not refused
  EXPECT_FALSE(LOCKED.load());
  EXPECT_EQ(thread_count(), threads);

  // Given up while it waits behind a restore: it never begins.
  ASSERT_EQ(lock_now(), "ok");
  testing::forget_step_calls();
  testing::set_step_outcomes({.restore_takes = 500ms});
  unlock_input(testing::recorded_steps());
  answers = start_lock();
  unlock_input(testing::recorded_steps());
  EXPECT_EQ(*answers, std::vector<std::string>{"no_permission"});
  settle();
  EXPECT_EQ(names(step_calls()), (std::vector<std::string>{"restore", "clear"}));
  EXPECT_FALSE(session_open());
}

// The exit waits for a restore still under way, within its bound, and says so when
// the bound comes first.
TEST_F(Session, TheExitWaitsForTheRestoreWithinItsBound) {
  brixel::testing::Xvfb x;
  ASSERT_TRUE(x.started()) << x.error();
  const OtherGrabber window;  // as the program's window: the server never resets meanwhile
  ASSERT_EQ(lock_now(), "ok");
  testing::forget_step_calls();
  testing::set_step_outcomes({.restore_takes = 500ms});
  unlock_input(testing::recorded_steps());
  finish_sessions();
  EXPECT_EQ(names(step_calls()), (std::vector<std::string>{"restore", "clear"}));

  ASSERT_EQ(lock_now(), "ok");
  testing::forget_step_calls();
  testing::set_step_outcomes({.restore_takes = 2s});
  unlock_input(testing::recorded_steps());
  ::testing::internal::CaptureStderr();
  finish_sessions(3500ms, /*settings_limit=*/200ms);
  EXPECT_EQ(brixel_lines(::testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"[Brixel] ending before the settings work has finished; what "
                                     "it has not given back stays in the recovery file, for the "
                                     "crash watcher or the next start"});
  EXPECT_EQ(names(step_calls()), std::vector<std::string>{"restore"});
  settle();
}

// Under a process limit, as a user of its own: `grab_thread` says which thread cannot
// start (else the settings thread). "thread limit: as expected" on standard error
// when the lock was refused as it should be; what went otherwise when not.
std::string lock_under_thread_limit(bool grab_thread) {
  const OtherGrabber window;  // as the program's window: the server never resets meanwhile
  testing::forget_step_calls();
  if (grab_thread) {
    if (!settings_worker::post([] { return settings_worker::Then{}; })) return "no settings thread";
    settle();
  }
  const uid_t user = 40000 + static_cast<uid_t>(getpid() % 20000);
  // Its real user only: the effective one comes back to end the X server.
  if (setgroups(0, nullptr) != 0 || setresgid(user, user, 0) != 0 ||
      setresuid(user, user, 0) != 0) {
    return "cannot become user " + std::to_string(user);
  }
  const rlim_t threads = thread_count();
  const rlimit limit{threads, threads};
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) return "cannot set the process limit";
  ::testing::internal::CaptureStderr();
  const auto answers = start_lock();
  run_until([&] { return !answers->empty(); });
  settle();
  const auto lines = brixel_lines(::testing::internal::GetCapturedStderr());
  std::string wrong;
  const auto expect = [&](bool holds, const std::string& what) {
    if (!holds) wrong += what + "; ";
  };
  expect(*answers == std::vector<std::string>{"no_permission"}, "the answer");
  expect(lock_info().refusal == Refusal::thread_unavailable, "the reason");
  expect(names(step_calls()) ==
             (grab_thread ? std::vector<std::string>{"claim", "suspend", "restore", "clear"}
                          : std::vector<std::string>{}),
         "the steps");
  expect(!lines.empty() && lines.front() == (grab_thread ? "[Brixel] failed to spawn grab thread: "
                                                           "Resource temporarily unavailable"
                                                         : "[Brixel] cannot start the settings "
                                                           "thread: Resource temporarily "
                                                           "unavailable"),
         "the first line");
  expect(!lines.empty() && lines.back() == refusal_line("a thread it needs could not be started"),
         "the last line");
  expect(!session_open() && !LOCKED.load(), "nothing open");
  for (const std::string& line : lines) wrong += "\n  " + line;
  return lines.size() == 2 && wrong.find(';') == std::string::npos ? "" : wrong;
}

// A thread that cannot be made refuses the lock with a reason and a line of its own,
// never an abort: without the settings thread nothing is claimed or suspended;
// without the grab thread the suspension is given back before the answer.
TEST(SessionThreadLimit, AThreadThatCannotStartRefusesTheLockWithItsOwnReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to become a user of its own";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool grab_thread : {false, true}) {
    SCOPED_TRACE(grab_thread ? "the grab thread" : "the settings thread");
    EXPECT_EXIT(
        {
          unsetenv("XDG_SESSION_TYPE");
          unsetenv("WAYLAND_DISPLAY");
          std::string wrong = "no X server";
          {
            brixel::testing::Xvfb x;
            if (x.started()) wrong = lock_under_thread_limit(grab_thread);
            [[maybe_unused]] const int back =
                setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1));
          }
          std::fprintf(stderr, "thread limit: %s\n",
                       wrong.empty() ? "as expected" : ("not as expected: " + wrong).c_str());
          std::exit(wrong.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "thread limit: as expected");
  }
}

// Eight letters, each of the twenty easily told apart, drawn anew every time.
TEST(ExitCode, EightLettersFromTheTwentyThatAreHardToMisread) {
  const std::string alphabet = "acdefghjkmnprstuvwxy";
  std::set<char> seen;
  std::set<std::string> codes;
  for (int i = 0; i < 2000; ++i) {
    const std::string code = make_exit_code();
    ASSERT_EQ(code.size(), 8u);
    for (const char letter : code) {
      ASSERT_NE(alphabet.find(letter), std::string::npos) << code;
      seen.insert(letter);
    }
    codes.insert(code);
  }
  EXPECT_EQ(seen.size(), alphabet.size());  // every letter turns up in 16,000 draws
  EXPECT_EQ(codes.size(), 2000u);           // 20^8 codes: a repeat is one chance in 10^7
}

TEST(Refusals, EachReasonHasItsWireName) {
  const std::pair<Refusal, const char*> names[] = {
      {Refusal::devices_held, "devices_held"},
      {Refusal::other_instance, "other_instance"},
      {Refusal::record_unwritable, "record_unwritable"},
      {Refusal::compositor_refused, "compositor_refused"},
      {Refusal::compositor_silent, "compositor_silent"},
      {Refusal::settings_unreadable, "settings_unreadable"},
      {Refusal::record_unreadable, "record_unreadable"},
      {Refusal::thread_unavailable, "thread_unavailable"},
      {Refusal::settings_returning, "settings_returning"},
  };
  for (const auto& [reason, name] : names) EXPECT_EQ(refusal_name(reason), name);
}

}  // namespace
}  // namespace brixel::lock
