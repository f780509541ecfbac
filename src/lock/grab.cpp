#include "lock/grab.h"

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log_line.h"
#include "diag/diag.h"
#include "lock/session.h"
#include "lock/xcb_xkb.h"
#include "lock/xkb_controls.h"

namespace brixel::lock {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kIdleSleep = 20ms;
// Another client's grab (an open menu, a drag, a button still down over our own
// window) usually ends within a moment; X screen lockers wait about this long too.
constexpr auto kGrabPatience = 1s;
constexpr auto kGrabRetryEvery = 20ms;
// A slave keyboard taken while one of its keys is down leaves that key down in its
// master for good (a Shift would shift every key typed after the lock), so the slaves
// wait this long for held keys to come up, and after that are taken only once they
// have.
constexpr auto kKeysUpBeforeSlaves = 1s;
// After the lock the keyboard stays held while a key is down, at most this long, so
// a key still held does not repeat into the focused window.
constexpr auto kKeysUpAfterLock = 3s;
constexpr auto kKeysUpPoll = 10ms;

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

// Statuses that another client's grab, or a freeze, causes: worth another try.
bool passing_refusal(std::uint8_t status) {
  return status == XCB_GRAB_STATUS_ALREADY_GRABBED || status == XCB_GRAB_STATUS_FROZEN;
}

const char* device_type_name(std::uint16_t type) {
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

std::string id_list(const std::vector<xcb_input_device_id_t>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(ids[i]);
  }
  return text + "]";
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
  std::string name() const {
    return "id=" + std::to_string(id) + " (" + device_type_name(type) + ")";
  }
};

// The core keyboard's lock state when the lock began.
struct KeyboardState {
  std::uint8_t locked_mods;
  std::uint8_t latched_mods;
  std::uint8_t locked_group;
};

// Everything the grab holds on the server, released in one fixed order on every
// way out: ungrab each device in grab order, give the keyboard its lock state back
// (Caps Lock, Num Lock, the layout group), free the cursor, wait for the server to
// have done all of it, lower LOCKED (only once this thread has raised it), close the
// connection.
class GrabResources {
 public:
  explicit GrabResources(xcb_connection_t* connection) : connection_(connection) {}
  GrabResources(const GrabResources&) = delete;
  GrabResources& operator=(const GrabResources&) = delete;
  ~GrabResources() {
    release_all();
    restore_keyboard_state();
    free_cursor();
    // A round trip, not a flush: a busy server may drop requests still unread when
    // it sees the connection go, and the keyboard's lock state would stay as the
    // lock left it.
    free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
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

  void add_device(const Device& device) { held_.push_back(device); }
  bool holds(xcb_input_device_id_t id) const {
    return std::any_of(held_.begin(), held_.end(), [&](const Device& d) { return d.id == id; });
  }
  const std::vector<Device>& held() const { return held_; }
  // The server already dropped the grab of a device that went away or was disabled.
  void forget(xcb_input_device_id_t id) {
    std::erase_if(held_, [&](const Device& d) { return d.id == id; });
  }
  void release_all() {
    for (const Device& d : held_) xcb_input_xi_ungrab_device(connection_, XCB_CURRENT_TIME, d.id);
    held_.clear();
  }
  // Gives back every device without keys, so the pointer is free while a keyboard
  // grab waits for its keys.
  void release_pointers() {
    for (const Device& d : held_) {
      if (!d.keys) xcb_input_xi_ungrab_device(connection_, XCB_CURRENT_TIME, d.id);
    }
    std::erase_if(held_, [](const Device& d) { return !d.keys; });
    xcb_flush(connection_);
  }

  void keep_keyboard_state(KeyboardState state) { saved_state_ = state; }

  void raise_locked() {
    LOCKED.store(true);
    raised_locked_ = true;
  }

 private:
  // Sent after the ungrabs: the slave keyboards are attached again by then, and the
  // server passes the core keyboard's new state on to them.
  void restore_keyboard_state() {
    if (!saved_state_) return;
    const KeyboardState& s = *saved_state_;
    xcb_xkb_latch_lock_state(connection_, XCB_XKB_ID_USE_CORE_KBD, 0xFF, s.locked_mods, 1,
                             s.locked_group, static_cast<std::uint8_t>(~s.latched_mods), 0, 0);
  }

  xcb_connection_t* connection_;
  std::optional<xcb_cursor_t> cursor_;
  std::vector<Device> held_;  // in grab order
  std::optional<KeyboardState> saved_state_;
  bool raised_locked_ = false;
};

// Writes each distinct line once: a device tried again and again for a second
// reports each kind of outcome a single time.
class OnceLog {
 public:
  void line(const std::string& text) {
    if (written_.insert(text).second) log_line(text);
  }

 private:
  std::set<std::string> written_;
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

// Devices that appear later (a keyboard plugged in, a new master pair) are told of
// by XI_HierarchyChanged on the root window.
void watch_hierarchy(xcb_connection_t* c, xcb_window_t root) {
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t bits;
  } mask{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
  xcb_input_xi_select_events(c, root, 1, &mask.head);
}

// The keyboard extension on this connection: the state to give back at the end,
// and its events (the number of its first event), or nothing without it.
std::optional<std::uint8_t> start_xkb(GrabResources& grab) {
  xcb_connection_t* c = grab.connection();
  XcbPtr<xcb_xkb_use_extension_reply_t> use(xcb_xkb_use_extension_reply(
      c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
  if (!use || !use->supported) return std::nullopt;
  XcbPtr<xcb_xkb_get_state_reply_t> state(
      xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD), nullptr));
  if (state) grab.keep_keyboard_state({state->lockedMods, state->latchedMods, state->lockedGroup});
  const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(c, &xcb_xkb_id);
  if (xkb == nullptr || !xkb->present) return std::nullopt;
  return xkb->first_event;
}

// Asks for a ControlsNotify whenever a control of this keyboard changes.
void watch_controls(xcb_connection_t* c, xcb_xkb_device_spec_t keyboard) {
  xcb_xkb_select_events(c, keyboard, XCB_XKB_EVENT_TYPE_CONTROLS_NOTIFY, 0,
                        XCB_XKB_EVENT_TYPE_CONTROLS_NOTIFY, 0, 0, nullptr);
  xcb_flush(c);  // the loop only polls, which sends nothing
}

std::vector<Device> devices_in(const xcb_input_xi_query_device_reply_t& reply) {
  std::vector<Device> devices;
  for (auto it = xcb_input_xi_query_device_infos_iterator(&reply); it.rem > 0;
       xcb_input_xi_device_info_next(&it)) {
    Device device{it.data->deviceid, it.data->type, it.data->enabled != 0, false, false};
    for (auto cls = xcb_input_xi_device_info_classes_iterator(it.data); cls.rem > 0;
         xcb_input_device_class_next(&cls)) {
      device.keys |= cls.data->type == XCB_INPUT_DEVICE_CLASS_TYPE_KEY;
      device.buttons |= cls.data->type == XCB_INPUT_DEVICE_CLASS_TYPE_BUTTON;
    }
    devices.push_back(device);
  }
  return devices;
}

// Every input device, in the server's order; none when the query fails (and, with
// `report`, a line saying why).
std::vector<Device> query_devices(GrabResources& grab, bool report) {
  xcb_connection_t* c = grab.connection();
  const auto cookie = xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL);
  if (grab.failed()) {
    if (report) log_line("xi_query_device send failed: " + grab.error_text());
    return {};
  }
  xcb_generic_error_t* raw_error = nullptr;
  XcbPtr<xcb_input_xi_query_device_reply_t> reply(
      xcb_input_xi_query_device_reply(c, cookie, &raw_error));
  XcbPtr<xcb_generic_error_t> error(raw_error);
  if (!reply) {
    if (report) {
      log_line("xi_query_device reply failed: " +
               (error ? protocol_error_text(*error) : grab.error_text()));
    }
    return {};
  }
  return devices_in(*reply);
}

enum class GrabOutcome { held, busy, refused };

// One XIGrabDevice. `announce` writes the success line (always for master devices;
// for slaves only when they appear while locked, as the usual ones are many).
GrabOutcome grab_device(GrabResources& grab, xcb_window_t root, const Device& device, OnceLog& log,
                        bool announce) {
  xcb_connection_t* c = grab.connection();
  const std::string id = std::to_string(device.id);
  const auto cookie = xcb_input_xi_grab_device(
      c, root, XCB_CURRENT_TIME, grab.cursor(), device.id, XCB_INPUT_GRAB_MODE_22_ASYNC,
      XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_OWNER_NO_OWNER, 1, &kGrabMask);
  if (grab.failed()) {
    log.line("XIGrabDevice id=" + id + " send err: " + grab.error_text());
    return GrabOutcome::refused;
  }
  xcb_generic_error_t* raw_error = nullptr;
  XcbPtr<xcb_input_xi_grab_device_reply_t> reply(
      xcb_input_xi_grab_device_reply(c, cookie, &raw_error));
  XcbPtr<xcb_generic_error_t> error(raw_error);
  if (!reply) {
    log.line("XIGrabDevice id=" + id +
             " reply err: " + (error ? protocol_error_text(*error) : grab.error_text()));
    return GrabOutcome::refused;
  }
  if (reply->status != XCB_GRAB_STATUS_SUCCESS) {
    log.line("XIGrabDevice id=" + id + " status: " + grab_status_name(reply->status));
    return passing_refusal(reply->status) ? GrabOutcome::busy : GrabOutcome::refused;
  }
  if (announce) log.line("XIGrabDevice OK id=" + id + " (" + device_type_name(device.type) + ")");
  grab.add_device(device);
  return GrabOutcome::held;
}

// Takes each device, trying again for up to a second those that another client
// holds or that are frozen.
void grab_patiently(GrabResources& grab, xcb_window_t root, std::vector<Device> devices,
                    OnceLog& log, bool announce) {
  const auto deadline = Clock::now() + kGrabPatience;
  while (true) {
    std::vector<Device> busy;
    for (const Device& device : devices) {
      if (grab_device(grab, root, device, log, announce) == GrabOutcome::busy)
        busy.push_back(device);
    }
    if (busy.empty() || grab.failed() || Clock::now() >= deadline) return;
    devices = std::move(busy);
    std::this_thread::sleep_for(kGrabRetryEvery);
  }
}

// True when the core keyboard has no key down (or cannot say).
bool no_key_down(xcb_connection_t* c) {
  XcbPtr<xcb_query_keymap_reply_t> keymap(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr));
  return !keymap || std::all_of(std::begin(keymap->keys), std::end(keymap->keys),
                                [](std::uint8_t bits) { return bits == 0; });
}

// Polls the core keyboard until no key is down, at most until `deadline`; true once
// none is.
bool wait_for_keys_up(xcb_connection_t* c, Clock::time_point deadline) {
  while (!no_key_down(c)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kKeysUpPoll);
  }
  return true;
}

// A lock holds every master device or none: whatever was taken goes back before a
// refusal, and the refusal names what could not be taken.
bool grab_every_master(GrabResources& grab, xcb_window_t root, const std::vector<Device>& masters,
                       OnceLog& log) {
  grab_patiently(grab, root, masters, log, /*announce=*/true);
  std::string missing;
  for (const Device& master : masters) {
    if (grab.holds(master.id)) continue;
    missing += (missing.empty() ? "" : ", ") + master.name();
  }
  if (!masters.empty() && missing.empty()) return true;
  grab.release_all();
  // A round trip: the devices are free again before the refusal is reported.
  free(xcb_get_input_focus_reply(grab.connection(), xcb_get_input_focus(grab.connection()),
                                 nullptr));
  log_line("XI2 grab failed; aborting lock");
  if (!missing.empty()) log_line("XI2 grab could not take " + missing);
  grab.free_cursor();
  return false;
}

// What the grab loop knows about the devices and the keys while it runs.
class InputWatch {
 public:
  enum class Input { none, button_press, button_release, other };

  InputWatch(GrabResources& grab, xcb_window_t root, const std::vector<Device>& devices,
             std::vector<Device> waiting_slaves, std::optional<std::uint8_t> xkb_first_event)
      : grab_(grab),
        root_(root),
        xkb_first_event_(xkb_first_event),
        waiting_slaves_(std::move(waiting_slaves)) {
    const xcb_query_extension_reply_t* xinput =
        xcb_get_extension_data(grab.connection(), &xcb_input_id);
    xinput_opcode_ = xinput ? xinput->major_opcode : 0;
    learn(devices);
    watch_keyboard_controls();
  }

  // Sorts one event, passing keys on to diagnostics and keeping up with new devices
  // and with controls a key switched on.
  Input handle(const xcb_generic_event_t& event) {
    const std::uint8_t type = event.response_type & 0x7F;
    switch (type) {
      case XCB_BUTTON_PRESS:
        return Input::button_press;
      case XCB_BUTTON_RELEASE:
        return Input::button_release;
      case XCB_KEY_PRESS:
      case XCB_KEY_RELEASE:
        key(reinterpret_cast<const xcb_key_press_event_t&>(event).detail, type == XCB_KEY_PRESS);
        return Input::other;
      case XCB_GE_GENERIC:
        return handle_xinput(reinterpret_cast<const xcb_ge_generic_event_t&>(event));
      default:
        if (xkb_first_event_ && type == *xkb_first_event_) handle_xkb(event);
        return Input::other;  // errors of unawaited requests, the rest
    }
  }

  bool keys_down() const { return !keys_down_.empty(); }

  // The slaves left for later because a key was held when the lock began: taken as
  // soon as no key is down. Meanwhile their keys come through the master grab.
  void take_waiting_slaves() {
    if (waiting_slaves_.empty() || !no_key_down(grab_.connection())) return;
    grab_patiently(grab_, root_, std::exchange(waiting_slaves_, {}), log_, /*announce=*/false);
    watch_keyboard_controls();
  }

 private:
  Input handle_xinput(const xcb_ge_generic_event_t& generic) {
    if (generic.extension != xinput_opcode_) return Input::other;
    switch (generic.event_type) {
      case XCB_INPUT_BUTTON_PRESS:
      case XCB_INPUT_BUTTON_RELEASE: {
        const auto& button = reinterpret_cast<const xcb_input_button_press_event_t&>(generic);
        if (!from_pointing_device(button.sourceid)) return Input::other;
        return generic.event_type == XCB_INPUT_BUTTON_PRESS ? Input::button_press
                                                            : Input::button_release;
      }
      case XCB_INPUT_KEY_PRESS:
      case XCB_INPUT_KEY_RELEASE:
        key(reinterpret_cast<const xcb_input_key_press_event_t&>(generic).detail,
            generic.event_type == XCB_INPUT_KEY_PRESS);
        return Input::other;
      case XCB_INPUT_HIERARCHY:
        hierarchy_changed(reinterpret_cast<const xcb_input_hierarchy_event_t&>(generic));
        return Input::other;
      default:
        return Input::other;  // XI_Motion
    }
  }

  void key(std::uint32_t code, bool down) {
    diag::report_key(code, down);
    if (down) {
      keys_down_.insert(code);
    } else {
      keys_down_.erase(code);
    }
  }

  bool from_pointing_device(xcb_input_device_id_t source) {
    auto it = devices_.find(source);
    if (it == devices_.end()) {  // a device newer than the last hierarchy event
      learn(query_devices(grab_, /*report=*/false));
      it = devices_.find(source);
    }
    return it != devices_.end() && it->second.pointing();
  }

  void learn(const std::vector<Device>& devices) {
    devices_.clear();
    for (const Device& d : devices) devices_.emplace(d.id, d);
  }

  // Grabs of devices that went away died with them; devices that came are taken.
  void hierarchy_changed(const xcb_input_hierarchy_event_t& event) {
    constexpr std::uint32_t kGone = XCB_INPUT_HIERARCHY_MASK_MASTER_REMOVED |
                                    XCB_INPUT_HIERARCHY_MASK_SLAVE_REMOVED |
                                    XCB_INPUT_HIERARCHY_MASK_DEVICE_DISABLED;
    for (auto it = xcb_input_hierarchy_infos_iterator(&event); it.rem > 0;
         xcb_input_hierarchy_info_next(&it)) {
      if ((it.data->flags & kGone) != 0) grab_.forget(it.data->deviceid);
    }
    const std::vector<Device> devices = query_devices(grab_, /*report=*/false);
    learn(devices);
    for (const Device& d : devices) {
      if (!d.enabled || (!d.master() && !d.taken_as_slave()) || grab_.holds(d.id)) continue;
      if (grab_device(grab_, root_, d, log_, /*announce=*/true) == GrabOutcome::held && d.keys &&
          xkb_first_event_) {
        watch_controls(grab_.connection(), d.id);
      }
    }
  }

  void watch_keyboard_controls() {
    if (!xkb_first_event_) return;
    watch_controls(grab_.connection(), XCB_XKB_ID_USE_CORE_KBD);
    for (const Device& d : grab_.held()) {
      if (d.keys && !d.master()) watch_controls(grab_.connection(), d.id);
    }
  }

  // While locked no key switches an AccessX feature on (Shift+Num Lock, for one,
  // turns MouseKeys on in many layouts): whatever just came on goes off again. The
  // unlock puts every control back as it was before the lock.
  void handle_xkb(const xcb_generic_event_t& event) {
    // Once unlocked, the controls are the restore's, which runs while a held key
    // may still keep this thread waiting.
    if (!LOCKED.load()) return;
    const auto& any = reinterpret_cast<const xcb_xkb_controls_notify_event_t&>(event);
    if (any.xkbType != XCB_XKB_CONTROLS_NOTIFY) return;
    const std::uint32_t switched_on =
        any.enabledControlChanges & any.enabledControls & xkb::kAccessXControls;
    if (switched_on == 0) return;
    const std::uint8_t unused_per_key_repeat[32] = {};
    xcb_xkb_set_controls(grab_.connection(), any.deviceID, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                         switched_on, 0, XCB_XKB_CONTROL_CONTROLS_ENABLED, 0, 0, 0, 0, 0, 0, 0, 0,
                         0, 0, 0, 0, 0, 0, unused_per_key_repeat);
    xcb_flush(grab_.connection());
    log_.line("xkb controls " + xkb::hex(switched_on) + " switched on while locked; switched off");
  }

  GrabResources& grab_;
  xcb_window_t root_;
  std::optional<std::uint8_t> xkb_first_event_;
  std::uint8_t xinput_opcode_ = 0;
  std::map<xcb_input_device_id_t, Device> devices_;
  std::set<std::uint32_t> keys_down_;  // key codes, whichever keyboard pressed them
  std::vector<Device> waiting_slaves_;
  OnceLog log_;
};

struct Grabbed {
  xcb_window_t root;
  std::vector<Device> devices;
  std::vector<Device> waiting_slaves;
  std::optional<std::uint8_t> xkb_first_event;
};

// Takes the cursor, the pointer position, every master device (or none) and the
// slave keyboards.
std::optional<Grabbed> set_up_grab(GrabResources& grab, int screen_number) {
  xcb_connection_t* c = grab.connection();
  const std::optional<Screen> screen = default_screen(c, screen_number);
  if (!screen) {
    log_line("X11 connect failed: " + connection_error_text(XCB_CONN_CLOSED_INVALID_SCREEN));
    return std::nullopt;
  }
  if (!build_invisible_cursor(grab, screen->root)) {
    log_line("cursor create failed: " +
             (grab.failed() ? grab.error_text() : std::string("no resource ids left")));
    return std::nullopt;
  }
  warp_to_centre(c, *screen);
  announce_xi2_version(c);
  const std::optional<std::uint8_t> xkb_first_event = start_xkb(grab);
  watch_hierarchy(c, screen->root);

  const std::vector<Device> devices = query_devices(grab, /*report=*/true);
  std::vector<Device> masters;
  std::vector<Device> slaves;
  for (const Device& d : devices) {
    if (d.master()) masters.push_back(d);
    if (d.taken_as_slave() && d.enabled) slaves.push_back(d);
  }
  OnceLog log;
  if (!grab_every_master(grab, screen->root, masters, log)) return std::nullopt;

  std::vector<Device> waiting_slaves;
  if (wait_for_keys_up(c, Clock::now() + kKeysUpBeforeSlaves)) {
    grab_patiently(grab, screen->root, slaves, log, /*announce=*/false);
  } else {
    waiting_slaves = std::move(slaves);
  }

  std::vector<xcb_input_device_id_t> master_ids;
  for (const Device& d : masters) master_ids.push_back(d.id);
  log_line("X11 input grab active (xi2 master devices=" + id_list(master_ids) + ")");
  return Grabbed{screen->root, devices, std::move(waiting_slaves), xkb_first_event};
}

enum class LoopEnd { stopped, long_press, connection_lost };

LoopEnd watch_input(GrabResources& grab, InputWatch& watch, Receiver<Stop>& stop) {
  xcb_connection_t* c = grab.connection();
  LongPress long_press;
  while (LOCKED.load()) {
    if (stop.try_receive()) return LoopEnd::stopped;
    XcbPtr<xcb_generic_event_t> event(xcb_poll_for_event(c));
    if (!event) {
      if (grab.failed()) {
        log_line("X11 event err: " + grab.error_text());
        return LoopEnd::connection_lost;
      }
      watch.take_waiting_slaves();
      // The idle sleep, cut short by a stop message so an unlock need not wait it out.
      stop.wait_for(kIdleSleep);
    } else {
      const InputWatch::Input input = watch.handle(*event);
      // The page sees no pointer under the grab: it draws the press from these.
      if (input == InputWatch::Input::button_press) {
        long_press.press();
        diag::emit_long_press(true);
      }
      if (input == InputWatch::Input::button_release) {
        long_press.release();
        diag::emit_long_press(false);
      }
    }
    if (long_press.reached()) {
      log_line("long-press 2s reached, emitting auto-unlock");
      diag::emit_auto_unlock();
      return LoopEnd::long_press;
    }
  }
  return LoopEnd::stopped;
}

// The pointer goes back at once; the keyboard only once no key is down (or after a
// few seconds), so that a key still held does not repeat into the focused window.
void release_when_keys_up(GrabResources& grab, InputWatch& watch) {
  grab.release_pointers();
  const auto deadline = Clock::now() + kKeysUpAfterLock;
  while (watch.keys_down() && Clock::now() < deadline) {
    XcbPtr<xcb_generic_event_t> event(xcb_poll_for_event(grab.connection()));
    if (event) {
      watch.handle(*event);
    } else if (grab.failed()) {
      return;
    } else {
      std::this_thread::sleep_for(kKeysUpPoll);
    }
  }
}

}  // namespace

void run_grab(Receiver<Stop> stop, Sender<bool> report, GrabOptions /*options*/) {
  int screen_number = 0;
  GrabResources grab(xcb_connect(nullptr, &screen_number));
  if (grab.failed()) {
    log_line("X11 connect failed: " + grab.error_text());
    report.send(false);
    return;
  }
  const std::optional<Grabbed> grabbed = set_up_grab(grab, screen_number);
  if (!grabbed) {
    report.send(false);
    return;
  }
  InputWatch watch(grab, grabbed->root, grabbed->devices, grabbed->waiting_slaves,
                   grabbed->xkb_first_event);
  grab.raise_locked();
  report.send(true);
  if (watch_input(grab, watch, stop) != LoopEnd::connection_lost) release_when_keys_up(grab, watch);
}

// The probe holds nothing for longer than its retries: its resources let go of
// every device, with a round trip, before the connection closes.
DeviceProbe probe_devices() {
  int screen_number = 0;
  GrabResources probe(xcb_connect(nullptr, &screen_number));
  if (probe.failed()) {
    log_line("X11 connect failed: " + probe.error_text());
    return DeviceProbe::no_display;
  }
  const std::optional<Screen> screen = default_screen(probe.connection(), screen_number);
  if (!screen) return DeviceProbe::no_display;
  announce_xi2_version(probe.connection());
  std::vector<Device> masters;
  for (const Device& d : query_devices(probe, /*report=*/true)) {
    if (d.master()) masters.push_back(d);
  }
  OnceLog log;
  grab_patiently(probe, screen->root, masters, log, /*announce=*/false);
  const bool every_master =
      !masters.empty() && std::all_of(masters.begin(), masters.end(),
                                      [&](const Device& d) { return probe.holds(d.id); });
  return every_master ? DeviceProbe::free : DeviceProbe::held;
}

}  // namespace brixel::lock
