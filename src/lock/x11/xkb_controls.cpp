#include "lock/x11/xkb_controls.h"

#include <xcb/xcb.h>

#include <cstdio>

#include "lock/x11/xcb_owners.h"
#include "lock/x11/xcb_xkb.h"

namespace brixel::lock::xkb {

using Connection = XcbConnection;

std::optional<std::uint32_t> read_enabled_controls() {
  const Connection c = connect_with_xkb();
  if (!c) return std::nullopt;
  XcbPtr<xcb_xkb_get_controls_reply_t> reply(xcb_xkb_get_controls_reply(
      c.get(), xcb_xkb_get_controls(c.get(), XCB_XKB_ID_USE_CORE_KBD), nullptr));
  if (!reply) return std::nullopt;
  return reply->enabledControls;
}

bool write_enabled_controls(std::uint32_t affect, std::uint32_t values) {
  const Connection c = connect_with_xkb();
  if (!c) return false;
  // Only the enabled-controls word changes; every other field is left as it is, the
  // per-key repeat table included (the request carries one all the same).
  const std::uint8_t unused_per_key_repeat[32] = {};
  XcbPtr<xcb_generic_error_t> error(xcb_request_check(
      c.get(),
      xcb_xkb_set_controls_checked(c.get(), XCB_XKB_ID_USE_CORE_KBD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                   0, affect, values & affect, XCB_XKB_CONTROL_CONTROLS_ENABLED, 0,
                                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, unused_per_key_repeat)));
  return !error && !xcb_connection_has_error(c.get());
}

std::string hex(std::uint32_t controls) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", controls);
  return text;
}

}  // namespace brixel::lock::xkb
