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
//   grab_probe actions               "actions <id> breaking <n> digest <hex> switch <m>" per
//                                    keyboard: how many key actions end a grab or the
//                                    server, a digest of all its key actions, and how many
//                                    switch the virtual terminal
//   grab_probe break-grab            with the server grabbed, gives KP_Divide the server's
//                                    Ungrab action on every keyboard and presses it
//   grab_probe controls <on> <off>   turns XKB boolean controls (hex masks) on and off on
//                                    the core keyboard, as a user's settings would
//   grab_probe lock-modifiers <mods> <group>
//                                    sets the core keyboard's locked modifiers and group
//   grab_probe add-master <name>     adds a master pointer and keyboard pair; prints
//                                    "<pointer id> <keyboard id>"
//   grab_probe add-master-held <name>
//                                    adds a master pair and grabs it, the server grabbed
//                                    meanwhile so no other client comes first; prints
//                                    "<pointer id> <keyboard id>", the two statuses, then
//                                    "ready", and holds it until standard input closes
//   grab_probe kill-windowless <pid> XKillClient on every X client of <pid> that owns
//                                    no window; prints "killed <n>"
//   grab_probe pointer-mapping [none]
//                                    "mapping <b1> <b2> ...": the core pointer's button
//                                    mapping; with `none`, every button is first mapped
//                                    to 0, as another client may
//   grab_probe remove-master <id>    removes the master pair of pointer <id>
//   grab_probe type-via <id> <code>  presses and releases key <code> through the test
//                                    keyboard of master pointer <id>'s pair
#include <poll.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xfixes.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "probe_common.h"

namespace brixel::probe {
namespace {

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

// Prints the core pointer's button mapping ("mapping <b1> <b2> ..."); with `none`,
// first maps every button to 0, as another client's SetPointerMapping may.
int pointer_mapping(xcb_connection_t* c, bool none) {
  Reply<xcb_get_pointer_mapping_reply_t> got(
      xcb_get_pointer_mapping_reply(c, xcb_get_pointer_mapping(c), nullptr));
  if (!got) return 1;
  std::vector<std::uint8_t> map(
      xcb_get_pointer_mapping_map(got.get()),
      xcb_get_pointer_mapping_map(got.get()) + xcb_get_pointer_mapping_map_length(got.get()));
  if (none) {
    std::vector<std::uint8_t> zeros(map.size(), 0);
    Reply<xcb_set_pointer_mapping_reply_t> set(xcb_set_pointer_mapping_reply(
        c, xcb_set_pointer_mapping(c, static_cast<std::uint8_t>(zeros.size()), zeros.data()),
        nullptr));
    if (!set || set->status != XCB_MAPPING_STATUS_SUCCESS) return 1;
    map = zeros;
  }
  std::string line = "mapping";
  for (std::uint8_t b : map) line += " " + std::to_string(b);
  print_line(line);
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
}  // namespace brixel::probe

int main(int argc, char** argv) {
  using namespace brixel::probe;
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
  if (mode == "break-grab") return break_grab(c);
  if (mode == "controls" && argc > 3)
    return set_controls(c, std::strtoul(argv[2], nullptr, 16), std::strtoul(argv[3], nullptr, 16));
  if (mode == "lock-modifiers" && argc > 3)
    return lock_modifiers(c, std::strtoul(argv[2], nullptr, 16),
                          std::strtoul(argv[3], nullptr, 10));
  if (mode == "add-master" && argc > 2) return add_master(c, argv[2]);
  if (mode == "add-master-held" && argc > 2) return add_master_held(c, argv[2]);
  if (mode == "pointer-mapping")
    return pointer_mapping(c, argc > 2 && !std::strcmp(argv[2], "none"));
  if (mode == "kill-windowless" && argc > 2)
    return kill_windowless(c, std::strtoul(argv[2], nullptr, 10));
  if (mode == "remove-master" && argc > 2) return remove_master(c, std::atoi(argv[2]));
  if (mode == "type-via" && argc > 3)
    return type_via(c, std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10));
  if (mode == "close" && argc > 2) return close_window(c, std::strtoul(argv[2], nullptr, 0));
  std::fprintf(
      stderr,
      "usage: grab_probe list|try|hold WHICH|cursor|watch|clients PID|close WINDOW|"
      "devices|listen|keyboard|actions|break-grab|controls ON OFF|lock-modifiers MODS GROUP|"
      "add-master NAME|add-master-held NAME|kill-windowless PID|remove-master ID|type-via "
      "ID CODE\n");
  return 2;
}
