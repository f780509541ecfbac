/*
 * Plays scripted presses, releases and waits into a LongPress whose clock moves only when a test
 * adds to it, so seconds pass without sleeping. Each script gets a fresh clock and detector, and
 * the result is read once, after the last step. A second test pins the threshold down to the
 * microsecond.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lock/x11/long_press.h"

namespace brixel::lock {
namespace {

using std::chrono::milliseconds;

// Scripts of what the grab loop sees, on a clock the test moves by hand.
struct Step {
  // ms counts for wait steps only; {Step::press} leaves it at 0.
  enum Kind { press, release, wait } kind;
  int ms = 0;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  bool reached;
};

TEST(LongPress, FiresAfterTwoWholeSecondsOfOneUninterruptedPress) {
  const Case cases[] = {
      {"nothing pressed", {{Step::wait, 5000}}, false},
      {"held 1.9 s", {{Step::press}, {Step::wait, 1900}}, false},
      {"held 1999 ms", {{Step::press}, {Step::wait, 1999}}, false},
      {"held 2 s", {{Step::press}, {Step::wait, 2000}}, true},
      {"held long", {{Step::press}, {Step::wait, 10000}}, true},
      {"held 1.9 s then released",
       {{Step::press}, {Step::wait, 1900}, {Step::release}, {Step::wait, 500}},
       false},
      {"released then pressed again starts from zero",
       {{Step::press}, {Step::wait, 1900}, {Step::release}, {Step::press}, {Step::wait, 1900}},
       false},
      {"a second press restarts the measurement",
       {{Step::press}, {Step::wait, 1500}, {Step::press}, {Step::wait, 1999}},
       false},
      {"second press held two seconds",
       {{Step::press}, {Step::wait, 1500}, {Step::press}, {Step::wait, 2000}},
       true},
      {"releasing either of two held buttons cancels",
       {{Step::press}, {Step::wait, 500}, {Step::press}, {Step::release}, {Step::wait, 5000}},
       false},
      {"a wheel step (press, release) cancels a running press",
       {{Step::press}, {Step::wait, 1500}, {Step::press}, {Step::release}, {Step::wait, 1000}},
       false},
      {"a release with nothing held does nothing", {{Step::release}, {Step::wait, 3000}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The detector reads this variable through the lambda's reference, so it must outlive press
    // and every += below is seen at once.
    LongPress::Clock::time_point now{};
    LongPress press([&] { return now; });
    for (const Step& step : c.steps) {
      if (step.kind == Step::press) press.press();
      if (step.kind == Step::release) press.release();
      if (step.kind == Step::wait) now += milliseconds(step.ms);
    }
    // In the wheel script 1500 + 1000 ms pass after the first press, more than two seconds, yet
    // the release in between must have cancelled it.
    EXPECT_EQ(press.reached(), c.reached);
  }
}

TEST(LongPress, CountsWholeMillisecondsOnly) {
  LongPress::Clock::time_point now{};
  LongPress press([&] { return now; });
  press.press();
  // This is 1999 whole milliseconds; rounding to the nearest would already fire here. One more
  // microsecond completes 2000.
  now += std::chrono::microseconds(1999999);
  EXPECT_FALSE(press.reached());
  now += std::chrono::microseconds(1);
  EXPECT_TRUE(press.reached());
}

}  // namespace
}  // namespace brixel::lock
