#include "lock/x11/grab_witness.h"

#include <xcb/xinput.h>

#include "lock/x11/grab_take.h"
#include "lock/x11/x_error_text.h"

namespace brixel::lock {
namespace {

// One XIGrabDevice with no events and no cursor; its status, or nothing when it
// failed altogether.
std::optional<std::uint8_t> try_grab(xcb_connection_t* c, xcb_window_t root,
                                     xcb_input_device_id_t device, xcb_cursor_t cursor,
                                     std::uint32_t mask) {
  XcbPtr<xcb_input_xi_grab_device_reply_t> reply(xcb_input_xi_grab_device_reply(
      c,
      xcb_input_xi_grab_device(c, root, XCB_CURRENT_TIME, cursor, device,
                               XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_MODE_22_ASYNC,
                               XCB_INPUT_GRAB_OWNER_NO_OWNER, 1, &mask),
      nullptr));
  if (!reply) return std::nullopt;
  return reply->status;
}

}  // namespace

GrabWitness::GrabWitness() : connection_(xcb_connect(nullptr, nullptr)) {
  if (!usable()) return;
  // The server answers XI2 requests in the form of the version we announce.
  XcbPtr<xcb_input_xi_query_version_reply_t> version(xcb_input_xi_query_version_reply(
      connection_.get(), xcb_input_xi_query_version(connection_.get(), 2, 2), nullptr));
}

bool GrabWitness::usable() const {
  return xcb_connection_has_error(connection_.get()) == 0;
}

std::string GrabWitness::error_text() const {
  return connection_error_text(xcb_connection_has_error(connection_.get()));
}

std::optional<std::string> GrabWitness::check(GrabResources& grab, xcb_window_t root) {
  // Without its witness the lock could not tell that it no longer holds.
  if (!usable()) return "its witness connection closed (" + error_text() + ")";
  for (const Device& device : grab.held()) {
    if (!device.master()) continue;
    const std::optional<std::uint8_t> seen =
        try_grab(connection_.get(), root, device.id, XCB_NONE, 0);
    if (seen == XCB_GRAB_STATUS_SUCCESS) {
      xcb_input_xi_ungrab_device(connection_.get(), XCB_CURRENT_TIME, device.id);
      round_trip(connection_.get());
      return "XI2 grab of " + device.name() + " was let go by the server";
    }
    if (seen != XCB_GRAB_STATUS_ALREADY_GRABBED) continue;  // frozen, or the device went
    // Held: by the lock, which may take it again as often as it likes, or by another.
    const std::optional<std::uint8_t> own =
        try_grab(grab.connection(), root, device.id, grab.cursor(), kGrabMask);
    if (own == XCB_GRAB_STATUS_ALREADY_GRABBED)
      return "XI2 grab of " + device.name() + " was taken by another client";
  }
  return std::nullopt;
}

}  // namespace brixel::lock
