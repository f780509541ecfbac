#include "shell/time_limit.h"

#include <utility>

#include "events/events.h"

namespace brixel::shell {
namespace {

constexpr gint64 kSecondUs = G_USEC_PER_SEC;

}  // namespace

TimeLimit::TimeLimit(std::function<void(std::string_view, const std::string&)> emit,
                     std::function<void()> reached)
    : emit_(std::move(emit)), reached_(std::move(reached)) {}

void TimeLimit::start(std::uint32_t seconds) {
  stop();
  if (seconds == 0) return;
  deadline_us_ = g_get_monotonic_time() + static_cast<gint64>(seconds) * kSecondUs;
  emit_(events::kTimeLeft, events::time_left_payload(seconds));
  schedule();
}

void TimeLimit::stop() {
  if (source_ != 0) g_source_remove(source_);
  source_ = 0;
}

// Wakes when the whole seconds left drop by one, so the page's count and the end
// follow the deadline itself rather than the sum of late ticks.
void TimeLimit::schedule() {
  const gint64 left_us = deadline_us_ - g_get_monotonic_time();
  const gint64 to_next_us = left_us <= 0 ? 0 : (left_us - 1) % kSecondUs + 1;
  source_ = g_timeout_add(static_cast<guint>((to_next_us + 999) / 1000), tick, this);
}

gboolean TimeLimit::tick(gpointer data) {
  auto* self = static_cast<TimeLimit*>(data);
  self->source_ = 0;
  const gint64 left_us = self->deadline_us_ - g_get_monotonic_time();
  if (left_us <= 0) {
    self->reached_();
    return G_SOURCE_REMOVE;
  }
  const auto seconds = static_cast<std::uint32_t>((left_us + kSecondUs - 1) / kSecondUs);
  self->emit_(events::kTimeLeft, events::time_left_payload(seconds));
  self->schedule();
  return G_SOURCE_REMOVE;
}

}  // namespace brixel::shell
