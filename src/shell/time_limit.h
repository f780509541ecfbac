#pragma once
// The time limit of a lock: the time left goes to the page once a second, and when
// it runs out the lock ends as the long press ends it (its line, "auto-unlock" to the
// page, the page's unlock giving every setting back). Main thread.
#include <glib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace brixel::shell {

class TimeLimit {
 public:
  // `emit` sends an event to the page; `reached` ends the lock in force.
  TimeLimit(std::function<void(std::string_view event, const std::string& payload)> emit,
            std::function<void()> reached);
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;
  ~TimeLimit() { stop(); }

  // For the lock that has just been taken; 0 seconds: none.
  void start(std::uint32_t seconds);
  // The lock ended some other way.
  void stop();

 private:
  static gboolean tick(gpointer data);
  void schedule();

  std::function<void(std::string_view, const std::string&)> emit_;
  std::function<void()> reached_;
  gint64 deadline_us_ = 0;  // on the monotonic clock
  guint source_ = 0;
};

}  // namespace brixel::shell
