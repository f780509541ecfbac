#include "lock/x11/input_watch.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "lock/x11/keys_up.h"
#include "lock/x11/xcb_xkb.h"
#include "lock/x11/xkb_controls.h"
#include "lock_events/lock_events.h"

namespace brixel::lock {

void watch_keyboard(xcb_connection_t* c, xcb_input_device_id_t keyboard) {
  constexpr std::uint16_t kEvents = XCB_XKB_EVENT_TYPE_CONTROLS_NOTIFY |
                                    XCB_XKB_EVENT_TYPE_MAP_NOTIFY |
                                    XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY;
  constexpr std::uint16_t kEveryMapPart = 0xFF;
  xcb_xkb_select_events(c, keyboard, kEvents, 0, kEvents, kEveryMapPart, kEveryMapPart, nullptr);
  xcb_flush(c);  // the loop only polls, which sends nothing
}

std::vector<xcb_input_device_id_t> keyboards_slaves_first(const std::vector<Device>& devices) {
  std::vector<xcb_input_device_id_t> slaves;
  std::vector<xcb_input_device_id_t> masters;
  for (const Device& d : devices) {
    if (is_keyboard(d)) (d.master() ? masters : slaves).push_back(d.id);
  }
  slaves.insert(slaves.end(), masters.begin(), masters.end());
  return slaves;
}

InputWatch::InputWatch(GrabResources& grab, xcb_window_t root, const std::vector<Device>& devices,
                       std::vector<Device> waiting_slaves,
                       std::optional<std::uint8_t> xkb_first_event)
    : grab_(grab),
      root_(root),
      xkb_first_event_(xkb_first_event),
      waiting_slaves_(std::move(waiting_slaves)),
      symbols_(grab.connection()) {
  const xcb_query_extension_reply_t* xinput =
      xcb_get_extension_data(grab.connection(), &xcb_input_id);
  xinput_opcode_ = xinput ? xinput->major_opcode : 0;
  learn(devices);
}

InputWatch::Input InputWatch::handle(const xcb_generic_event_t& event) {
  const std::uint8_t type = event.response_type & 0x7F;
  switch (type) {
    case XCB_BUTTON_PRESS:
      return {Input::Kind::button_press};
    case XCB_BUTTON_RELEASE:
      return {Input::Kind::button_release};
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE: {
      const auto& k = reinterpret_cast<const xcb_key_press_event_t&>(event);
      key(k.detail, type == XCB_KEY_PRESS);
      if (type == XCB_KEY_RELEASE) return {};
      return {Input::Kind::key_press, k.detail, static_cast<std::uint8_t>((k.state >> 13) & 3)};
    }
    case XCB_MAPPING_NOTIFY:
      if (reinterpret_cast<const xcb_mapping_notify_event_t&>(event).request ==
          XCB_MAPPING_POINTER) {
        grab_.pointer_mapping().changed();
      } else {
        symbols_.invalidate();
      }
      return {};
    case XCB_GE_GENERIC:
      return handle_xinput(reinterpret_cast<const xcb_ge_generic_event_t&>(event));
    default:
      if (xkb_first_event_ && type == *xkb_first_event_) handle_xkb(event);
      return {};  // errors of unawaited requests, the rest
  }
}

InputWatch::Input InputWatch::handle_xinput(const xcb_ge_generic_event_t& generic) {
  if (generic.extension != xinput_opcode_) return {};
  switch (generic.event_type) {
    case XCB_INPUT_BUTTON_PRESS:
    case XCB_INPUT_BUTTON_RELEASE: {
      const auto& button = reinterpret_cast<const xcb_input_button_press_event_t&>(generic);
      if (!from_pointing_device(button.sourceid)) return {};
      return {generic.event_type == XCB_INPUT_BUTTON_PRESS ? Input::Kind::button_press
                                                           : Input::Kind::button_release};
    }
    case XCB_INPUT_KEY_PRESS:
    case XCB_INPUT_KEY_RELEASE: {
      const auto& k = reinterpret_cast<const xcb_input_key_press_event_t&>(generic);
      key(k.detail, generic.event_type == XCB_INPUT_KEY_PRESS);
      if (generic.event_type == XCB_INPUT_KEY_RELEASE) return {};
      return {Input::Kind::key_press, k.detail, k.group.effective};
    }
    case XCB_INPUT_LEAVE:
    case XCB_INPUT_FOCUS_OUT: {
      const auto& out = reinterpret_cast<const xcb_input_enter_event_t&>(generic);
      if (out.mode == XCB_INPUT_NOTIFY_MODE_UNGRAB) grab_let_go(out.deviceid);
      return {};
    }
    case XCB_INPUT_HIERARCHY:
      hierarchy_changed(reinterpret_cast<const xcb_input_hierarchy_event_t&>(generic));
      return {};
    default:
      return {};  // XI_Motion
  }
}

void InputWatch::key(std::uint32_t code, bool down) {
  lock_events::report_key(code, down);
  if (down) {
    keys_down_.insert(code);
  } else {
    keys_down_.erase(code);
  }
}

bool InputWatch::from_pointing_device(xcb_input_device_id_t source) {
  auto it = devices_.find(source);
  if (it == devices_.end()) {  // a device newer than the last hierarchy event
    learn(query_devices(grab_.connection(), /*report=*/false));
    it = devices_.find(source);
  }
  return it != devices_.end() && it->second.pointing();
}

void InputWatch::learn(const std::vector<Device>& devices) {
  devices_.clear();
  for (const Device& d : devices) devices_.emplace(d.id, d);
}

// Only a grab ends with mode XINotifyUngrab. It may be the lock's own grab of a
// master (a grab-break key, the server on its way out), or another client's that
// ended before the lock took the device: the loop asks the witness which.
void InputWatch::grab_let_go(xcb_input_device_id_t device) {
  suspect_ |= std::any_of(grab_.held().begin(), grab_.held().end(),
                          [&](const Device& d) { return d.id == device && d.master(); });
}

void InputWatch::take_waiting_slaves() {
  if (waiting_slaves_.empty() || !no_key_down(grab_.connection())) return;
  grab_patiently(grab_, root_, std::exchange(waiting_slaves_, {}), log_, /*announce=*/false,
                 std::chrono::steady_clock::now() + kGrabPatience);
}

// Grabs of devices that went away died with them; devices that came are taken.
void InputWatch::hierarchy_changed(const xcb_input_hierarchy_event_t& event) {
  constexpr std::uint32_t kGone = XCB_INPUT_HIERARCHY_MASK_MASTER_REMOVED |
                                  XCB_INPUT_HIERARCHY_MASK_SLAVE_REMOVED |
                                  XCB_INPUT_HIERARCHY_MASK_DEVICE_DISABLED;
  for (auto it = xcb_input_hierarchy_infos_iterator(&event); it.rem > 0;
       xcb_input_hierarchy_info_next(&it)) {
    if ((it.data->flags & kGone) != 0) grab_.forget(it.data->deviceid);
  }
  const std::vector<Device> devices = query_devices(grab_.connection(), /*report=*/false);
  learn(devices);
  // A keyboard that came is guarded before it is taken, or even tried.
  if (xkb_first_event_) {
    for (const Device& d : devices) {
      if (is_keyboard(d)) watch_keyboard(grab_.connection(), d.id);
    }
    guard_every_keyboard();
  }
  std::erase_if(pending_, [&](const Pending& p) { return !devices_.count(p.device.id); });
  const auto deadline = std::chrono::steady_clock::now() + kGrabPatience;
  for (const Device& d : devices) {
    if (!d.enabled || !grab_.takes(d) || grab_.holds(d.id)) continue;
    const bool waiting = std::any_of(pending_.begin(), pending_.end(),
                                     [&](const Pending& p) { return p.device.id == d.id; });
    if (!waiting) take_new_device(d, deadline);
  }
}

void InputWatch::take_new_device(const Device& device,
                                 std::chrono::steady_clock::time_point deadline) {
  const GrabOutcome outcome = grab_device(grab_, root_, device, log_, /*announce=*/true);
  if (outcome == GrabOutcome::busy) {
    pending_.push_back({device, deadline});
    return;
  }
  if (outcome == GrabOutcome::refused && device.master()) {
    if (!broken_) broken_ = "XI2 grab could not take " + device.name();
    return;
  }
  if (outcome == GrabOutcome::held && is_keyboard(device) && xkb_first_event_) {
    watch_keyboard(grab_.connection(), device.id);
    guard_every_keyboard();
  }
}

void InputWatch::retry_pending() {
  const auto now = std::chrono::steady_clock::now();
  for (const Pending& p : std::exchange(pending_, {})) {
    if (now < p.deadline) {
      take_new_device(p.device, p.deadline);
    } else if (p.device.master() && !broken_) {
      broken_ = "XI2 grab could not take " + p.device.name();
    }
  }
}

// Every keyboard, not only the one XKB named: a keymap given to one slave by its id
// reaches the server's key handling before its notice reaches this thread, so each
// notice is the moment to make sure of all of them.
void InputWatch::guard_every_keyboard() {
  std::vector<Device> known;
  for (const auto& [id, d] : devices_) known.push_back(d);
  std::vector<xcb_input_device_id_t> failed;
  for (xcb_input_device_id_t id : keyboards_slaves_first(known)) {
    if (!grab_.keymap().strip(id)) failed.push_back(id);
  }
  if (failed.empty()) return;
  // A keyboard that has just gone needs no guard; any other does.
  learn(query_devices(grab_.connection(), /*report=*/false));
  for (xcb_input_device_id_t id : failed) {
    if (devices_.count(id) != 0 && !broken_)
      broken_ = "the keymap of id=" + std::to_string(id) + " could not be guarded";
  }
}

void InputWatch::handle_xkb(const xcb_generic_event_t& event) {
  const auto& any = reinterpret_cast<const xcb_xkb_new_keyboard_notify_event_t&>(event);
  switch (any.xkbType) {
    case XCB_XKB_NEW_KEYBOARD_NOTIFY:
    case XCB_XKB_MAP_NOTIFY:
      guard_every_keyboard();
      symbols_.invalidate();
      return;
    case XCB_XKB_CONTROLS_NOTIFY:
      switch_off_controls(event);
      return;
    default:
      return;
  }
}

bool is_keymap_news(const xcb_generic_event_t& event, std::optional<std::uint8_t> xkb_first_event) {
  if (!xkb_first_event || (event.response_type & 0x7F) != *xkb_first_event) return false;
  const auto& any = reinterpret_cast<const xcb_xkb_new_keyboard_notify_event_t&>(event);
  return any.xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY || any.xkbType == XCB_XKB_MAP_NOTIFY;
}

bool InputWatch::is_keymap_news(const xcb_generic_event_t& event) const {
  return lock::is_keymap_news(event, xkb_first_event_);
}

// While locked no key switches an AccessX feature on (Shift+Num Lock, for one,
// turns MouseKeys on in many layouts): whatever just came on goes off again. The
// unlock puts every control back as it was before the lock.
void InputWatch::switch_off_controls(const xcb_generic_event_t& event) {
  // Once unlocked, the controls are the restore's, which runs while a held key may
  // still keep this thread waiting.
  if (!grab_.locked()) return;
  const auto& any = reinterpret_cast<const xcb_xkb_controls_notify_event_t&>(event);
  const std::uint32_t switched_on =
      any.enabledControlChanges & any.enabledControls & xkb::kAccessXControls;
  if (switched_on == 0) return;
  const std::uint8_t unused_per_key_repeat[32] = {};
  xcb_xkb_set_controls(grab_.connection(), any.deviceID, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                       switched_on, 0, XCB_XKB_CONTROL_CONTROLS_ENABLED, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                       0, 0, 0, 0, 0, unused_per_key_repeat);
  xcb_flush(grab_.connection());
  log_.line("xkb controls " + xkb::hex(switched_on) + " switched on while locked; switched off");
}

namespace {

// How long a lock that ends waits for the keys still down to come up.
constexpr std::chrono::seconds kKeysUpAfterLock{3};

}  // namespace

void release_when_keys_up(GrabResources& grab, InputWatch& watch) {
  grab.release_pointers();
  const auto deadline = std::chrono::steady_clock::now() + kKeysUpAfterLock;
  while (watch.keys_down() && std::chrono::steady_clock::now() < deadline) {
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

}  // namespace brixel::lock
