// Click-to-grab latency: clicks pointer button 1 (XTest) where the pointer is, then
// asks for every master device with XIGrabDevice in a tight loop until each answer is
// "already grabbed", i.e. until another client holds all of them. The caller puts the
// pointer on the button that starts the lock.
//
//   bench-click-grab-probe [--timeout-ms 10000]
//
// Prints one JSON line: {"free_before":B,"click_window_ms":W,"click_to_grab_ms":T}.
// free_before is false when some device was held by someone before the click (the
// figure then means nothing); T is -1 when the devices were never all held. The click
// happens between sending it and the reply to a later round trip; W is the width of
// that window, and T counts from its start.
//
// The probe never holds a device itself (see devices_held): a grab taken and let go
// thousands of times a second would flood the program with focus and crossing
// events, and could make its own grab fail. Exit status 2 when the server does not
// answer as the probe relies on.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <time.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void sleep_us(long us) {
  timespec ts{0, us * 1000};
  nanosleep(&ts, nullptr);
}

struct DisplayClose {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;
using Connection = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>;

template <typename T>
using Reply = std::unique_ptr<T, decltype(&free)>;

std::vector<xcb_input_device_id_t> master_devices(xcb_connection_t* c) {
  std::vector<xcb_input_device_id_t> ids;
  Reply<xcb_input_xi_query_device_reply_t> reply(
      xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL_MASTER),
                                      nullptr),
      &free);
  if (!reply) return ids;
  for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem > 0;
       xcb_input_xi_device_info_next(&it)) {
    if (it.data->type == XCB_INPUT_DEVICE_TYPE_MASTER_POINTER ||
        it.data->type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD) {
      ids.push_back(it.data->deviceid);
    }
  }
  return ids;
}

// The X server's time now, from the stamp of a property change on a window of ours.
xcb_timestamp_t server_time(xcb_connection_t* c, xcb_window_t root) {
  const xcb_window_t window = xcb_generate_id(c);
  const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0,
                      "");
  xcb_flush(c);
  xcb_timestamp_t time = 0;
  while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
    const bool stamped = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY;
    if (stamped) time = reinterpret_cast<xcb_property_notify_event_t*>(event)->time;
    free(event);
    if (stamped) break;
  }
  xcb_destroy_window(c, window);
  return time;
}

// How many of the devices another client holds right now; -1 on a protocol error.
// The grab is asked for at a time still to come, which the server refuses with
// "invalid time" when the device is free, and with "already grabbed" when another
// client holds it, which it checks first: the probe never takes a device, so the
// program under test sees no grab of ours and no focus or crossing events.
int devices_held(xcb_connection_t* c, xcb_window_t root, xcb_timestamp_t future,
                 const std::vector<xcb_input_device_id_t>& devices) {
  const uint32_t mask = XCB_INPUT_XI_EVENT_MASK_BUTTON_PRESS;
  std::vector<xcb_input_xi_grab_device_cookie_t> cookies;
  for (auto device : devices) {
    cookies.push_back(xcb_input_xi_grab_device(
        c, root, future, XCB_CURSOR_NONE, device, XCB_INPUT_GRAB_MODE_22_ASYNC,
        XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_OWNER_NO_OWNER, 1, &mask));
  }
  xcb_flush(c);
  int held = 0;
  bool as_relied_on = true;
  for (size_t i = 0; i < cookies.size(); ++i) {
    Reply<xcb_input_xi_grab_device_reply_t> reply(
        xcb_input_xi_grab_device_reply(c, cookies[i], nullptr), &free);
    if (!reply) {
      as_relied_on = false;
    } else if (reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED) {
      ++held;
    } else if (reply->status != XCB_GRAB_STATUS_INVALID_TIME) {
      if (reply->status == XCB_GRAB_STATUS_SUCCESS) {
        xcb_input_xi_ungrab_device(c, XCB_CURRENT_TIME, devices[i]);
      }
      as_relied_on = false;
    }
  }
  xcb_flush(c);
  return as_relied_on ? held : -1;
}

}  // namespace

int main(int argc, char** argv) {
  double timeout_ms = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--timeout-ms") == 0) timeout_ms = std::atof(argv[i + 1]);
  }
  DisplayPtr display(XOpenDisplay(nullptr));
  int event = 0, error = 0, major = 2, minor = 2;
  Connection c(xcb_connect(nullptr, nullptr), &xcb_disconnect);
  if (!display || !XTestQueryExtension(display.get(), &event, &error, &major, &minor) ||
      xcb_connection_has_error(c.get())) {
    std::fprintf(stderr, "bench-click-grab-probe: needs an X server with XTest\n");
    return 2;
  }
  Reply<xcb_input_xi_query_version_reply_t> version(
      xcb_input_xi_query_version_reply(c.get(), xcb_input_xi_query_version(c.get(), 2, 2), nullptr),
      &free);
  const std::vector<xcb_input_device_id_t> devices = master_devices(c.get());
  if (!version || devices.empty()) {
    std::fprintf(stderr, "bench-click-grab-probe: needs XInput 2 master devices\n");
    return 2;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data->root;
  // Ten minutes ahead: later than the server's time for the whole probe.
  const xcb_timestamp_t future = server_time(c.get(), root) + 600000;
  const int held_before = devices_held(c.get(), root, future, devices);
  if (held_before < 0) {
    std::fprintf(stderr, "bench-click-grab-probe: the server grants grabs asked for ahead\n");
    return 2;
  }
  const bool free_before = held_before == 0;

  const double sent = now_ms();
  XTestFakeButtonEvent(display.get(), 1, True, CurrentTime);
  XTestFakeButtonEvent(display.get(), 1, False, CurrentTime);
  XSync(display.get(), False);  // the server has handled the click once this returns
  const double replied = now_ms();

  double grabbed_at = -1;
  while (now_ms() - sent < timeout_ms) {
    const int held = devices_held(c.get(), root, future, devices);
    if (held < 0) {
      std::fprintf(stderr, "bench-click-grab-probe: the server grants grabs asked for ahead\n");
      return 2;
    }
    if (held == static_cast<int>(devices.size())) {
      grabbed_at = now_ms();
      break;
    }
    sleep_us(200);
  }
  std::printf("{\"free_before\":%s,\"click_window_ms\":%.3f,\"click_to_grab_ms\":%.2f}\n",
              free_before ? "true" : "false", replied - sent,
              grabbed_at < 0 ? -1.0 : grabbed_at - sent);
  return 0;
}
