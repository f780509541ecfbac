/*
 * Turns a stream of press events into running totals: saw() raises a count and a changed flag, and
 * the timer callback tell() clears the flag and emits both totals, so a burst within one tick
 * costs one event.
 */
#include "shell/held_back.h"

#include <utility>

#include "events/events.h"

namespace brixel::shell {
namespace {

constexpr guint kTellEveryMs = 250;

// Only a press counts: its release, a repeat's, is the same key.
bool is_press(std::string_view payload) {
  return payload.find("\"down\":true") != std::string_view::npos;
}

}  // namespace

HeldBack::HeldBack(std::function<void(std::string_view, const std::string&)> emit)
    : emit_(std::move(emit)) {}

void HeldBack::start() {
  // Starting twice would otherwise lose the earlier timer's id and leave it running.
  stop();
  keys_ = 0;
  clicks_ = 0;
  changed_ = false;
  source_ = g_timeout_add(kTellEveryMs, tell, this);
}

void HeldBack::stop() {
  if (source_ != 0) g_source_remove(source_);
  source_ = 0;
}

void HeldBack::saw(std::string_view event, std::string_view payload) {
  // A non-zero source_ doubles as the mark that counting is on.
  if (source_ == 0 || !is_press(payload)) return;
  if (event == events::kHookKey) {
    ++keys_;
  } else if (event == events::kLongPress) {
    ++clicks_;
  } else {
    return;
  }
  changed_ = true;
}

gboolean HeldBack::tell(gpointer data) {
  auto* self = static_cast<HeldBack*>(data);
  if (self->changed_) {
    self->changed_ = false;
    self->emit_(events::kHeldBack, events::held_back_payload(self->keys_, self->clicks_));
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace brixel::shell
