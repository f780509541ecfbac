#pragma once
// Everything a lock holds on the X server, given back in one fixed order on every
// way out: ungrab each device in grab order, put the keymap's stripped actions back
// (on a connection of their own) and the pointer's button mapping,
// give the keyboard its lock state back (Caps Lock, Num Lock, the layout group),
// free the cursor, wait for the server to have done all of it, lower the locked flag
// (only once this thread has raised it), close the connection.
//
// Grab thread only: one per lock, owning the grab's connection.
#include <xcb/xcb.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "lock/x11/input_device.h"
#include "lock/x11/keyboard_lock_state.h"
#include "lock/x11/keymap_guard.h"
#include "lock/x11/pointer_mapping.h"

namespace brixel::lock {

class GrabResources {
 public:
  explicit GrabResources(xcb_connection_t* connection)
      : connection_(connection), keymap_(connection), pointer_mapping_(connection) {}
  GrabResources(const GrabResources&) = delete;
  GrabResources& operator=(const GrabResources&) = delete;
  ~GrabResources();

  xcb_connection_t* connection() const { return connection_; }
  bool failed() const { return xcb_connection_has_error(connection_) != 0; }
  std::string error_text() const;

  // Keyboard only: the lock takes no pointing device, so the pointer moves and clicks
  // as usual. Set before anything is taken.
  void set_keyboards_only(bool only) { keyboards_only_ = only; }
  bool keyboards_only() const { return keyboards_only_; }
  // Whether the lock takes this device at all: every master and slave keyboard, and
  // the master pointers unless it holds the keyboards only.
  bool takes(const Device& device) const;

  void set_cursor(xcb_cursor_t cursor) { cursor_ = cursor; }
  xcb_cursor_t cursor() const { return cursor_.value_or(XCB_NONE); }
  void free_cursor();

  void add_device(const Device& device) { held_.push_back(device); }
  bool holds(xcb_input_device_id_t id) const;
  const std::vector<Device>& held() const { return held_; }
  // The server already dropped the grab of a device that went away or was disabled.
  void forget(xcb_input_device_id_t id);
  void release_all();
  // Gives back every device without keys, so the pointer is free while a keyboard
  // grab waits for its keys.
  void release_pointers();

  void keep_keyboard_state(std::optional<KeyboardState> state) { saved_state_ = state; }
  KeymapGuard& keymap() { return keymap_; }
  PointerMapping& pointer_mapping() { return pointer_mapping_; }

  // Raises the session's locked flag, which the destructor lowers again; until then
  // locked() is false.
  void raise_locked(std::atomic<bool>& locked);
  bool locked() const { return locked_ != nullptr && locked_->load(); }

 private:
  xcb_connection_t* connection_;
  std::optional<xcb_cursor_t> cursor_;
  std::vector<Device> held_;  // in grab order
  std::optional<KeyboardState> saved_state_;
  KeymapGuard keymap_;
  PointerMapping pointer_mapping_;
  std::atomic<bool>* locked_ = nullptr;  // the flag this thread raised, if it did
  bool keyboards_only_ = false;
};

}  // namespace brixel::lock
