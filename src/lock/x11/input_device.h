#pragma once
// The input devices as XInput2 describes them, and which of them a lock takes.
// Pure, except query_devices, which asks the server on the caller's connection (the
// thread that owns that connection).
#include <xcb/xinput.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brixel::lock {

// How log lines (and the tests' probe) name a device type.
inline const char* device_type_name(std::uint16_t type) {
  switch (type) {
    case XCB_INPUT_DEVICE_TYPE_MASTER_POINTER:
      return "MASTER_POINTER";
    case XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD:
      return "MASTER_KEYBOARD";
    case XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER:
      return "SLAVE_POINTER";
    case XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD:
      return "SLAVE_KEYBOARD";
    default:
      return "FLOATING_SLAVE";
  }
}

// One input device as XIQueryDevice describes it.
struct Device {
  xcb_input_device_id_t id;
  std::uint16_t type;
  bool enabled;
  bool keys;     // has a key class
  bool buttons;  // has a button class

  bool master() const {
    return type == XCB_INPUT_DEVICE_TYPE_MASTER_POINTER ||
           type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD;
  }
  // Slaves whose events would bypass the master grabs: every slave keyboard (an
  // XInput2 client may listen to it directly) and every floating slave.
  bool taken_as_slave() const {
    return type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD ||
           type == XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE;
  }
  // Only these may hold the long press: a keyboard's button (MouseKeys) never does.
  bool pointing() const {
    return type == XCB_INPUT_DEVICE_TYPE_MASTER_POINTER ||
           type == XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER ||
           (type == XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE && buttons && !keys);
  }
  // "id=3 (MASTER_KEYBOARD)"
  std::string name() const {
    return "id=" + std::to_string(id) + " (" + device_type_name(type) + ")";
  }
};

std::vector<Device> devices_in(const xcb_input_xi_query_device_reply_t& reply);

// Every input device, in the server's order; none when the query fails (and, with
// `report`, a line saying why).
std::vector<Device> query_devices(xcb_connection_t* c, bool report);

// "[2, 3]"
std::string id_list(const std::vector<xcb_input_device_id_t>& ids);

}  // namespace brixel::lock
