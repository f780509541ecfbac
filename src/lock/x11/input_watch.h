#pragma once
// What the grab loop knows about the devices, the keys and the keymaps while a lock
// holds: it sorts each event, takes devices that appear (retrying, within the
// bounded patience, those another client holds), strips every new keymap of the
// actions that would end the lock, switches off any AccessX feature that comes on,
// and says when the lock can no longer hold. Grab thread only.
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lock/x11/grab_resources.h"
#include "lock/x11/grab_take.h"
#include "lock/x11/input_device.h"
#include "lock/x11/key_symbols.h"

namespace brixel::lock {

// Selects the XKB events the watch handles on one keyboard: its controls, its map
// and a new keymap. Sent, not awaited.
void watch_keyboard(xcb_connection_t* c, xcb_input_device_id_t keyboard);

// True for a device with keys, whose keymap the lock guards.
inline bool is_keyboard(const Device& d) {
  return d.keys && (d.type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD ||
                    d.type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD ||
                    d.type == XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE);
}

// True for XKB's notice of a new keymap or a new keyboard (its events start at
// `xkb_first_event`, none without XKB).
bool is_keymap_news(const xcb_generic_event_t& event, std::optional<std::uint8_t> xkb_first_event);

// The keyboards among `devices`, every slave before the masters: a master's new
// keymap reaches the slaves attached to it, and what they lose that way would not
// be known to the guard.
std::vector<xcb_input_device_id_t> keyboards_slaves_first(const std::vector<Device>& devices);

class InputWatch {
 public:
  struct Input {
    enum class Kind { other, button_press, button_release, key_press } kind = Kind::other;
    std::uint32_t code = 0;  // key_press: the key code
    std::uint8_t group = 0;  // key_press: the layout group in effect
  };

  InputWatch(GrabResources& grab, xcb_window_t root, const std::vector<Device>& devices,
             std::vector<Device> waiting_slaves, std::optional<std::uint8_t> xkb_first_event);

  Input handle(const xcb_generic_event_t& event);

  bool keys_down() const { return !keys_down_.empty(); }

  // The slaves left for later because a key was held when the lock began: taken as
  // soon as no key is down. Meanwhile their keys come through the master grab.
  void take_waiting_slaves();

  // Devices that appeared while another client held them: tried again; a master
  // still held elsewhere once the patience is out breaks the lock.
  void retry_pending();

  // Why the lock no longer holds (a line for the log), once it does not.
  const std::optional<std::string>& broken() const { return broken_; }

  KeySymbols& symbols() { return symbols_; }

  // True for XKB's notice of a new keymap or keyboard: the loop handles those ahead
  // of everything else it has read.
  bool is_keymap_news(const xcb_generic_event_t& event) const;

  // True once since a held master's grab may have ended (an XI_Leave or XI_FocusOut
  // with mode XINotifyUngrab came for it).
  bool take_suspicion() { return std::exchange(suspect_, false); }

 private:
  struct Pending {
    Device device;
    std::chrono::steady_clock::time_point deadline;
  };

  Input handle_xinput(const xcb_ge_generic_event_t& generic);
  void key(std::uint32_t code, bool down);
  bool from_pointing_device(xcb_input_device_id_t source);
  void learn(const std::vector<Device>& devices);
  void grab_let_go(xcb_input_device_id_t device);
  void hierarchy_changed(const xcb_input_hierarchy_event_t& event);
  void take_new_device(const Device& device, std::chrono::steady_clock::time_point deadline);
  void guard_every_keyboard();
  void handle_xkb(const xcb_generic_event_t& event);
  void switch_off_controls(const xcb_generic_event_t& event);

  GrabResources& grab_;
  xcb_window_t root_;
  std::optional<std::uint8_t> xkb_first_event_;
  std::uint8_t xinput_opcode_ = 0;
  std::map<xcb_input_device_id_t, Device> devices_;
  std::set<std::uint32_t> keys_down_;  // key codes, whichever keyboard pressed them
  std::vector<Device> waiting_slaves_;
  std::vector<Pending> pending_;
  std::optional<std::string> broken_;
  bool suspect_ = false;
  KeySymbols symbols_;
  OnceLog log_;
};

// The pointer goes back at once; the keyboard only once no key the grab saw go down
// is still down (or after a few seconds), reading the events meanwhile.
void release_when_keys_up(GrabResources& grab, InputWatch& watch);

}  // namespace brixel::lock
