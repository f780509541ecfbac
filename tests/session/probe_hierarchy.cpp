// The grab probe's device commands: the hierarchy, new master pairs, typing
// through one of them.
#include <xcb/xtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "probe_common.h"

namespace brixel::probe {

int devices(xcb_connection_t* c) {
  for (const AnyDevice& d : all_devices(c)) {
    print_line(std::to_string(d.id) + " " + device_type_name(static_cast<std::uint16_t>(d.type)) +
               " " + std::to_string(d.attachment) + " " + d.name);
  }
  return 0;
}

// One AddMaster change: the fixed part, then the name padded to four bytes.
int add_master(xcb_connection_t* c, const std::string& name) {
  std::vector<std::uint8_t> change(sizeof(xcb_input_add_master_t) + (name.size() + 3) / 4 * 4);
  auto* add = reinterpret_cast<xcb_input_add_master_t*>(change.data());
  add->type = XCB_INPUT_HIERARCHY_CHANGE_TYPE_ADD_MASTER;
  add->len = static_cast<std::uint16_t>(change.size() / 4);
  add->name_len = static_cast<std::uint16_t>(name.size());
  add->send_core = 1;
  add->enable = 1;
  std::memcpy(change.data() + sizeof(xcb_input_add_master_t), name.data(), name.size());
  const std::vector<AnyDevice> before = all_devices(c);
  Reply<xcb_generic_error_t> error(xcb_request_check(
      c, xcb_input_xi_change_hierarchy_checked(
             c, 1, reinterpret_cast<const xcb_input_hierarchy_change_t*>(change.data()))));
  if (error) return 1;
  int pointer = 0;
  int keyboard = 0;
  for (const AnyDevice& d : all_devices(c)) {
    if (d.name == name + " pointer") pointer = d.id;
    if (d.name == name + " keyboard") keyboard = d.id;
  }
  if (pointer == 0 || keyboard == 0) return 1;
  print_line(std::to_string(pointer) + " " + std::to_string(keyboard));
  return 0;
}

// A new master pair, grabbed at once by this client as it appears; prints
// "<pointer id> <keyboard id> <pointer status> <keyboard status>", then "ready", and
// holds it until standard input closes.
int add_master_held(xcb_connection_t* c, const std::string& name) {
  // With the server grabbed no other client is heard until the pair is held: the
  // lock cannot take it first.
  xcb_grab_server(c);
  if (add_master(c, name) != 0) return 1;
  int pointer = 0;
  int keyboard = 0;
  for (const AnyDevice& d : all_devices(c)) {
    if (d.name == name + " pointer") pointer = d.id;
    if (d.name == name + " keyboard") keyboard = d.id;
  }
  const int pointer_status = grab(c, {static_cast<xcb_input_device_id_t>(pointer), ""});
  const int keyboard_status = grab(c, {static_cast<xcb_input_device_id_t>(keyboard), ""});
  xcb_ungrab_server(c);
  round_trip(c);
  print_line(std::string(status_name(pointer_status)) + " " + status_name(keyboard_status));
  print_line("ready");
  wait_for_stdin_close();
  return 0;
}

int remove_master(xcb_connection_t* c, int pointer) {
  xcb_input_remove_master_t remove{};
  remove.type = XCB_INPUT_HIERARCHY_CHANGE_TYPE_REMOVE_MASTER;
  remove.len = sizeof remove / 4;
  remove.deviceid = static_cast<xcb_input_device_id_t>(pointer);
  remove.return_mode = XCB_INPUT_CHANGE_MODE_FLOAT;
  Reply<xcb_generic_error_t> error(xcb_request_check(
      c, xcb_input_xi_change_hierarchy_checked(
             c, 1, reinterpret_cast<const xcb_input_hierarchy_change_t*>(&remove))));
  return error ? 1 : 0;
}

// The test extension types through the keyboard paired with the client's pointer.
int type_via(xcb_connection_t* c, int pointer, std::uint8_t code) {
  Reply<xcb_input_xi_query_version_reply_t> version(
      xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  Reply<xcb_generic_error_t> error(
      xcb_request_check(c, xcb_input_xi_set_client_pointer_checked(
                               c, XCB_NONE, static_cast<xcb_input_device_id_t>(pointer))));
  if (error) return 1;
  const xcb_window_t root = screen_of(c)->root;
  xcb_test_fake_input(c, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, root, 0, 0, 0);
  xcb_test_fake_input(c, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, root, 0, 0, 0);
  round_trip(c);
  return 0;
}

}  // namespace brixel::probe
