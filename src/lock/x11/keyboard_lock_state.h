#pragma once
// The core keyboard's lock state (Caps Lock, Num Lock, latched modifiers, the
// layout group): read when a lock begins, given back when it ends, so no key typed
// while locked outlives it. Grab thread only (its own connection, XKB in use).
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>

namespace brixel::lock {

struct KeyboardState {
  std::uint8_t locked_mods;
  std::uint8_t latched_mods;
  std::uint8_t locked_group;
};

std::optional<KeyboardState> read_keyboard_state(xcb_connection_t* c);

// Sent after the ungrabs: the slave keyboards are attached again by then, and the
// server passes the core keyboard's new state on to them. Not awaited.
void restore_keyboard_state(xcb_connection_t* c, const KeyboardState& state);

}  // namespace brixel::lock
