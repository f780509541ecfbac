/*
 * Asks the X server for its input devices and flattens the variable-length reply into plain Device
 * values. query_devices does the round trip and devices_in the unpacking, so the result no longer
 * depends on the reply's memory.
 */
#include "lock/x11/input_device.h"

#include "common/log_line.h"
#include "lock/x11/x_error_text.h"
#include "lock/x11/xcb_owners.h"

namespace brixel::lock {

std::vector<Device> devices_in(const xcb_input_xi_query_device_reply_t& reply) {
  std::vector<Device> devices;
  for (auto it = xcb_input_xi_query_device_infos_iterator(&reply); it.rem > 0;
       xcb_input_xi_device_info_next(&it)) {
    Device device{it.data->deviceid, it.data->type, it.data->enabled != 0, false, false};
    for (auto cls = xcb_input_xi_device_info_classes_iterator(it.data); cls.rem > 0;
         xcb_input_device_class_next(&cls)) {
      // Classes arrive one per step, so the flags accumulate: a key class followed by a button
      // class leaves both set.
      device.keys |= cls.data->type == XCB_INPUT_DEVICE_CLASS_TYPE_KEY;
      device.buttons |= cls.data->type == XCB_INPUT_DEVICE_CLASS_TYPE_BUTTON;
    }
    devices.push_back(device);
  }
  return devices;
}

std::vector<Device> query_devices(xcb_connection_t* c, bool report) {
  const auto cookie = xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL);
  if (xcb_connection_has_error(c)) {
    if (report) {
      log_line("xi_query_device send failed: " +
               connection_error_text(xcb_connection_has_error(c)));
    }
    // An empty list stands for failure here, so a caller that must tell it from a server without
    // devices has to check further.
    return {};
  }
  xcb_generic_error_t* raw_error = nullptr;
  XcbPtr<xcb_input_xi_query_device_reply_t> reply(
      xcb_input_xi_query_device_reply(c, cookie, &raw_error));
  // Takes ownership of the server's error, if there was one. When the connection broke instead,
  // both pointers are null and the text comes from the connection's state.
  XcbPtr<xcb_generic_error_t> error(raw_error);
  if (!reply) {
    if (report) {
      log_line("xi_query_device reply failed: " +
               (error ? protocol_error_text(*error)
                      : connection_error_text(xcb_connection_has_error(c))));
    }
    return {};
  }
  return devices_in(*reply);
}

std::string id_list(const std::vector<xcb_input_device_id_t>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(ids[i]);
  }
  return text + "]";
}

}  // namespace brixel::lock
