// A separate X client that looks at the input lock from outside. One line per fact
// on standard output:
//   grab_probe list                  "<id> <MASTER_POINTER|MASTER_KEYBOARD>" per master device
//   grab_probe try                   "<id> <type> <status>" after trying to grab each one
//                                    (a successful grab is released at once)
//   grab_probe hold pointer|keyboard|both
//                                    grabs, prints "<id> <type> <status>" then "ready",
//                                    and holds until standard input closes
//   grab_probe cursor                "<width> <height> <visible pixels>" of the cursor shown
//   grab_probe watch                 a focused full-screen window; prints "window <id>",
//                                    then "key <press|release> <code>" and
//                                    "button <press|release> <n>" for what reaches it,
//                                    until standard input closes
//   grab_probe clients <pid>         "clients <n> pid <m> cursors <k>": X clients in all,
//                                    those of process <pid>, and the cursors they own
//   grab_probe close <window>        asks the window manager to close <window>, as a
//                                    taskbar does (_NET_CLOSE_WINDOW)
//   grab_probe devices               "<id> <type> <attachment> <name>" per input device
//   grab_probe listen                an XInput2 key listener on the root window for every
//                                    device (slaves included); prints "ready", then
//                                    "key <press|release> <code> device <id> source <id>"
//                                    until standard input closes
//   grab_probe keyboard              the XKB state of every keyboard, its controls, the
//                                    buttons each master pointer holds down and the keys
//                                    the core keyboard holds down, one fact per line
//   grab_probe actions               "actions <id> breaking <n> digest <hex>" per keyboard:
//                                    how many key actions end a grab or the server, and a
//                                    digest of all its key actions
//   grab_probe controls <on> <off>   turns XKB boolean controls (hex masks) on and off on
//                                    the core keyboard, as a user's settings would
//   grab_probe lock-modifiers <mods> <group>
//                                    sets the core keyboard's locked modifiers and group
//   grab_probe add-master <name>     adds a master pointer and keyboard pair; prints
//                                    "<pointer id> <keyboard id>"
//   grab_probe add-master-held <name>
//                                    adds a master pair and grabs it at once; prints
//                                    "<pointer id> <keyboard id>", the two statuses, then
//                                    "ready", and holds it until standard input closes
//   grab_probe kill-windowless <pid> XKillClient on every X client of <pid> that owns
//                                    no window; prints "killed <n>"
//   grab_probe remove-master <id>    removes the master pair of pointer <id>
//   grab_probe type-via <id> <code>  presses and releases key <code> through the test
//                                    keyboard of master pointer <id>'s pair
#include <poll.h>
#include <strings.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lock/input_device.h"
#include "lock/xcb_owners.h"
#include "lock/xcb_xkb.h"

namespace {

using brixel::lock::device_type_name;
using brixel::lock::round_trip;
template <typename T>
using Reply = brixel::lock::XcbPtr<T>;
using Connection = brixel::lock::XcbConnection;

struct Device {
  xcb_input_device_id_t id;
  const char* type;
};

xcb_screen_t* screen_of(xcb_connection_t* c) {
  return xcb_setup_roots_iterator(xcb_get_setup(c)).data;
}

std::vector<Device> master_devices(xcb_connection_t* c) {
  Reply<xcb_input_xi_query_version_reply_t> version(
      xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  Reply<xcb_input_xi_query_device_reply_t> reply(xcb_input_xi_query_device_reply(
      c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL_MASTER), nullptr));
  std::vector<Device> devices;
  if (!reply) return devices;
  for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem > 0;
       xcb_input_xi_device_info_next(&it)) {
    if (it.data->type == XCB_INPUT_DEVICE_TYPE_MASTER_POINTER) {
      devices.push_back({it.data->deviceid, "MASTER_POINTER"});
    } else if (it.data->type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD) {
      devices.push_back({it.data->deviceid, "MASTER_KEYBOARD"});
    }
  }
  return devices;
}

const char* status_name(int status) {
  switch (status) {
    case XCB_GRAB_STATUS_SUCCESS:
      return "SUCCESS";
    case XCB_GRAB_STATUS_ALREADY_GRABBED:
      return "ALREADY_GRABBED";
    case XCB_GRAB_STATUS_INVALID_TIME:
      return "INVALID_TIME";
    case XCB_GRAB_STATUS_NOT_VIEWABLE:
      return "NOT_VIEWABLE";
    case XCB_GRAB_STATUS_FROZEN:
      return "FROZEN";
    default:
      return "ERROR";
  }
}

int grab(xcb_connection_t* c, const Device& device) {
  const std::uint32_t mask = 0x7C;
  Reply<xcb_input_xi_grab_device_reply_t> reply(xcb_input_xi_grab_device_reply(
      c,
      xcb_input_xi_grab_device(c, screen_of(c)->root, XCB_CURRENT_TIME, XCB_NONE, device.id,
                               XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_MODE_22_ASYNC,
                               XCB_INPUT_GRAB_OWNER_NO_OWNER, 1, &mask),
      nullptr));
  return reply ? reply->status : -1;
}

void ungrab(xcb_connection_t* c, const Device& device) {
  xcb_input_xi_ungrab_device(c, XCB_CURRENT_TIME, device.id);
  round_trip(c);
}

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void wait_for_stdin_close() {
  char buffer[64];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
}

int list(xcb_connection_t* c) {
  for (const Device& d : master_devices(c)) print_line(std::to_string(d.id) + " " + d.type);
  return 0;
}

int try_grab(xcb_connection_t* c) {
  for (const Device& d : master_devices(c)) {
    const int status = grab(c, d);
    print_line(std::to_string(d.id) + " " + d.type + " " + status_name(status));
    if (status == XCB_GRAB_STATUS_SUCCESS) ungrab(c, d);
  }
  return 0;
}

int hold(xcb_connection_t* c, const std::string& which) {
  std::vector<Device> held;
  for (const Device& d : master_devices(c)) {
    const bool wanted = which == "both" ||
                        (which == "pointer" && !std::strcmp(d.type, "MASTER_POINTER")) ||
                        (which == "keyboard" && !std::strcmp(d.type, "MASTER_KEYBOARD"));
    if (!wanted) continue;
    const int status = grab(c, d);
    print_line(std::to_string(d.id) + " " + d.type + " " + status_name(status));
    if (status == XCB_GRAB_STATUS_SUCCESS) held.push_back(d);
  }
  print_line("ready");
  wait_for_stdin_close();
  for (const Device& d : held) ungrab(c, d);
  return 0;
}

int cursor(xcb_connection_t* c) {
  Reply<xcb_xfixes_query_version_reply_t> version(
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
  Reply<xcb_xfixes_get_cursor_image_reply_t> image(
      xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
  if (!image) return 1;
  const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(image.get());
  const int count = xcb_xfixes_get_cursor_image_cursor_image_length(image.get());
  int visible = 0;
  for (int i = 0; i < count; ++i) visible += (pixels[i] >> 24) != 0;
  print_line(std::to_string(image->width) + " " + std::to_string(image->height) + " " +
             std::to_string(visible));
  return 0;
}

int watch(xcb_connection_t* c) {
  xcb_screen_t* screen = screen_of(c);
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {1,  // override-redirect: stays where it is, over everything
                                  XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                      XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                    screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(c, window);
  round_trip(c);
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  round_trip(c);
  print_line("window " + std::to_string(window));
  pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {0, POLLIN, 0}};
  for (;;) {
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
      const int type = event->response_type & 0x7F;
      const auto detail = reinterpret_cast<xcb_key_press_event_t*>(event.get())->detail;
      if (type == XCB_KEY_PRESS) print_line("key press " + std::to_string(detail));
      if (type == XCB_KEY_RELEASE) print_line("key release " + std::to_string(detail));
      if (type == XCB_BUTTON_PRESS) print_line("button press " + std::to_string(detail));
      if (type == XCB_BUTTON_RELEASE) print_line("button release " + std::to_string(detail));
    }
    if (xcb_connection_has_error(c)) return 1;
    if (poll(fds, 2, -1) < 0) return 1;
    if (fds[1].revents) {
      char buffer[64];
      if (read(0, buffer, sizeof buffer) <= 0) return 0;
    }
  }
}

int clients(xcb_connection_t* c, std::uint32_t pid) {
  Reply<xcb_res_query_clients_reply_t> all(
      xcb_res_query_clients_reply(c, xcb_res_query_clients(c), nullptr));
  const xcb_res_client_id_spec_t spec{0, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  Reply<xcb_res_query_client_ids_reply_t> ids(
      xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr));
  Reply<xcb_intern_atom_reply_t> cursor_atom(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, 6, "CURSOR"), nullptr));
  if (!all || !ids || !cursor_atom) return 1;
  int of_pid = 0;
  std::uint64_t cursors = 0;
  for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem > 0;
       xcb_res_client_id_value_next(&it)) {
    if (xcb_res_client_id_value_value_length(it.data) < 1 ||
        *xcb_res_client_id_value_value(it.data) != pid) {
      continue;
    }
    ++of_pid;
    Reply<xcb_res_query_client_resources_reply_t> resources(xcb_res_query_client_resources_reply(
        c, xcb_res_query_client_resources(c, it.data->spec.client), nullptr));
    if (!resources) continue;
    for (auto t = xcb_res_query_client_resources_types_iterator(resources.get()); t.rem > 0;
         xcb_res_type_next(&t)) {
      if (t.data->resource_type == cursor_atom->atom) cursors += t.data->count;
    }
  }
  print_line("clients " + std::to_string(all->num_clients) + " pid " + std::to_string(of_pid) +
             " cursors " + std::to_string(cursors));
  return 0;
}

struct AnyDevice {
  int id;
  int type;
  int attachment;
  std::string name;
};

std::vector<AnyDevice> all_devices(xcb_connection_t* c) {
  Reply<xcb_input_xi_query_version_reply_t> version(
      xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  Reply<xcb_input_xi_query_device_reply_t> reply(xcb_input_xi_query_device_reply(
      c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr));
  std::vector<AnyDevice> devices;
  if (!reply) return devices;
  for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem > 0;
       xcb_input_xi_device_info_next(&it)) {
    devices.push_back({it.data->deviceid, it.data->type, it.data->attachment,
                       std::string(xcb_input_xi_device_info_name(it.data),
                                   xcb_input_xi_device_info_name_length(it.data))});
  }
  return devices;
}

int devices(xcb_connection_t* c) {
  for (const AnyDevice& d : all_devices(c)) {
    print_line(std::to_string(d.id) + " " + device_type_name(static_cast<std::uint16_t>(d.type)) +
               " " + std::to_string(d.attachment) + " " + d.name);
  }
  return 0;
}

std::uint8_t xinput_opcode(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
  return ext ? ext->major_opcode : 0;
}

int listen(xcb_connection_t* c) {
  Reply<xcb_input_xi_query_version_reply_t> version(
      xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t bits;
  } mask{{XCB_INPUT_DEVICE_ALL, 1},
         XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE};
  Reply<xcb_generic_error_t> error(xcb_request_check(
      c, xcb_input_xi_select_events_checked(c, screen_of(c)->root, 1, &mask.head)));
  if (error) return 1;
  print_line("ready");
  const std::uint8_t opcode = xinput_opcode(c);
  pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {0, POLLIN, 0}};
  for (;;) {
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
      if ((event->response_type & 0x7F) != XCB_GE_GENERIC) continue;
      const auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event.get());
      if (generic->extension != opcode) continue;
      if (generic->event_type != XCB_INPUT_KEY_PRESS &&
          generic->event_type != XCB_INPUT_KEY_RELEASE)
        continue;
      const auto* key = reinterpret_cast<xcb_input_key_press_event_t*>(event.get());
      print_line(std::string("key ") +
                 (generic->event_type == XCB_INPUT_KEY_PRESS ? "press " : "release ") +
                 std::to_string(key->detail) + " device " + std::to_string(key->deviceid) +
                 " source " + std::to_string(key->sourceid));
    }
    if (xcb_connection_has_error(c)) return 1;
    if (poll(fds, 2, -1) < 0) return 1;
    if (fds[1].revents) {
      char buffer[64];
      if (read(0, buffer, sizeof buffer) <= 0) return 0;
    }
  }
}

bool use_xkb(xcb_connection_t* c) {
  Reply<xcb_xkb_use_extension_reply_t> reply(xcb_xkb_use_extension_reply(
      c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
  return reply && reply->supported;
}

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

void print_keyboard(xcb_connection_t* c, int device) {
  const std::string id = std::to_string(device);
  Reply<xcb_xkb_get_state_reply_t> state(
      xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, device), nullptr));
  if (state) {
    print_line("state " + id + " locked " + hex(state->lockedMods) + " latched " +
               hex(state->latchedMods) + " base " + hex(state->baseMods) + " group-locked " +
               std::to_string(state->lockedGroup) + " group-latched " +
               std::to_string(state->latchedGroup) + " pointer-buttons " + hex(state->ptrBtnState));
  }
  Reply<xcb_xkb_get_controls_reply_t> controls(
      xcb_xkb_get_controls_reply(c, xcb_xkb_get_controls(c, device), nullptr));
  if (controls) {
    const auto& k = *controls;
    print_line("controls " + id + " enabled " + hex(k.enabledControls) + " accessx-options " +
               hex(k.accessXOption) + " timeout " + std::to_string(k.accessXTimeout) + " " +
               hex(k.accessXTimeoutMask) + " " + hex(k.accessXTimeoutValues) + " " +
               hex(k.accessXTimeoutOptionsMask) + " " + hex(k.accessXTimeoutOptionsValues) +
               " mouse-keys " + std::to_string(k.mouseKeysDfltBtn) + " " +
               std::to_string(k.mouseKeysDelay) + " " + std::to_string(k.mouseKeysInterval) + " " +
               std::to_string(k.mouseKeysTimeToMax) + " " + std::to_string(k.mouseKeysMaxSpeed) +
               " " + std::to_string(k.mouseKeysCurve) + " slow " + std::to_string(k.slowKeysDelay) +
               " debounce " + std::to_string(k.debounceDelay) + " repeat " +
               std::to_string(k.repeatDelay) + " " + std::to_string(k.repeatInterval));
  }
}

int keyboard(xcb_connection_t* c) {
  if (!use_xkb(c)) return 1;
  print_keyboard(c, XCB_XKB_ID_USE_CORE_KBD);
  for (const AnyDevice& d : all_devices(c)) {
    // Floating slaves too: a grabbed keyboard floats while it is held.
    if (d.type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD ||
        d.type == XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE) {
      print_keyboard(c, d.id);
    }
    if (d.type != XCB_INPUT_DEVICE_TYPE_MASTER_POINTER) continue;
    Reply<xcb_input_xi_query_pointer_reply_t> pointer(xcb_input_xi_query_pointer_reply(
        c, xcb_input_xi_query_pointer(c, screen_of(c)->root, d.id), nullptr));
    if (!pointer) continue;
    std::string down;
    const std::uint32_t* words = xcb_input_xi_query_pointer_buttons(pointer.get());
    for (int i = 0; i < pointer->buttons_len * 32; ++i) {
      if (i > 0 && (words[i / 32] >> (i % 32)) & 1) down += " " + std::to_string(i);
    }
    print_line("buttons " + std::to_string(d.id) + down);
  }
  Reply<xcb_query_keymap_reply_t> keys(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr));
  if (!keys) return 1;
  std::string down;
  for (int i = 0; i < 256; ++i) {
    if ((keys->keys[i / 8] >> (i % 8)) & 1) down += " " + std::to_string(i);
  }
  print_line("keys-down" + down);
  return 0;
}

// Whether an XKB action ends a grab or the server: Terminate, or one of the
// server's private grab actions (compared as the server does, without case).
bool breaks_grabs(const xcb_xkb_action_t& action) {
  if (action.type == XCB_XKB_SA_TYPE_TERMINATE) return true;
  if (action.type != 0x86) return false;  // XkbSA_XFree86Private
  char data[8] = {};
  std::memcpy(data, reinterpret_cast<const std::uint8_t*>(&action) + 1, 7);
  for (const char* name : {"ungrab", "clsgrb", "prgrbs", "prwins"}) {
    if (strcasecmp(data, name) == 0) return true;
  }
  return false;
}

// Per keyboard: how many of its key actions end a grab or the server, and a digest
// of all its key actions (the same keymap gives the same digest).
int actions(xcb_connection_t* c) {
  if (!use_xkb(c)) return 1;
  for (const AnyDevice& d : all_devices(c)) {
    if (d.type != XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD &&
        d.type != XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD &&
        d.type != XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE) {
      continue;
    }
    Reply<xcb_xkb_get_map_reply_t> reply(
        xcb_xkb_get_map_reply(c,
                              xcb_xkb_get_map(c, d.id, XCB_XKB_MAP_PART_KEY_ACTIONS, 0, 0, 0, 0, 0,
                                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
                              nullptr));
    if (!reply) continue;  // a floating pointer: no keys
    xcb_xkb_get_map_map_t map{};
    xcb_xkb_get_map_map_unpack(xcb_xkb_get_map_map(reply.get()), reply->nTypes, reply->nKeySyms,
                               reply->nKeyActions, reply->totalActions, reply->totalKeyBehaviors,
                               reply->virtualMods, reply->totalKeyExplicit, reply->totalModMapKeys,
                               reply->totalVModMapKeys, reply->present, &map);
    int breaking = 0;
    std::uint64_t digest = 1469598103934665603ull;  // FNV-1a over the action bytes
    for (int i = 0; i < reply->totalActions; ++i) {
      breaking += breaks_grabs(map.acts_rtrn_acts[i]);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&map.acts_rtrn_acts[i]);
      for (int b = 0; b < 8; ++b) digest = (digest ^ bytes[b]) * 1099511628211ull;
    }
    print_line("actions " + std::to_string(d.id) + " breaking " + std::to_string(breaking) +
               " digest " + hex(static_cast<std::uint32_t>(digest ^ (digest >> 32))));
  }
  return 0;
}

int set_controls(xcb_connection_t* c, std::uint32_t on, std::uint32_t off) {
  if (!use_xkb(c)) return 1;
  const std::uint8_t per_key_repeat[32] = {};  // sent, but not applied
  Reply<xcb_generic_error_t> error(xcb_request_check(
      c, xcb_xkb_set_controls_checked(c, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      on | off, on, XCB_XKB_CONTROL_CONTROLS_ENABLED, 0, 0, 0, 0, 0,
                                      0, 0, 0, 0, 0, 0, 0, 0, 0, per_key_repeat)));
  return error ? 1 : 0;
}

int lock_modifiers(xcb_connection_t* c, std::uint8_t mods, std::uint8_t group) {
  if (!use_xkb(c)) return 1;
  Reply<xcb_generic_error_t> error(xcb_request_check(
      c,
      xcb_xkb_latch_lock_state_checked(c, XCB_XKB_ID_USE_CORE_KBD, 0xFF, mods, 1, group, 0, 0, 0)));
  return error ? 1 : 0;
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
  if (add_master(c, name) != 0) return 1;
  int pointer = 0;
  int keyboard = 0;
  for (const AnyDevice& d : all_devices(c)) {
    if (d.name == name + " pointer") pointer = d.id;
    if (d.name == name + " keyboard") keyboard = d.id;
  }
  const int pointer_status = grab(c, {static_cast<xcb_input_device_id_t>(pointer), ""});
  const int keyboard_status = grab(c, {static_cast<xcb_input_device_id_t>(keyboard), ""});
  print_line(std::string(status_name(pointer_status)) + " " + status_name(keyboard_status));
  print_line("ready");
  wait_for_stdin_close();
  return 0;
}

// Ends every X client of process <pid> that owns no window, as XKillClient does
// (`xkill` picks a window; these have none): prints "killed <n>".
int kill_windowless(xcb_connection_t* c, std::uint32_t pid) {
  const xcb_res_client_id_spec_t spec{0, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  Reply<xcb_res_query_client_ids_reply_t> ids(
      xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr));
  Reply<xcb_intern_atom_reply_t> window_atom(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, 6, "WINDOW"), nullptr));
  if (!ids || !window_atom) return 1;
  int killed = 0;
  for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem > 0;
       xcb_res_client_id_value_next(&it)) {
    if (xcb_res_client_id_value_value_length(it.data) < 1 ||
        *xcb_res_client_id_value_value(it.data) != pid) {
      continue;
    }
    Reply<xcb_res_query_client_resources_reply_t> resources(xcb_res_query_client_resources_reply(
        c, xcb_res_query_client_resources(c, it.data->spec.client), nullptr));
    if (!resources) continue;
    bool windows = false;
    for (auto t = xcb_res_query_client_resources_types_iterator(resources.get()); t.rem > 0;
         xcb_res_type_next(&t)) {
      windows |= t.data->resource_type == window_atom->atom && t.data->count > 0;
    }
    if (windows) continue;
    xcb_kill_client(c, it.data->spec.client);
    ++killed;
  }
  round_trip(c);
  print_line("killed " + std::to_string(killed));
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

// Asks the window manager to close `window`, as a taskbar or the session's end does
// (_NET_CLOSE_WINDOW; the manager then sends the window WM_DELETE_WINDOW).
int close_window(xcb_connection_t* c, xcb_window_t window) {
  Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, std::strlen("_NET_CLOSE_WINDOW"), "_NET_CLOSE_WINDOW"), nullptr));
  if (!atom) return 1;
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = atom->atom;
  message.data.data32[0] = XCB_CURRENT_TIME;
  message.data.data32[1] = 2;  // source: a pager
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_send_event(c, 0, root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
  // A round trip before we exit: a client that closes its connection right after
  // writing a request may have it dropped unread by a busy server, which then sees
  // the hang-up first and never delivers the message.
  round_trip(c);
  return xcb_connection_has_error(c) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  Connection connection(xcb_connect(nullptr, nullptr));
  if (xcb_connection_has_error(connection.get())) {
    std::fprintf(stderr, "grab_probe: cannot connect\n");
    return 2;
  }
  xcb_connection_t* c = connection.get();
  if (mode == "list") return list(c);
  if (mode == "try") return try_grab(c);
  if (mode == "hold" && argc > 2) return hold(c, argv[2]);
  if (mode == "cursor") return cursor(c);
  if (mode == "watch") return watch(c);
  if (mode == "clients" && argc > 2) return clients(c, std::strtoul(argv[2], nullptr, 10));
  if (mode == "devices") return devices(c);
  if (mode == "listen") return listen(c);
  if (mode == "keyboard") return keyboard(c);
  if (mode == "actions") return actions(c);
  if (mode == "controls" && argc > 3)
    return set_controls(c, std::strtoul(argv[2], nullptr, 16), std::strtoul(argv[3], nullptr, 16));
  if (mode == "lock-modifiers" && argc > 3)
    return lock_modifiers(c, std::strtoul(argv[2], nullptr, 16),
                          std::strtoul(argv[3], nullptr, 10));
  if (mode == "add-master" && argc > 2) return add_master(c, argv[2]);
  if (mode == "add-master-held" && argc > 2) return add_master_held(c, argv[2]);
  if (mode == "kill-windowless" && argc > 2)
    return kill_windowless(c, std::strtoul(argv[2], nullptr, 10));
  if (mode == "remove-master" && argc > 2) return remove_master(c, std::atoi(argv[2]));
  if (mode == "type-via" && argc > 3)
    return type_via(c, std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10));
  if (mode == "close" && argc > 2) return close_window(c, std::strtoul(argv[2], nullptr, 0));
  std::fprintf(stderr,
               "usage: grab_probe list|try|hold WHICH|cursor|watch|clients PID|close WINDOW|"
               "devices|listen|keyboard|actions|controls ON OFF|lock-modifiers MODS GROUP|"
               "add-master NAME|add-master-held NAME|kill-windowless PID|remove-master ID|type-via "
               "ID CODE\n");
  return 2;
}
