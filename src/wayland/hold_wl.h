#pragma once
// Owners for the Wayland protocol objects of the lock's hold: each is destroyed
// with the request its protocol names, exactly once. Main thread only, like every
// use of the display's connection that GDK dispatches.
#include <wayland-client.h>

#include <memory>

#include "keyboard-shortcuts-inhibit-unstable-v1-client-protocol.h"
#include "xdg-activation-v1-client-protocol.h"

namespace brixel::wayland::wl {

// The protocol headers define their requests as static inline functions, so each
// destructor is spelled out here rather than passed as a template argument.
struct Destroy {
  void operator()(wl_registry* object) const { wl_registry_destroy(object); }
  // Bound at version 5 or later, as this program binds them: let go with `release`.
  void operator()(wl_seat* object) const { wl_seat_release(object); }
  void operator()(wl_pointer* object) const { wl_pointer_release(object); }
  void operator()(wl_keyboard* object) const { wl_keyboard_release(object); }
  void operator()(wl_callback* object) const { wl_callback_destroy(object); }
  void operator()(zwp_keyboard_shortcuts_inhibit_manager_v1* object) const {
    zwp_keyboard_shortcuts_inhibit_manager_v1_destroy(object);
  }
  void operator()(zwp_keyboard_shortcuts_inhibitor_v1* object) const {
    zwp_keyboard_shortcuts_inhibitor_v1_destroy(object);
  }
  void operator()(xdg_activation_v1* object) const { xdg_activation_v1_destroy(object); }
  void operator()(xdg_activation_token_v1* object) const {
    xdg_activation_token_v1_destroy(object);
  }
};

template <typename T>
using Owned = std::unique_ptr<T, Destroy>;

using Registry = Owned<wl_registry>;
using Seat = Owned<wl_seat>;
using Pointer = Owned<wl_pointer>;
using Keyboard = Owned<wl_keyboard>;
using Callback = Owned<wl_callback>;
using InhibitManager = Owned<zwp_keyboard_shortcuts_inhibit_manager_v1>;
using Inhibitor = Owned<zwp_keyboard_shortcuts_inhibitor_v1>;
using Activation = Owned<xdg_activation_v1>;
using ActivationToken = Owned<xdg_activation_token_v1>;

}  // namespace brixel::wayland::wl
