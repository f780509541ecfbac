#include "lock/grab.h"

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diag/diag.h"
#include "lock/log_line.h"
#include "lock/session.h"

namespace brixel::lock {
namespace {

using namespace std::chrono_literals;

constexpr auto kIdleSleep = 20ms;
// XI_KeyPress, XI_KeyRelease, XI_ButtonPress, XI_ButtonRelease, XI_Motion.
constexpr std::uint32_t kGrabMask = (1u << XCB_INPUT_KEY_PRESS) | (1u << XCB_INPUT_KEY_RELEASE) |
                                    (1u << XCB_INPUT_BUTTON_PRESS) |
                                    (1u << XCB_INPUT_BUTTON_RELEASE) | (1u << XCB_INPUT_MOTION);
static_assert(kGrabMask == 0x7C);

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

std::string connection_error_text(int code) {
  switch (code) {
    case 0:
      return "no error";
    case XCB_CONN_ERROR:
      return "connection error (socket, pipe or stream failure)";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "insufficient memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "request length exceeded";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "cannot parse display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "no such screen on the display";
    case XCB_CONN_CLOSED_FDPASSING_FAILED:
      return "file descriptor passing failed";
    default:
      return "connection error " + std::to_string(code);
  }
}

std::string protocol_error_text(const xcb_generic_error_t& error) {
  static constexpr const char* kNames[] = {
      "Success",   "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
      "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
      "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
  const std::string name = error.error_code < std::size(kNames)
                               ? kNames[error.error_code]
                               : "error " + std::to_string(error.error_code);
  return name + " (major opcode " + std::to_string(error.major_code) + ", minor opcode " +
         std::to_string(error.minor_code) + ")";
}

std::string grab_status_name(std::uint8_t status) {
  switch (status) {
    case XCB_GRAB_STATUS_ALREADY_GRABBED:
      return "ALREADY_GRABBED";
    case XCB_GRAB_STATUS_INVALID_TIME:
      return "INVALID_TIME";
    case XCB_GRAB_STATUS_NOT_VIEWABLE:
      return "NOT_VIEWABLE";
    case XCB_GRAB_STATUS_FROZEN:
      return "FROZEN";
    default:
      return std::to_string(status);
  }
}

const char* device_type_name(std::uint16_t type) {
  return type == XCB_INPUT_DEVICE_TYPE_MASTER_POINTER ? "MASTER_POINTER" : "MASTER_KEYBOARD";
}

std::string id_list(const std::vector<xcb_input_device_id_t>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(ids[i]);
  }
  return text + "]";
}

// Everything the grab holds on the server, released in one fixed order on every
// way out: ungrab each device in grab order, free the cursor, flush, lower LOCKED
// (only once this thread has raised it), close the connection.
class GrabResources {
 public:
  explicit GrabResources(xcb_connection_t* connection) : connection_(connection) {}
  GrabResources(const GrabResources&) = delete;
  GrabResources& operator=(const GrabResources&) = delete;
  ~GrabResources() {
    for (const xcb_input_device_id_t id : devices_) {
      xcb_input_xi_ungrab_device(connection_, XCB_CURRENT_TIME, id);
    }
    free_cursor();
    xcb_flush(connection_);
    if (raised_locked_) LOCKED.store(false);
    xcb_disconnect(connection_);
  }

  xcb_connection_t* connection() const { return connection_; }
  bool failed() const { return xcb_connection_has_error(connection_) != 0; }
  std::string error_text() const {
    return connection_error_text(xcb_connection_has_error(connection_));
  }

  void set_cursor(xcb_cursor_t cursor) { cursor_ = cursor; }
  xcb_cursor_t cursor() const { return cursor_.value_or(XCB_NONE); }
  void free_cursor() {
    if (cursor_) xcb_free_cursor(connection_, *cursor_);
    cursor_.reset();
  }

  void add_device(xcb_input_device_id_t id) { devices_.push_back(id); }
  const std::vector<xcb_input_device_id_t>& devices() const { return devices_; }

  void raise_locked() {
    LOCKED.store(true);
    raised_locked_ = true;
  }

 private:
  xcb_connection_t* connection_;
  std::optional<xcb_cursor_t> cursor_;
  std::vector<xcb_input_device_id_t> devices_;
  bool raised_locked_ = false;
};

struct Screen {
  xcb_window_t root;
  std::uint16_t width;
  std::uint16_t height;
};

std::optional<Screen> default_screen(xcb_connection_t* connection, int number) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
    if (i == number)
      return Screen{it.data->root, it.data->width_in_pixels, it.data->height_in_pixels};
  }
  return std::nullopt;
}

// A 1x1 cursor whose mask is all zero, so nothing of it is drawn. A new pixmap's
// contents are undefined, so it is cleared before it becomes the mask.
bool build_invisible_cursor(GrabResources& grab, xcb_window_t root) {
  xcb_connection_t* c = grab.connection();
  const xcb_cursor_t cursor = xcb_generate_id(c);
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  if (cursor == static_cast<std::uint32_t>(-1) || pixmap == static_cast<std::uint32_t>(-1) ||
      gc == static_cast<std::uint32_t>(-1)) {
    return false;
  }
  xcb_create_pixmap(c, 1, pixmap, root, 1, 1);
  const std::uint32_t zero = 0;
  xcb_create_gc(c, gc, pixmap, XCB_GC_FOREGROUND, &zero);
  const xcb_rectangle_t pixel{0, 0, 1, 1};
  xcb_poly_fill_rectangle(c, pixmap, gc, 1, &pixel);
  xcb_free_gc(c, gc);
  xcb_create_cursor(c, cursor, pixmap, pixmap, 0, 0, 0, 0, 0, 0, 0, 0);
  xcb_free_pixmap(c, pixmap);
  if (grab.failed()) return false;
  grab.set_cursor(cursor);
  return true;
}

void warp_to_centre(xcb_connection_t* c, const Screen& screen) {
  xcb_warp_pointer(c, XCB_NONE, screen.root, 0, 0, 0, 0,
                   static_cast<std::int16_t>(screen.width / 2),
                   static_cast<std::int16_t>(screen.height / 2));
  xcb_flush(c);
}

void announce_xi2_version(xcb_connection_t* c) {
  // The server answers XI2 events in the form of the version we announce.
  xcb_generic_error_t* raw_error = nullptr;
  XcbPtr<xcb_input_xi_query_version_reply_t> reply(
      xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), &raw_error));
  XcbPtr<xcb_generic_error_t> error(raw_error);  // neither the answer nor a failure matters
}

struct MasterDevice {
  xcb_input_device_id_t id;
  std::uint16_t type;
};

std::vector<MasterDevice> query_master_devices(GrabResources& grab) {
  xcb_connection_t* c = grab.connection();
  const auto cookie = xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL_MASTER);
  if (grab.failed()) {
    log_line("xi_query_device send failed: " + grab.error_text());
    return {};
  }
  xcb_generic_error_t* raw_error = nullptr;
  XcbPtr<xcb_input_xi_query_device_reply_t> reply(
      xcb_input_xi_query_device_reply(c, cookie, &raw_error));
  XcbPtr<xcb_generic_error_t> error(raw_error);
  if (!reply) {
    log_line("xi_query_device reply failed: " +
             (error ? protocol_error_text(*error) : grab.error_text()));
    return {};
  }
  std::vector<MasterDevice> devices;
  for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem > 0;
       xcb_input_xi_device_info_next(&it)) {
    const std::uint16_t type = it.data->type;
    if (type == XCB_INPUT_DEVICE_TYPE_MASTER_POINTER ||
        type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD) {
      devices.push_back({it.data->deviceid, type});
    }
  }
  return devices;
}

void grab_device(GrabResources& grab, xcb_window_t root, const MasterDevice& device) {
  xcb_connection_t* c = grab.connection();
  const std::string id = std::to_string(device.id);
  const auto cookie = xcb_input_xi_grab_device(
      c, root, XCB_CURRENT_TIME, grab.cursor(), device.id, XCB_INPUT_GRAB_MODE_22_ASYNC,
      XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_OWNER_NO_OWNER, 1, &kGrabMask);
  if (grab.failed()) {
    log_line("XIGrabDevice id=" + id + " send err: " + grab.error_text());
    return;
  }
  xcb_generic_error_t* raw_error = nullptr;
  XcbPtr<xcb_input_xi_grab_device_reply_t> reply(
      xcb_input_xi_grab_device_reply(c, cookie, &raw_error));
  XcbPtr<xcb_generic_error_t> error(raw_error);
  if (!reply) {
    log_line("XIGrabDevice id=" + id +
             " reply err: " + (error ? protocol_error_text(*error) : grab.error_text()));
    return;
  }
  if (reply->status != XCB_GRAB_STATUS_SUCCESS) {
    log_line("XIGrabDevice id=" + id + " status: " + grab_status_name(reply->status));
    return;
  }
  log_line("XIGrabDevice OK id=" + id + " (" + device_type_name(device.type) + ")");
  grab.add_device(device.id);
}

// Takes the cursor, the pointer position and every master device; true once at
// least one device is held.
bool set_up_grab(GrabResources& grab, int screen_number) {
  xcb_connection_t* c = grab.connection();
  const std::optional<Screen> screen = default_screen(c, screen_number);
  if (!screen) {
    log_line("X11 connect failed: " + connection_error_text(XCB_CONN_CLOSED_INVALID_SCREEN));
    return false;
  }
  if (!build_invisible_cursor(grab, screen->root)) {
    log_line("cursor create failed: " +
             (grab.failed() ? grab.error_text() : std::string("no resource ids left")));
    return false;
  }
  warp_to_centre(c, *screen);
  announce_xi2_version(c);
  for (const MasterDevice& device : query_master_devices(grab))
    grab_device(grab, screen->root, device);
  if (grab.devices().empty()) {
    log_line("XI2 grab failed; aborting lock");
    grab.free_cursor();
    return false;
  }
  log_line("X11 input grab active (xi2 master devices=" + id_list(grab.devices()) + ")");
  return true;
}

enum class Input { none, button_press, button_release, other };

// Sorts one event, passing keys on to diagnostics.
Input classify(const xcb_generic_event_t& event, std::uint8_t xinput_opcode) {
  const std::uint8_t type = event.response_type & 0x7F;
  switch (type) {
    case XCB_BUTTON_PRESS:
      return Input::button_press;
    case XCB_BUTTON_RELEASE:
      return Input::button_release;
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE:
      diag::report_key(reinterpret_cast<const xcb_key_press_event_t&>(event).detail,
                       type == XCB_KEY_PRESS);
      return Input::other;
    case XCB_GE_GENERIC:
      break;
    default:
      return Input::other;  // XI_Motion, errors of unawaited requests, the rest
  }
  const auto& generic = reinterpret_cast<const xcb_ge_generic_event_t&>(event);
  if (generic.extension != xinput_opcode) return Input::other;
  switch (generic.event_type) {
    case XCB_INPUT_BUTTON_PRESS:
      return Input::button_press;
    case XCB_INPUT_BUTTON_RELEASE:
      return Input::button_release;
    case XCB_INPUT_KEY_PRESS:
    case XCB_INPUT_KEY_RELEASE:
      diag::report_key(reinterpret_cast<const xcb_input_key_press_event_t&>(event).detail,
                       generic.event_type == XCB_INPUT_KEY_PRESS);
      return Input::other;
    default:
      return Input::other;
  }
}

void watch_input(GrabResources& grab, Receiver<Stop>& stop) {
  xcb_connection_t* c = grab.connection();
  const xcb_query_extension_reply_t* xinput = xcb_get_extension_data(c, &xcb_input_id);
  const std::uint8_t xinput_opcode = xinput ? xinput->major_opcode : 0;
  LongPress long_press;
  while (LOCKED.load()) {
    if (stop.try_receive()) return;
    XcbPtr<xcb_generic_event_t> event(xcb_poll_for_event(c));
    if (!event) {
      if (grab.failed()) {
        log_line("X11 event err: " + grab.error_text());
        return;
      }
      // The idle sleep, cut short by a stop message so an unlock need not wait it out.
      stop.wait_for(kIdleSleep);
    } else {
      const Input input = classify(*event, xinput_opcode);
      // The page sees no pointer under the grab: it draws the press from these.
      if (input == Input::button_press) {
        long_press.press();
        diag::emit_long_press(true);
      }
      if (input == Input::button_release) {
        long_press.release();
        diag::emit_long_press(false);
      }
    }
    if (long_press.reached()) {
      log_line("long-press 2s reached, emitting auto-unlock");
      diag::emit_auto_unlock();
      return;
    }
  }
}

}  // namespace

void run_grab(Receiver<Stop> stop, Sender<bool> report) {
  int screen_number = 0;
  GrabResources grab(xcb_connect(nullptr, &screen_number));
  if (grab.failed()) {
    log_line("X11 connect failed: " + grab.error_text());
    report.send(false);
    return;
  }
  if (!set_up_grab(grab, screen_number)) {
    report.send(false);
    return;
  }
  grab.raise_locked();
  report.send(true);
  watch_input(grab, stop);
}

}  // namespace brixel::lock
