/*
 * Asks the server for the core keyboard's key bitmap and tests that every byte is zero.
 */
#include "lock/x11/keys_up.h"

#include <algorithm>
#include <iterator>

#include "lock/x11/xcb_owners.h"

namespace brixel::lock {

bool no_key_down(xcb_connection_t* c) {
  XcbPtr<xcb_query_keymap_reply_t> keymap(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr));
  // One bit per key code: key 38 held sets bit 6 of byte 4.
  return !keymap || std::all_of(std::begin(keymap->keys), std::end(keymap->keys),
                                [](std::uint8_t bits) { return bits == 0; });
}

}  // namespace brixel::lock
