#pragma once
// The keys that would end a lock from inside the X server: the private actions of
// `grab:break_actions` and the server's debugging keys (XF86Ungrab, XF86ClearGrab,
// XF86LogGrabInfo, XF86LogWindowTree), which break every grab or kill the clients
// that hold one, and the Terminate action (`terminate:ctrl_alt_bksp`), which ends
// the server. While locked they are taken out of the live keymap of every keyboard
// and put back, exactly, at the end.
//
// The desktop applies keyboard options in its own time, so a keymap that still has
// them may arrive at any moment of a lock: the grab loop strips every new keymap
// again as soon as XKB announces it (XkbNewKeyboardNotify, XkbMapNotify).
//
// Grab thread only: it works on the grab's own connection, with XKB in use there.
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdint>
#include <map>
#include <vector>

#include "lock/xcb_xkb.h"

namespace brixel::lock {

// True for an action that breaks a grab, kills a client or ends the server. Pure.
bool breaks_a_lock(const xcb_xkb_action_t& action);

class KeymapGuard {
 public:
  explicit KeymapGuard(xcb_connection_t* connection) : connection_(connection) {}

  // Takes every such action out of `keyboard`'s keymap and remembers it. False when
  // the keymap could not be read or written (the keyboard may have gone).
  [[nodiscard]] bool strip(xcb_input_device_id_t keyboard);

  // The keyboard got a whole new keymap: what was taken from the old one no longer
  // belongs anywhere.
  void forget(xcb_input_device_id_t keyboard) { removed_.erase(keyboard); }

  // Puts every action it took back into the key it came from, where that key still
  // has no action in its place. Not awaited.
  void restore();

 private:
  struct Removed {
    std::uint8_t key;
    std::uint8_t slot;
    std::uint8_t key_actions;  // how many actions the key had: a key of another shape
                               // is not the key the action came from
    xcb_xkb_action_t action;
  };

  xcb_connection_t* connection_;
  std::map<xcb_input_device_id_t, std::vector<Removed>> removed_;
};

}  // namespace brixel::lock
