#pragma once
// Waiting for keys to come up. A slave keyboard taken while one of its keys is down
// leaves that key down in its master for good, and a key still held when the lock
// ends would repeat into the focused window; both waits are bounded. Grab thread
// only (its own connection).
#include <xcb/xcb.h>

#include <chrono>

namespace brixel::lock {

// How often a wait for keys looks again.
inline constexpr std::chrono::milliseconds kKeysUpPoll{10};

class GrabResources;
class InputWatch;

// True when the core keyboard has no key down (or cannot say). Only before the
// slaves are taken: a grabbed slave floats, and its keys no longer show there.
bool no_key_down(xcb_connection_t* c);

// The pointer goes back at once; the keyboard only once no key the grab saw go down
// is still down (or after a few seconds), reading the events meanwhile.
void release_when_keys_up(GrabResources& grab, InputWatch& watch);

}  // namespace brixel::lock
