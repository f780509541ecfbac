#pragma once
// What the grab probe's commands share: owners, the device lists, one grab, and
// the output. The probe is a separate X client with one thread.
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <string>
#include <vector>

#include "lock/x11/input_device.h"
#include "lock/x11/xcb_owners.h"
#include "lock/x11/xcb_xkb.h"

namespace brixel::probe {

using lock::device_type_name;
using lock::round_trip;
template <typename T>
using Reply = lock::XcbPtr<T>;
using Connection = lock::XcbConnection;

struct Device {
  xcb_input_device_id_t id;
  const char* type;
};

struct AnyDevice {
  int id;
  int type;
  int attachment;
  std::string name;
};

xcb_screen_t* screen_of(xcb_connection_t* c);
std::vector<Device> master_devices(xcb_connection_t* c);
// Every input device, slaves included.
std::vector<AnyDevice> all_devices(xcb_connection_t* c);
// "SUCCESS", a status as the lock names it, or "ERROR" (-1: no reply).
std::string status_name(int status);
// One XIGrabDevice on the root window with the lock's mask; its status, -1 on error.
int grab(xcb_connection_t* c, const Device& device);
void ungrab(xcb_connection_t* c, const Device& device);
void print_line(const std::string& line);
void wait_for_stdin_close();
bool use_xkb(xcb_connection_t* c);
std::string hex(std::uint32_t value);

// The keyboard's commands (probe_keyboard.cpp).
int keyboard(xcb_connection_t* c);
int actions(xcb_connection_t* c);
int set_controls(xcb_connection_t* c, std::uint32_t on, std::uint32_t off);
int lock_modifiers(xcb_connection_t* c, std::uint8_t mods, std::uint8_t group);
int break_grab(xcb_connection_t* c);

// The device hierarchy's commands (probe_hierarchy.cpp).
int devices(xcb_connection_t* c);
int add_master(xcb_connection_t* c, const std::string& name);
int add_master_held(xcb_connection_t* c, const std::string& name);
int remove_master(xcb_connection_t* c, int pointer);
int type_via(xcb_connection_t* c, int pointer, std::uint8_t code);

}  // namespace brixel::probe
