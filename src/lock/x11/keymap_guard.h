#pragma once
// The keys that would end a lock from inside the X server: the private actions of
// `grab:break_actions` and the server's debugging keys (XF86Ungrab, XF86ClearGrab,
// XF86LogGrabInfo, XF86LogWindowTree), which break every grab or kill the clients
// that hold one, the Terminate action (`terminate:ctrl_alt_bksp`), which ends the
// server, and SwitchScreen (Ctrl+Alt+F1..F12), which leaves the lock on a virtual
// terminal the user cannot see. While locked they are taken out of the live keymap
// of every keyboard (core, masters, every slave) and put back, exactly, at the end.
//
// The server runs a key's actions from the keymap of the device that sent the key:
// a grabbed slave floats, keeps its own keymap, and any client may give it a new one
// (`setxkbmap -device N`, a keyboard plugged in). So every keymap is stripped before
// any device is taken, and every keyboard again the moment XKB announces a new
// keymap or a keyboard appears. Slaves go first: a master's new keymap also reaches
// the slaves attached to it, and what they lose that way would not be known.
//
// KeymapGuard: grab thread only, on the grab's own connection with XKB in use there.
// `give_back`: any thread, on a connection of its own.
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <functional>
#include <vector>

#include "lock/x11/taken_action.h"
#include "lock/x11/xcb_xkb.h"

namespace brixel::lock {

// True for an action that breaks a grab, kills a client, ends the server or
// switches the virtual terminal. Pure.
bool breaks_a_lock(const xcb_xkb_action_t& action);

// Puts each action back into the key it came from, where that key still has the
// same number of actions and no action in that place: a keymap applied since (the
// desktop's own) stands, and nothing is doubled. Opens a connection of its own, so
// it works after the grab's connection was lost. False when no X server answered.
bool give_back(const std::vector<TakenAction>& taken);

class KeymapGuard {
 public:
  // `changed` hears the whole list of what is taken whenever it changes.
  using Changed = std::function<void(const std::vector<TakenAction>&)>;

  explicit KeymapGuard(xcb_connection_t* connection) : connection_(connection) {}

  void on_change(Changed changed) { changed_ = std::move(changed); }

  // Whether a keyboard that cannot be stripped must end the lock (X11), or only be
  // named: Xwayland's own keyboards cannot end the session or switch its terminal,
  // the compositor holds those keys, and some (its XTEST keyboard) take no keymap.
  void set_strip_required(bool required) { strip_required_ = required; }
  bool strip_required() const { return strip_required_; }

  // Takes every such action out of `keyboard`'s keymap and remembers it. False when
  // the keymap could not be read or written (the keyboard may have gone).
  [[nodiscard]] bool strip(xcb_input_device_id_t keyboard);

  // What was taken stays known when a keyboard gets a new keymap (the server
  // announces one when a slave floats or attaches, its keys unchanged): the
  // restore's rule puts an action only where its key kept its shape and has none.
  // Everything taken goes back, on a fresh connection (awaited).
  void restore();

 private:
  void publish();

  xcb_connection_t* connection_;
  std::vector<TakenAction> taken_;
  Changed changed_;
  bool strip_required_ = true;
};

}  // namespace brixel::lock
