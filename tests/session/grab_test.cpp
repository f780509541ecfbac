// The grab thread alone against a real X server (Xvfb, one per test), typed at with
// xdotool, its events recorded as the page would get them: the typed exit code, the
// device probe, and the witness that notices a grab the server let go.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "event_recorder.h"
#include "lock/session/session.h"
#include "lock/x11/grab.h"
#include "lock/x11/grab_resources.h"
#include "lock/x11/grab_take.h"
#include "lock/x11/grab_witness.h"
#include "lock/x11/xcb_owners.h"
#include "lock_events/lock_events.h"
#include "xvfb.h"

namespace brixel::lock {
namespace {

using namespace std::chrono_literals;
using testing::Delivered;
using testing::Recorder;

template <typename Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void type(const std::string& text) {
  const std::string command = "xdotool type --delay 0 '" + text + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// What the grab probe (a separate X client) prints for `args`.
std::string probe(const std::string& args) {
  std::string out;
  FILE* pipe = popen((std::string(BRIXEL_GRAB_PROBE) + " " + args).c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

// Another client holding master devices, as a second locker would.
class OtherClient {
 public:
  OtherClient() : c_(xcb_connect(nullptr, nullptr)) {
    XcbPtr<xcb_input_xi_query_version_reply_t> version(xcb_input_xi_query_version_reply(
        c_.get(), xcb_input_xi_query_version(c_.get(), 2, 2), nullptr));
  }
  xcb_connection_t* get() const { return c_.get(); }
  xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c_.get())).data->root; }

  std::uint8_t grab(xcb_input_device_id_t device) {
    XcbPtr<xcb_input_xi_grab_device_reply_t> reply(xcb_input_xi_grab_device_reply(
        c_.get(),
        xcb_input_xi_grab_device(c_.get(), root(), XCB_CURRENT_TIME, XCB_NONE, device,
                                 XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_MODE_22_ASYNC, 0, 1,
                                 &kGrabMask),
        nullptr));
    return reply ? reply->status : 0xFF;
  }
  void ungrab(xcb_input_device_id_t device) {
    xcb_input_xi_ungrab_device(c_.get(), XCB_CURRENT_TIME, device);
    round_trip(c_.get());
  }

 private:
  XcbConnection c_;
};

constexpr xcb_input_device_id_t kPointer = 2, kKeyboard = 3;  // Xvfb's master pair

class Grab : public ::testing::Test {
 protected:
  static Recorder& recorder() {
    static Recorder shared;
    static std::once_flag once;
    std::call_once(once, [] { lock_events::init(shared.handle()); });
    return shared;
  }

  void SetUp() override {
    recorder().clear();
    x_ = std::make_unique<testing::Xvfb>();
    ASSERT_TRUE(x_->started()) << x_->error();
    // Xvfb starts afresh whenever its last client goes; this one stays for the test.
    keeper_ = std::make_unique<OtherClient>();
  }
  void TearDown() override {
    if (thread_.joinable()) {
      LOCKED.store(false);
      stop_.reset();
      thread_.join();
    }
  }

  bool start(GrabOptions options) {
    auto report = make_channel<bool>(1);
    auto stop = make_channel<Stop>();
    stop_.emplace(std::move(stop.sender));
    thread_ = std::thread(run_grab, std::ref(LOCKED), std::move(stop.receiver),
                          std::move(report.sender), std::move(options));
    return report.receiver.receive().value_or(false);
  }

  static std::vector<std::string> payloads(const std::string& event) {
    std::vector<std::string> out;
    for (const Delivered& d : recorder().seen()) {
      if (d.event == event) out.push_back(d.payload);
    }
    return out;
  }
  static std::vector<std::string> typed(std::initializer_list<int> counts) {
    std::vector<std::string> out;
    for (int n : counts) out.push_back("{\"typed\":" + std::to_string(n) + "}");
    return out;
  }

  std::unique_ptr<testing::Xvfb> x_;
  std::unique_ptr<OtherClient> keeper_;
  std::optional<Sender<Stop>> stop_;
  std::thread thread_;
};

TEST_F(Grab, TypingTheExitCodeEndsTheLockAsTheLongPressDoes) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start(GrabOptions{"acdefghj"}));
  ASSERT_TRUE(LOCKED.load());
  type("xac");  // a wrong letter, then the code begun
  ASSERT_TRUE(wait_until([] { return payloads("exit-code").size() == 3; }));
  EXPECT_FALSE(payloads("exit-code").empty());
  type("acdefghj");  // "a" in the place of "d" starts again from one
  ASSERT_TRUE(wait_until([] { return !LOCKED.load(); })) << payloads("exit-code").size();
  thread_.join();  // it ended by itself
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(payloads("exit-code"), typed({0, 1, 2, 1, 2, 3, 4, 5, 6, 7, 8}));
  const std::vector<Delivered> seen = recorder().seen();
  std::vector<std::string> ending;
  for (const Delivered& d : seen) {
    if (d.event != "hook-key") ending.push_back(d.event);
  }
  ASSERT_FALSE(ending.empty());
  EXPECT_EQ(ending.back(), "auto-unlock");
  EXPECT_EQ(payloads("auto-unlock").size(), 1u);
  EXPECT_NE(err.find("[Brixel] exit code typed, emitting auto-unlock\n"), std::string::npos) << err;
  // Everything went back: another client takes both devices.
  OtherClient other;
  EXPECT_TRUE(wait_until([&] { return other.grab(kPointer) == XCB_GRAB_STATUS_SUCCESS; }));
  EXPECT_EQ(other.grab(kKeyboard), XCB_GRAB_STATUS_SUCCESS);
}

TEST_F(Grab, TwoThousandRandomKeysDoNotEndIt) {
  const std::string code = "acdefghj";
  std::mt19937 random(20261221);
  std::string keys;
  do {
    keys.clear();
    for (int i = 0; i < 2000; ++i) keys += static_cast<char>('a' + random() % 26);
  } while (keys.find(code) != std::string::npos);
  ASSERT_TRUE(start(GrabOptions{code}));
  for (std::size_t at = 0; at < keys.size(); at += 500) type(keys.substr(at, 500));
  // Every key was seen and counted, and none ended the lock.
  // (Room for a busy machine: 2,000 keys through xdotool, the grab and the event queue.)
  EXPECT_TRUE(wait_until([] { return payloads("exit-code").size() == 2000; }, 60s))
      << payloads("exit-code").size();
  EXPECT_TRUE(LOCKED.load());
  EXPECT_TRUE(payloads("auto-unlock").empty());
  for (const std::string& p : payloads("exit-code")) EXPECT_NE(p, "{\"typed\":8}");
  stop_->send(Stop{});
  thread_.join();
  EXPECT_FALSE(LOCKED.load());
}

TEST_F(Grab, NoExitCodeMeansNoKeyCounts) {
  ASSERT_TRUE(start(GrabOptions{}));
  type("acdefghj");
  ASSERT_TRUE(wait_until([] { return payloads("hook-key").size() >= 16; }));
  EXPECT_TRUE(payloads("exit-code").empty());
  EXPECT_TRUE(LOCKED.load());
}

TEST_F(Grab, TheKeymapLosesItsGrabBreakingKeysWhileLockedAndGetsThemBackExactly) {
  ASSERT_EQ(std::system("setxkbmap -option grab:break_actions -option terminate:ctrl_alt_bksp"), 0);
  const std::string before = probe("actions");
  ASSERT_NE(before.find(" breaking 3 "), std::string::npos) << before;  // they would act
  ASSERT_TRUE(start(GrabOptions{}));
  const std::string during = probe("actions");
  EXPECT_EQ(during.find(" breaking 3 "), std::string::npos) << during;
  EXPECT_NE(during.find(" breaking 0 "), std::string::npos) << during;
  // A keymap the desktop applies while locked is stripped too, once XKB announces it.
  ASSERT_EQ(std::system("setxkbmap -option grab:break_actions -option terminate:ctrl_alt_bksp"), 0);
  EXPECT_TRUE(
      wait_until([] { return probe("actions").find(" breaking 3 ") == std::string::npos; }, 2s))
      << probe("actions");
  stop_->send(Stop{});
  thread_.join();
  EXPECT_EQ(probe("actions"), before);
}

TEST_F(Grab, TheProbeTakesEveryMasterAndLetsGo) {
  EXPECT_EQ(probe_devices(), DeviceProbe::free);
  OtherClient other;  // nothing of the probe holds a device afterwards
  EXPECT_EQ(other.grab(kPointer), XCB_GRAB_STATUS_SUCCESS);
  other.ungrab(kPointer);

  EXPECT_EQ(other.grab(kKeyboard), XCB_GRAB_STATUS_SUCCESS);  // held for good
  ::testing::internal::CaptureStderr();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_devices(), DeviceProbe::held);
  const auto took = std::chrono::steady_clock::now() - began;
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(took, kGrabPatience);  // it waited out the bounded retry
  EXPECT_NE(err.find("[Brixel] XI2 grab could not take id=3 (MASTER_KEYBOARD)"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("aborting lock"), std::string::npos) << err;
  EXPECT_EQ(err.find("XIGrabDevice OK"), std::string::npos) << err;

  // Released within the second: the probe waits for it and finds the devices free.
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    other.ungrab(kKeyboard);
  });
  EXPECT_EQ(probe_devices(), DeviceProbe::free);
  release.join();
  OtherClient third;
  EXPECT_EQ(third.grab(kKeyboard), XCB_GRAB_STATUS_SUCCESS);
  EXPECT_EQ(third.grab(kPointer), XCB_GRAB_STATUS_SUCCESS);
  third.ungrab(kKeyboard);
  third.ungrab(kPointer);

  x_->stop();
  // Its display number is free now, and a test running beside this one may start its
  // own server there: name one nothing listens on.
  setenv("DISPLAY", ":65000", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(probe_devices(), DeviceProbe::no_display);
  (void)::testing::internal::GetCapturedStderr();
}

TEST_F(Grab, TheWitnessNoticesAGrabTheServerLetGoOrAnotherClientTook) {
  OtherClient mine;
  const xcb_window_t root = mine.root();
  GrabResources grab(xcb_connect(nullptr, nullptr));
  OnceLog log;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(grab_every_master(grab, root, log, /*lock=*/false).has_value());
  (void)::testing::internal::GetCapturedStderr();
  GrabWitness witness;
  ASSERT_TRUE(witness.usable());
  EXPECT_EQ(witness.check(grab, root), std::nullopt);
  EXPECT_EQ(witness.check(grab, root), std::nullopt);  // looking changes nothing

  // The grab goes without the lock knowing, as a grab-break key lets it go.
  xcb_input_xi_ungrab_device(grab.connection(), XCB_CURRENT_TIME, kKeyboard);
  round_trip(grab.connection());
  EXPECT_EQ(witness.check(grab, root),
            "XI2 grab of id=3 (MASTER_KEYBOARD) was let go by the server");
  OtherClient other;
  EXPECT_EQ(other.grab(kKeyboard), XCB_GRAB_STATUS_SUCCESS);  // the witness let go again
  EXPECT_EQ(witness.check(grab, root),
            "XI2 grab of id=3 (MASTER_KEYBOARD) was taken by another client");
}

}  // namespace
}  // namespace brixel::lock
