#pragma once
// The X11 input grab: the body of the grab thread of one lock, and the probe that
// runs before a lock. The grab takes every master keyboard and pointer through
// XInput2 behind an invisible cursor (all of them or none, those appearing meanwhile
// included), then every slave keyboard, strips the keymaps of the keys that would
// break it, reports once whether that worked, and then watches the grabbed input
// until it is stopped, the session lowers the locked flag, a pointing device's button is held
// for two seconds, the exit code is typed, or the grab is lost. The keyboard's lock
// state (Caps Lock, Num Lock, group) and keymap come back as they were, and the
// keyboard is let go only once no key is down (a few seconds at most).
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "common/channel.h"
#include "lock/x11/exit_code.h"
#include "lock/x11/long_press.h"
#include "lock/x11/taken_action.h"

namespace brixel::lock {

// An empty message asking the grab loop to end.
struct Stop {};

enum class DeviceProbe { free, held, no_display };

// Main thread, before anything is suspended: takes every master keyboard and pointer
// on a connection of its own and lets go at once, with the same bounded retry as the
// lock (ALREADY_GRABBED or FROZEN tried again every 20 ms for up to 1 s). `held`:
// another client holds one of them. `no_display`: no X server to talk to.
// `keyboards_only`: the pointers are neither tried nor needed.
[[nodiscard]] DeviceProbe probe_devices(bool keyboards_only = false);

struct GrabOptions {
  // Lowercase ASCII letters that end the lock when typed in order; empty: none.
  std::string exit_code;
  // Hears, on the grab thread, the whole list of key actions taken out of the
  // keymaps whenever it changes (empty once they are back).
  std::function<void(const std::vector<TakenAction>&)> keymap_taken{};
  // False under Xwayland: a keyboard whose keymap cannot be stripped is named, not
  // a refusal (see KeymapGuard::set_strip_required).
  bool keymaps_must_be_stripped = true;
  // Every keyboard and no pointing device: the pointer moves and clicks as usual,
  // visible, and no long press is watched for here (the page sees the pointer).
  bool keyboards_only = false;
};

// Grab thread only; it owns both channel ends from the call on. Sends exactly one
// value on `report` (true once every master device is grabbed and every keymap
// guarded) before it watches the input or gives up. Raises `locked` itself just
// before a true report, so the loop never ends merely because the session has not yet read
// the report. After a Stop it waits (bounded) for every key to come up before it
// lets the keyboard go; the caller need not wait for that. A long press, the typed
// exit code or a lost grab ends the lock from here: a line, "auto-unlock" to the
// page, `locked` lowered. `locked` is the session's flag: the grab lowers it on every
// way out once it has raised it, and ends when another thread lowers it.
void run_grab(std::atomic<bool>& locked, Receiver<Stop> stop, Sender<bool> report,
              GrabOptions options = {});

}  // namespace brixel::lock
