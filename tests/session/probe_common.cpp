/*
 * Wraps the X requests that the probe's commands share into blocking calls, each reply held by an
 * owner that frees it. Both device lists announce the XInput version before they query. A missing
 * reply turns into an empty list, -1 or false, which the commands then handle. Output is flushed
 * line by line, so a process reading the pipe sees it while the probe still runs.
 */
#include "probe_common.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "lock/x11/x_error_text.h"

namespace brixel::probe {

xcb_screen_t* screen_of(xcb_connection_t* c) {
  return xcb_setup_roots_iterator(xcb_get_setup(c)).data;
}

std::vector<Device> master_devices(xcb_connection_t* c) {
  // The answer is not looked at; the request tells the server that this client speaks XInput 2.2.
  Reply<xcb_input_xi_query_version_reply_t> version(
      xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  Reply<xcb_input_xi_query_device_reply_t> reply(xcb_input_xi_query_device_reply(
      c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL_MASTER), nullptr));
  std::vector<Device> devices;
  if (!reply) return devices;
  for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem > 0;
       xcb_input_xi_device_info_next(&it)) {
    if (it.data->type == XCB_INPUT_DEVICE_TYPE_MASTER_POINTER) {
      // The type is a string literal, so Device can keep a bare pointer to it after the reply is
      // freed.
      devices.push_back({it.data->deviceid, "MASTER_POINTER"});
    } else if (it.data->type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD) {
      devices.push_back({it.data->deviceid, "MASTER_KEYBOARD"});
    }
  }
  return devices;
}

std::vector<AnyDevice> all_devices(xcb_connection_t* c) {
  Reply<xcb_input_xi_query_version_reply_t> version(
      xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  Reply<xcb_input_xi_query_device_reply_t> reply(xcb_input_xi_query_device_reply(
      c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr));
  std::vector<AnyDevice> devices;
  if (!reply) return devices;
  for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem > 0;
       xcb_input_xi_device_info_next(&it)) {
    // The name in the reply is counted, not zero-terminated, so its length has to be passed; the
    // string copies it before the reply goes.
    devices.push_back({it.data->deviceid, it.data->type, it.data->attachment,
                       std::string(xcb_input_xi_device_info_name(it.data),
                                   xcb_input_xi_device_info_name_length(it.data))});
  }
  return devices;
}

std::string status_name(int status) {
  // This must come before the cast below, which would turn -1 into 255.
  if (status < 0) return "ERROR";
  if (status == XCB_GRAB_STATUS_SUCCESS) return "SUCCESS";
  return lock::grab_status_name(static_cast<std::uint8_t>(status));
}

int grab(xcb_connection_t* c, const Device& device) {
  const std::uint32_t mask = 0x7C;
  Reply<xcb_input_xi_grab_device_reply_t> reply(xcb_input_xi_grab_device_reply(
      c,
      xcb_input_xi_grab_device(c, screen_of(c)->root, XCB_CURRENT_TIME, XCB_NONE, device.id,
                               XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_MODE_22_ASYNC,
                               XCB_INPUT_GRAB_OWNER_NO_OWNER, 1, &mask),
      nullptr));
  // Success is status 0, so a missing reply needs a value no status can have.
  return reply ? reply->status : -1;
}

void ungrab(xcb_connection_t* c, const Device& device) {
  xcb_input_xi_ungrab_device(c, XCB_CURRENT_TIME, device.id);
  // An ungrab has no reply; the round trip makes sure the server has handled it before the caller
  // goes on.
  round_trip(c);
}

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void wait_for_stdin_close() {
  char buffer[64];
  // Input is discarded; end of file (0) and a read error (-1) both end the wait.
  while (read(0, buffer, sizeof buffer) > 0) {
  }
}

bool use_xkb(xcb_connection_t* c) {
  Reply<xcb_xkb_use_extension_reply_t> reply(xcb_xkb_use_extension_reply(
      c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
  // The server refuses other XKB requests from a client that has not done this, so the keyboard
  // commands call it first.
  return reply && reply->supported;
}

std::string hex(std::uint32_t value) {
  // The longest text, "0xffffffff", takes 10 characters and its terminator.
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

}  // namespace brixel::probe
