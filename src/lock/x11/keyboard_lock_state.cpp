/*
 * Reads the core keyboard's modifier and group state through XKB, and later builds a single
 * restoring request from it.
 */
#include "lock/x11/keyboard_lock_state.h"

#include "lock/x11/xcb_owners.h"
#include "lock/x11/xcb_xkb.h"

namespace brixel::lock {

std::optional<KeyboardState> read_keyboard_state(xcb_connection_t* c) {
  XcbPtr<xcb_xkb_get_state_reply_t> state(
      xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD), nullptr));
  if (!state) return std::nullopt;
  return KeyboardState{state->lockedMods, state->latchedMods, state->lockedGroup};
}

void restore_keyboard_state(xcb_connection_t* c, const KeyboardState& s) {
  // All eight modifier locks are set. The last mask names the latches to touch, leaving out those
  // latched before: 0x01 gives 0xFE.
  xcb_xkb_latch_lock_state(c, XCB_XKB_ID_USE_CORE_KBD, 0xFF, s.locked_mods, 1, s.locked_group,
                           static_cast<std::uint8_t>(~s.latched_mods), 0, 0);
}

}  // namespace brixel::lock
