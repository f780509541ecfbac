#include "lock/x11/grab_resources.h"

#include <algorithm>

#include "lock/x11/x_error_text.h"
#include "lock/x11/xcb_owners.h"

namespace brixel::lock {

GrabResources::~GrabResources() {
  release_all();
  // The slaves attach again before their keymaps come back on another connection.
  if (!failed()) round_trip(connection_);
  keymap_.restore();
  pointer_mapping_.restore();
  if (saved_state_) restore_keyboard_state(connection_, *saved_state_);
  free_cursor();
  // A round trip, not a flush: a busy server may drop requests still unread when it
  // sees the connection go, and the keyboard would stay as the lock left it.
  round_trip(connection_);
  if (locked_ != nullptr) locked_->store(false);
  xcb_disconnect(connection_);
}

std::string GrabResources::error_text() const {
  return connection_error_text(xcb_connection_has_error(connection_));
}

void GrabResources::free_cursor() {
  if (cursor_) xcb_free_cursor(connection_, *cursor_);
  cursor_.reset();
}

bool GrabResources::takes(const Device& device) const {
  if (device.type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD) return true;
  if (device.type == XCB_INPUT_DEVICE_TYPE_MASTER_POINTER) return !keyboards_only_;
  if (!device.taken_as_slave()) return false;
  // A floating mouse is a pointing device like any other.
  return !keyboards_only_ || device.keys;
}

bool GrabResources::holds(xcb_input_device_id_t id) const {
  return std::any_of(held_.begin(), held_.end(), [&](const Device& d) { return d.id == id; });
}

void GrabResources::forget(xcb_input_device_id_t id) {
  std::erase_if(held_, [&](const Device& d) { return d.id == id; });
}

void GrabResources::release_all() {
  for (const Device& d : held_) xcb_input_xi_ungrab_device(connection_, XCB_CURRENT_TIME, d.id);
  held_.clear();
}

void GrabResources::release_pointers() {
  for (const Device& d : held_) {
    if (!d.keys) xcb_input_xi_ungrab_device(connection_, XCB_CURRENT_TIME, d.id);
  }
  std::erase_if(held_, [](const Device& d) { return !d.keys; });
  xcb_flush(connection_);
}

void GrabResources::raise_locked(std::atomic<bool>& locked) {
  locked.store(true);
  locked_ = &locked;
}

}  // namespace brixel::lock
