#pragma once
// Waiting for keys to come up. A slave keyboard taken while one of its keys is down
// leaves that key down in its master for good, and a key still held when the lock
// ends would repeat into the focused window (that wait, which reads the events
// through the input watch, is `release_when_keys_up` in input_watch.h); both waits
// are bounded. Grab thread only (its own connection).
#include <xcb/xcb.h>

#include <chrono>

namespace brixel::lock {

// How often a wait for keys looks again.
inline constexpr std::chrono::milliseconds kKeysUpPoll{10};

// True when the core keyboard has no key down (or cannot say). Only before the
// slaves are taken: a grabbed slave floats, and its keys no longer show there.
bool no_key_down(xcb_connection_t* c);

}  // namespace brixel::lock
