#include "lock/x11/grab.h"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log_line.h"
#include "lock/x11/grab_cursor.h"
#include "lock/x11/grab_resources.h"
#include "lock/x11/grab_take.h"
#include "lock/x11/grab_witness.h"
#include "lock/x11/input_watch.h"
#include "lock/x11/keys_up.h"
#include "lock/x11/x_error_text.h"
#include "lock/x11/xcb_owners.h"
#include "lock/x11/xcb_xkb.h"
#include "lock_events/lock_events.h"

namespace brixel::lock {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kIdleSleep = 20ms;
// How often the witness looks whether the grab still holds.
constexpr auto kWitnessEvery = 100ms;
// A slave keyboard taken while one of its keys is down leaves that key down in its
// master for good (a Shift would shift every key typed after the lock), so the slaves
// wait this long for held keys to come up, and after that are taken only once they
// have.
constexpr auto kKeysUpBeforeSlaves = 1s;

void announce_xi2_version(xcb_connection_t* c) {
  // The server answers XI2 events in the form of the version we announce.
  xcb_generic_error_t* raw_error = nullptr;
  XcbPtr<xcb_input_xi_query_version_reply_t> reply(
      xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), &raw_error));
  XcbPtr<xcb_generic_error_t> error(raw_error);  // neither the answer nor a failure matters
}

// Devices that appear later (a keyboard plugged in, a new master pair) are told of
// by XI_HierarchyChanged on the root window. A master's grab that the server lets
// go shows there too, at once, as the pointer leaving and the focus going out with
// mode XINotifyUngrab.
void watch_hierarchy(xcb_connection_t* c, xcb_window_t root) {
  struct Mask {
    xcb_input_event_mask_t head;
    std::uint32_t bits;
  };
  const Mask devices{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
  xcb_input_xi_select_events(c, root, 1, &devices.head);
  const Mask grabs{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
                   XCB_INPUT_XI_EVENT_MASK_LEAVE | XCB_INPUT_XI_EVENT_MASK_FOCUS_OUT};
  xcb_input_xi_select_events(c, root, 1, &grabs.head);
}

// The keyboard extension on this connection: the state to give back at the end,
// and its events (the number of its first event), or nothing without it.
std::optional<std::uint8_t> start_xkb(GrabResources& grab) {
  xcb_connection_t* c = grab.connection();
  XcbPtr<xcb_xkb_use_extension_reply_t> use(xcb_xkb_use_extension_reply(
      c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
  if (!use || !use->supported) return std::nullopt;
  grab.keep_keyboard_state(read_keyboard_state(c));
  const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(c, &xcb_xkb_id);
  if (xkb == nullptr || !xkb->present) return std::nullopt;
  return xkb->first_event;
}

// Every keyboard's keymap loses its grab-break, terminate and VT-switch actions,
// and any later keymap is announced to the loop. The events are asked for first, so
// a keymap the desktop applies in between is not missed.
bool guard_keymaps(GrabResources& grab, const std::vector<Device>& devices) {
  const std::vector<xcb_input_device_id_t> keyboards = keyboards_slaves_first(devices);
  for (xcb_input_device_id_t id : keyboards) watch_keyboard(grab.connection(), id);
  for (xcb_input_device_id_t id : keyboards) {
    if (grab.keymap().strip(id)) continue;
    if (!grab.keymap().strip_required()) {
      log_line("XKB keymap of id=" + std::to_string(id) +
               " could not be stripped of its grab-break keys; on Xwayland the compositor "
               "holds them, going on");
      continue;
    }
    log_line("XKB keymap of id=" + std::to_string(id) +
             " could not be stripped of its grab-break keys; aborting lock");
    return false;
  }
  return true;
}

using Events = std::deque<XcbPtr<xcb_generic_event_t>>;

struct Grabbed {
  xcb_window_t root;
  std::vector<Device> devices;
  std::vector<Device> waiting_slaves;
  std::optional<std::uint8_t> xkb_first_event;
  Events read;  // read during the set-up, for the loop
};

enum class KeysUp { up, still_down, unguarded };

// The wait for held keys before the slaves are taken. A keymap the desktop applies
// meanwhile is stripped at once, on every keyboard; every event read goes to the
// loop afterwards, in order.
KeysUp wait_for_keys_up_guarded(GrabResources& grab, const std::vector<Device>& devices,
                                std::optional<std::uint8_t> xkb_first_event, Events& read,
                                Clock::time_point deadline) {
  xcb_connection_t* c = grab.connection();
  while (!no_key_down(c)) {
    while (XcbPtr<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
      if (is_keymap_news(*event, xkb_first_event) && !guard_keymaps(grab, devices))
        return KeysUp::unguarded;
      read.push_back(std::move(event));
    }
    if (Clock::now() >= deadline) return KeysUp::still_down;
    pollfd x{xcb_get_file_descriptor(c), POLLIN, 0};  // a new keymap ends the pause
    (void)poll(&x, 1, static_cast<int>(kKeysUpPoll.count()));
  }
  return KeysUp::up;
}

// Takes the cursor, the pointer position, every master device (or none), the
// slave keyboards and the keymaps.
std::optional<Grabbed> set_up_grab(GrabResources& grab, int screen_number) {
  xcb_connection_t* c = grab.connection();
  const std::optional<Screen> screen = default_screen(c, screen_number);
  if (!screen) {
    log_line("X11 connect failed: " + connection_error_text(XCB_CONN_CLOSED_INVALID_SCREEN));
    return std::nullopt;
  }
  // Keyboard only: the pointer stays the person's own, visible and where it was.
  if (!grab.keyboards_only()) {
    const std::optional<xcb_cursor_t> cursor = build_invisible_cursor(c, screen->root);
    if (!cursor) {
      log_line("cursor create failed: " +
               (grab.failed() ? grab.error_text() : std::string("no resource ids left")));
      return std::nullopt;
    }
    grab.set_cursor(*cursor);
    warp_to_centre(c, *screen);
  }
  announce_xi2_version(c);
  const std::optional<std::uint8_t> xkb_first_event = start_xkb(grab);
  watch_hierarchy(c, screen->root);
  // Stripped before anything is taken: a key held at the click, or pressed in the
  // moment the grab takes, finds no action that ends the lock.
  if (xkb_first_event && !guard_keymaps(grab, query_devices(c, /*report=*/false))) {
    grab.free_cursor();
    return std::nullopt;
  }

  OnceLog log;
  std::optional<std::vector<Device>> devices =
      grab_every_master(grab, screen->root, log, /*lock=*/true);
  if (!devices) {
    grab.free_cursor();
    return std::nullopt;
  }
  // A keyboard that came meanwhile, before the slaves are taken or any key waited for.
  if (xkb_first_event && !guard_keymaps(grab, *devices)) {
    grab.free_cursor();
    return std::nullopt;
  }
  std::vector<Device> slaves;
  std::vector<xcb_input_device_id_t> master_ids;
  for (const Device& d : *devices) {
    if (d.taken_as_slave() && d.enabled && grab.takes(d)) slaves.push_back(d);
    if (d.master() && grab.holds(d.id)) master_ids.push_back(d.id);
  }
  std::vector<Device> waiting_slaves;
  Events read;
  switch (wait_for_keys_up_guarded(grab, *devices, xkb_first_event, read,
                                   Clock::now() + kKeysUpBeforeSlaves)) {
    case KeysUp::up:
      grab_patiently(grab, screen->root, slaves, log, /*announce=*/false,
                     Clock::now() + kGrabPatience);
      break;
    case KeysUp::still_down:
      waiting_slaves = std::move(slaves);
      break;
    case KeysUp::unguarded:
      grab.release_all();
      grab.free_cursor();
      return std::nullopt;
  }
  if (!grab.keyboards_only()) grab.pointer_mapping().start();
  log_line(std::string(grab.keyboards_only() ? "X11 keyboard grab active, pointer left free"
                                             : "X11 input grab active") +
           " (xi2 master devices=" + id_list(master_ids) + ")");
  return Grabbed{screen->root, std::move(*devices), std::move(waiting_slaves), xkb_first_event,
                 std::move(read)};
}

// The idle wait: over at once when the server sends something (a new keymap is
// stripped before a key can use it), else after 20 ms, so a stop message or a
// lowered locked flag is noticed within about that.
void wait_for_event(xcb_connection_t* c) {
  pollfd x{xcb_get_file_descriptor(c), POLLIN, 0};
  (void)poll(&x, 1, static_cast<int>(kIdleSleep.count()));
}

enum class LoopEnd { stopped, ended_here, connection_lost };

// The lock ends from here, as the long press ends it: the page hears "auto-unlock"
// and answers with the unlock.
LoopEnd end_lock(const std::string& line) {
  log_line(line);
  lock_events::emit_auto_unlock();
  return LoopEnd::ended_here;
}

class GrabLoop {
 public:
  GrabLoop(GrabResources& grab, InputWatch& watch, GrabWitness& witness, xcb_window_t root,
           const GrabOptions& options, Events read)
      : grab_(grab),
        watch_(watch),
        witness_(witness),
        root_(root),
        exit_code_(options.exit_code),
        queue_(std::move(read)) {}

  LoopEnd run(Receiver<Stop>& stop) {
    auto next_check = Clock::now() + kWitnessEvery;
    while (grab_.locked()) {
      if (stop.try_receive()) return LoopEnd::stopped;
      if (grab_.failed()) {
        end_lock("X11 event err: " + grab_.error_text() + "; grab lost, emitting auto-unlock");
        return LoopEnd::connection_lost;
      }
      XcbPtr<xcb_generic_event_t> event = next_event(/*read=*/true);
      if (event) {
        if (std::optional<LoopEnd> end = handle(*event)) return *end;
      } else if (!idle(next_check)) {
        return LoopEnd::ended_here;
      }
      if (watch_.take_suspicion() && !still_held()) return LoopEnd::ended_here;
      if (watch_.broken())
        return end_lock("X11 grab lost: " + *watch_.broken() + ", emitting auto-unlock");
      if (long_press_.reached()) return end_lock("long-press 2s reached, emitting auto-unlock");
    }
    return LoopEnd::stopped;
  }

 private:
  // Everything the server has sent is read first, and a new keymap's or keyboard's
  // notice goes ahead of the rest: its keys are stripped before a key, a hierarchy
  // change or the witness takes a turn. `read`: from the socket too, not only what
  // xcb has already read.
  XcbPtr<xcb_generic_event_t> next_event(bool read) {
    xcb_connection_t* c = grab_.connection();
    while (XcbPtr<xcb_generic_event_t> e{read ? xcb_poll_for_event(c)
                                              : xcb_poll_for_queued_event(c)}) {
      queue_.push_back(std::move(e));
    }
    if (queue_.empty()) return nullptr;
    auto first = std::find_if(queue_.begin(), queue_.end(),
                              [&](const auto& e) { return watch_.is_keymap_news(*e); });
    if (first == queue_.end()) first = queue_.begin();
    XcbPtr<xcb_generic_event_t> event = std::move(*first);
    queue_.erase(first);
    return event;
  }

  // Nothing pending: devices left for later, the witness, then the idle wait,
  // unless the idle work's own round trips brought events in. False once the grab
  // no longer holds.
  bool idle(Clock::time_point& next_check) {
    watch_.take_waiting_slaves();
    watch_.retry_pending();
    if (Clock::now() >= next_check) {
      next_check = Clock::now() + kWitnessEvery;
      if (std::optional<std::string> lost = witness_.check(grab_, root_)) {
        end_lock("X11 grab lost: " + *lost + ", emitting auto-unlock");
        return false;
      }
    }
    if (XcbPtr<xcb_generic_event_t> queued = next_event(/*read=*/false)) {
      return !handle(*queued);
    }
    if (!grab_.failed()) wait_for_event(grab_.connection());
    return true;
  }

  // After a sign that a grab ended: a server on its way out answers nothing more
  // (the connection's loss is the news then), else the witness says whether the
  // lock still holds. False, with the lock ended, when it does not.
  bool still_held() {
    round_trip(grab_.connection());
    if (grab_.failed()) return true;
    if (std::optional<std::string> lost = witness_.check(grab_, root_)) {
      end_lock("X11 grab lost: " + *lost + ", emitting auto-unlock");
      return false;
    }
    return true;
  }

  std::optional<LoopEnd> handle(const xcb_generic_event_t& event) {
    const InputWatch::Input input = watch_.handle(event);
    switch (input.kind) {
      // The page sees no pointer under the grab: it draws the press from these.
      case InputWatch::Input::Kind::button_press:
        long_press_.press();
        lock_events::emit_long_press(true);
        break;
      case InputWatch::Input::Kind::button_release:
        long_press_.release();
        lock_events::emit_long_press(false);
        break;
      case InputWatch::Input::Kind::key_press:
        if (const std::optional<int> typed =
                exit_code_.press(watch_.symbols().lookup(input.code, input.group))) {
          lock_events::emit_exit_code(*typed);
          if (exit_code_.complete()) return end_lock("exit code typed, emitting auto-unlock");
        }
        break;
      case InputWatch::Input::Kind::other:
        break;
    }
    return std::nullopt;
  }

  GrabResources& grab_;
  InputWatch& watch_;
  GrabWitness& witness_;
  xcb_window_t root_;
  ExitCodeMatch exit_code_;
  LongPress long_press_;
  std::deque<XcbPtr<xcb_generic_event_t>> queue_;
};

}  // namespace

DeviceProbe probe_devices(bool keyboards_only) {
  int screen_number = 0;
  GrabResources probe(xcb_connect(nullptr, &screen_number));
  probe.set_keyboards_only(keyboards_only);
  if (probe.failed()) {
    log_line("X11 connect failed: " + probe.error_text());
    return DeviceProbe::no_display;
  }
  const std::optional<Screen> screen = default_screen(probe.connection(), screen_number);
  if (!screen) return DeviceProbe::no_display;
  announce_xi2_version(probe.connection());
  OnceLog log;
  const bool all = grab_every_master(probe, screen->root, log, /*lock=*/false).has_value();
  return all ? DeviceProbe::free : DeviceProbe::held;  // let go on the way out
}

void run_grab(std::atomic<bool>& locked, Receiver<Stop> stop, Sender<bool> report,
              GrabOptions options) {
  int screen_number = 0;
  GrabResources grab(xcb_connect(nullptr, &screen_number));
  if (grab.failed()) {
    log_line("X11 connect failed: " + grab.error_text());
    report.send(false);
    return;
  }
  GrabWitness witness;
  if (!witness.usable()) {
    log_line("X11 connect failed: " + witness.error_text());
    report.send(false);
    return;
  }
  grab.keymap().on_change(options.keymap_taken);
  grab.keymap().set_strip_required(options.keymaps_must_be_stripped);
  grab.set_keyboards_only(options.keyboards_only);
  std::optional<Grabbed> grabbed = set_up_grab(grab, screen_number);
  if (!grabbed) {
    report.send(false);
    return;
  }
  InputWatch watch(grab, grabbed->root, grabbed->devices, grabbed->waiting_slaves,
                   grabbed->xkb_first_event);
  GrabLoop loop(grab, watch, witness, grabbed->root, options, std::move(grabbed->read));
  grab.raise_locked(locked);
  report.send(true);
  if (loop.run(stop) != LoopEnd::connection_lost) release_when_keys_up(grab, watch);
}

}  // namespace brixel::lock
