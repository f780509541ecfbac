#pragma once
// The XCB binding of the X keyboard extension. Its header names a struct member
// `explicit`, which C++ reserves, so the word is renamed while it is read.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include "lock/x11/xcb_owners.h"

namespace brixel::lock {

// A connection of its own to the default display on which XKB requests may be made,
// or none. Any thread.
inline XcbConnection connect_with_xkb() {
  XcbConnection c(xcb_connect(nullptr, nullptr));
  if (xcb_connection_has_error(c.get())) return nullptr;
  XcbPtr<xcb_xkb_use_extension_reply_t> use(xcb_xkb_use_extension_reply(
      c.get(), xcb_xkb_use_extension(c.get(), XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION),
      nullptr));
  if (!use || !use->supported) return nullptr;
  return c;
}

}  // namespace brixel::lock
