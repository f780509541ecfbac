#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "event_recorder.h"
#include "lock_events/lock_events.h"
#include "proc_reader.h"

namespace brixel::lock_events {
namespace {

using namespace std::chrono_literals;

using testing::Delivered;
using testing::main_loop_thread;
using testing::Recorder;

std::size_t thread_count() {
  return testing::proc::live_thread_count();
}

TEST(DiagMode, OnlyTheSingleCharacterOneSwitchesItOn) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true},     {std::nullopt, false}, {"", false},     {"0", false},
      {"true", false}, {" 1", false},         {"11", false},   {"1 ", false},
      {"01", false},   {"yes", false},        {"\xff", false},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    if (value) {
      setenv("BRIXEL_DIAG", value->c_str(), 1);
    } else {
      unsetenv("BRIXEL_DIAG");
    }
    EXPECT_EQ(is_diag_mode(), expected);
  }
}

// init() takes effect once per process and the forwarding thread lives as long
// as the process, so every Diag test shares what the first one set up: the one
// recorder that the channel delivers to, and what was seen on the way there.
struct FirstInit {
  std::size_t threads_before = 0, threads_after_init = 0, threads_after_second_init = 0;
  std::size_t delivered_before_init = 0;
};

class Diag : public ::testing::Test {
 protected:
  static Recorder& recorder() {
    static Recorder shared;
    return shared;
  }
  static Recorder& ignored_recorder() {
    static Recorder second;
    return second;
  }

  // Once per process, also when the suite is repeated.
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once, first_init);
  }

  static void first_init() {
    Recorder& first = recorder();
    Recorder& second = ignored_recorder();
    report_key(10, true);  // before init: goes nowhere
    emit_auto_unlock();
    emit_long_press(true);

    first_init_.threads_before = thread_count();
    init(first.handle());
    first_init_.threads_after_init = thread_count();
    init(second.handle());
    first_init_.threads_after_second_init = thread_count();
    first_init_.delivered_before_init = first.wait_for(0).size();
  }

  void SetUp() override { recorder().clear(); }

  static inline FirstInit first_init_;
};

TEST_F(Diag, KeysTravelAsHookKeyInOrderOnlyAfterInitAndThroughTheFirstHandle) {
  EXPECT_EQ(first_init_.delivered_before_init, 0u);
  EXPECT_EQ(first_init_.threads_after_init, first_init_.threads_before + 1);  // the forwarder
  EXPECT_EQ(first_init_.threads_after_second_init, first_init_.threads_before + 1);  // no second

  report_key(38, true);
  report_key(38, false);
  report_key(0xFFFFFFFFu, true);
  const auto seen = recorder().wait_for(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].event, "hook-key");
  EXPECT_EQ(seen[0].payload, R"({"vk":38,"down":true})");
  EXPECT_EQ(seen[1].payload, R"({"vk":38,"down":false})");
  EXPECT_EQ(seen[2].payload, R"({"vk":4294967295,"down":true})");
  EXPECT_NE(seen[0].thread, std::this_thread::get_id());
  for (const Delivered& d : seen) EXPECT_EQ(d.thread, main_loop_thread()) << "not on the main loop";
  EXPECT_TRUE(ignored_recorder().wait_for(0, 50ms).empty());
}

TEST_F(Diag, AutoUnlockIsSentOncePerCallWithANullPayload) {
  Recorder& app = recorder();
  emit_auto_unlock();
  emit_auto_unlock();
  const auto seen = app.wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  for (const Delivered& d : seen) {
    EXPECT_EQ(d.event, "auto-unlock");
    EXPECT_EQ(d.payload, "null");
    EXPECT_EQ(d.thread, main_loop_thread()) << "not on the main loop";
  }
}

TEST_F(Diag, LongPressStartsAndEndsArriveInOrderWithTheAutoUnlock) {
  // Before init, a long press went nowhere: see delivered_before_init.
  Recorder& app = recorder();
  emit_long_press(true);
  emit_long_press(false);
  emit_long_press(true);
  emit_auto_unlock();
  const auto seen = app.wait_for(4);
  std::vector<std::pair<std::string, std::string>> got;
  for (const Delivered& d : seen) got.emplace_back(d.event, d.payload);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"long-press", R"({"down":true})"},
                     {"long-press", R"({"down":false})"},
                     {"long-press", R"({"down":true})"},
                     {"auto-unlock", "null"},
                 }));
}

// Typing the exit code: how far it got, back to 0 after a wrong letter, then the end
// of the lock, in that order.
TEST_F(Diag, ExitCodeProgressArrivesInOrderWithTheAutoUnlock) {
  Recorder& app = recorder();
  emit_exit_code(1);
  emit_exit_code(0);
  emit_exit_code(8);
  emit_auto_unlock();
  const auto seen = app.wait_for(4);
  std::vector<std::pair<std::string, std::string>> got;
  for (const Delivered& d : seen) got.emplace_back(d.event, d.payload);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"exit-code", R"({"typed":1})"},
                     {"exit-code", R"({"typed":0})"},
                     {"exit-code", R"({"typed":8})"},
                     {"auto-unlock", "null"},
                 }));
}

TEST_F(Diag, ABurstWhileTheForwarderIsBusyKeepsTheFirstSixtyFourAndDropsTheRest) {
  Recorder& app = recorder();
  app.hold();
  report_key(0, true);
  ASSERT_EQ(app.wait_for(1, 0ms).size(), 1u);  // the forwarder now sits in that delivery

  // Were a report to wait for room, this loop would never end while the forwarder is held.
  for (std::uint32_t keycode = 1; keycode <= 100; ++keycode) report_key(keycode, true);
  app.let_go();

  const auto seen = app.wait_for(65);
  ASSERT_EQ(seen.size(), 65u);
  for (std::uint32_t keycode = 0; keycode <= 64; ++keycode) {
    EXPECT_EQ(seen[keycode].payload, R"({"vk":)" + std::to_string(keycode) + R"(,"down":true})");
  }

  report_key(500, false);  // room again once the burst has drained
  const auto after = app.wait_for(66);
  ASSERT_EQ(after.size(), 66u);
  EXPECT_EQ(after.back().payload, R"({"vk":500,"down":false})");
}

// The first init of a process of its own, then a shutdown while the main loop sits
// in a delivery.
void shutdown_while_the_main_loop_holds_a_delivery() {
  Recorder app;
  const std::size_t threads_before = thread_count();
  events::AppHandle handle = app.handle();
  init(handle);
  ASSERT_EQ(thread_count(), threads_before + 1);
  app.hold();
  report_key(1, true);
  ASSERT_EQ(app.wait_for(1, 0ms).size(), 1u);  // the main loop sits in that delivery
  report_key(2, true);                         // the forwarder waits to send this one

  handle.disconnect();
  shutdown();  // returns: the forwarder was let go and joined
  EXPECT_EQ(thread_count(), threads_before);
  report_key(3, true);  // after the shutdown: goes nowhere
  emit_auto_unlock();
  app.let_go();
  const auto seen = app.wait_for(1);
  EXPECT_EQ(seen.size(), 1u) << "delivered after the disconnect";
}

// A shutdown ends diagnostics for the rest of its process, so this runs in a process
// of its own (the death-test machinery starts this binary again for it), and any
// filter still runs the other Diag tests together. Its failures show in the child's
// output, and any failure makes the child exit 1.
TEST(DiagShutdown, StopsTheForwarderEvenWhileTheMainLoopHoldsADelivery) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        shutdown_while_the_main_loop_holds_a_delivery();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brixel::lock_events
