#pragma once
// What the lock tells the page from the grab thread and the Wayland hold: the keys
// it sees (through a channel of their own; the page shows them in diagnostic mode),
// a long press, the exit code typed so far, and the end of the lock (names and
// payloads in events/events.h).
#include <cstdint>

#include "events/app_handle.h"

namespace brixel::lock_events {

// One key event seen by the grab; the payload of "hook-key".
struct KeySeen {
  std::uint32_t x_keycode;  // X11 key code as delivered
  bool down;                // true for a press
};

// Main thread, once, first thing in the setup hook. Later calls do nothing.
void init(events::AppHandle app);

// Main thread, on the way out, after the grab has ended and the handle given to
// init has been disconnected: stops the forwarding thread and waits for it. Keys
// reported and events emitted afterwards go nowhere. Later calls do nothing.
void shutdown();

// Any thread (the grab thread). Never blocks and never allocates: a report that
// does not fit in the channel is dropped.
void report_key(std::uint32_t x_keycode, bool down);

// Any thread (the grab thread). Sends "auto-unlock" to the page.
void emit_auto_unlock();

// Any thread (the grab thread). Sends "long-press" to the page: `down` true when a
// pointer press starts the two-second measurement, false when a release ends it.
// Each call is one event, delivered in call order with "auto-unlock".
void emit_long_press(bool down);

// Any thread (the grab thread, the Wayland hold). Sends "exit-code" to the page:
// `typed` letters of the exit code are typed so far, 0 after a wrong one. Delivered
// in call order with the other events of this module.
void emit_exit_code(int typed);

// Any thread. True exactly when BRIXEL_DIAG is the one character "1".
bool is_diag_mode();

}  // namespace brixel::lock_events
