#pragma once
// How long a pointer button has been held: a press starts (or restarts) the
// measurement, any release cancels it. Pure, with the clock passed in for tests;
// one thread at a time (the grab thread, or the main thread for the Wayland hold).
#include <chrono>
#include <functional>
#include <optional>

namespace brixel::lock {

class LongPress {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::chrono::milliseconds kHold{2000};

  explicit LongPress(Now now = &Clock::now) : now_(std::move(now)) {}

  void press() { start_ = now_(); }
  void release() { start_.reset(); }

  // True once the current press has lasted at least two seconds in whole
  // milliseconds.
  bool reached() const {
    if (!start_) return false;
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_() - *start_) >= kHold;
  }

 private:
  Now now_;
  std::optional<Clock::time_point> start_;
};

}  // namespace brixel::lock
