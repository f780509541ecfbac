#pragma once
// Focus and activation while the hold runs: the window keeps the keyboard focus,
// and when something takes it, the window asks for it back. The compositor hands
// it back only on proof of the person's input on one of our own surfaces: the
// serial of the keyboard focus entering it, of a key, or of a press of a button it
// keeps serials for (GNOME's compositor keeps none for the side and extra buttons).
// So this follows the seat's real keyboard and pointer on a seat object of its
// own, asking for each only while the seat has one. Main thread only.
#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "wayland/hold_wl.h"

namespace brixel::wayland {

class FocusKeeper {
 public:
  // `seat` (bound at version 5) is taken over; `activation` may be nullptr. `ours`
  // tells the surfaces of the window and of its covers.
  FocusKeeper(GtkWindow* window, wl_display* display, wl::Seat seat, xdg_activation_v1* activation,
              std::function<bool(wl_surface*)> ours);
  FocusKeeper(const FocusKeeper&) = delete;
  FocusKeeper& operator=(const FocusKeeper&) = delete;
  ~FocusKeeper();

  // While kept, every loss of the window's focus is answered with a request for it.
  void keep();
  void let_go();
  // Asks for the focus now (a cover was focused, say).
  void refocus_soon();
  // Asks for the focus the window has, with the keyboard's proof: the compositor
  // takes the request as the person's latest use of the window, which is what its
  // strict new-window mode weighs a new window against.
  void claim();
  // While kept, a pointer that leaves the lock's surfaces for another window's has
  // found a window above them (new windows that go full screen are raised): the
  // surface it left is raised again, before a press can reach that window.
  // A surface about to go: no proof is given for it later.
  void forget(wl_surface* surface);

 private:
  void follow_capabilities(uint32_t capabilities);
  bool activate(wl_surface* surface, uint32_t serial, wl_surface* target = nullptr);
  bool activate_with_proof(wl_surface* target);
  static gboolean on_pointer_gone(gpointer self);
  static gboolean on_refocus(gpointer self);
  static gboolean on_retry(gpointer self);
  static gboolean on_focus_out(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_token(void* self, xdg_activation_token_v1* token, const char* text);

  static void on_capabilities(void* self, wl_seat* seat, uint32_t capabilities);
  static void on_name(void* /*self*/, wl_seat* /*seat*/, const char* /*name*/) {}
  static void on_pointer_enter(void* self, wl_pointer* pointer, uint32_t serial,
                               wl_surface* surface, wl_fixed_t x, wl_fixed_t y);
  static void on_pointer_leave(void* self, wl_pointer* pointer, uint32_t serial,
                               wl_surface* surface);
  static void on_pointer_button(void* self, wl_pointer* pointer, uint32_t serial, uint32_t time,
                                uint32_t button, uint32_t state);
  static void on_keyboard_enter(void* self, wl_keyboard* keyboard, uint32_t serial,
                                wl_surface* surface, wl_array* keys);
  static void on_keyboard_leave(void* self, wl_keyboard* keyboard, uint32_t serial,
                                wl_surface* surface);
  static void on_key(void* self, wl_keyboard* keyboard, uint32_t serial, uint32_t time,
                     uint32_t key, uint32_t state);

  static constexpr wl_seat_listener kSeatListener{on_capabilities, on_name};
  static constexpr wl_pointer_listener kPointerListener{
      .enter = on_pointer_enter,
      .leave = on_pointer_leave,
      .motion = [](void*, wl_pointer*, uint32_t, wl_fixed_t, wl_fixed_t) {},
      .button = on_pointer_button,
      .axis = [](void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {},
      .frame = [](void*, wl_pointer*) {},
      .axis_source = [](void*, wl_pointer*, uint32_t) {},
      .axis_stop = [](void*, wl_pointer*, uint32_t, uint32_t) {},
      .axis_discrete = [](void*, wl_pointer*, uint32_t, int32_t) {},
      .axis_value120 = [](void*, wl_pointer*, uint32_t, int32_t) {},
  };
  static constexpr wl_keyboard_listener kKeyboardListener{
      .keymap = [](void*, wl_keyboard*, uint32_t, int32_t fd, uint32_t) { close(fd); },
      .enter = on_keyboard_enter,
      .leave = on_keyboard_leave,
      .key = on_key,
      .modifiers = [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {},
      .repeat_info = [](void*, wl_keyboard*, int32_t, int32_t) {},
  };
  static constexpr xdg_activation_token_v1_listener kTokenListener{on_token};

  GtkWindow* window_;
  wl_display* display_;
  wl::Seat seat_;
  xdg_activation_v1* activation_;
  std::function<bool(wl_surface*)> ours_;
  wl::Pointer pointer_;
  wl::Keyboard keyboard_;
  // Where the pointer and the keyboard focus are, and the last proof on each.
  wl_surface* pointer_surface_ = nullptr;
  std::optional<uint32_t> press_serial_;
  wl_surface* keyboard_surface_ = nullptr;
  std::optional<uint32_t> keyboard_serial_;
  bool kept_ = false;
  bool told_no_proof_ = false;          // the line on a focus lost without proof, once a lock
  bool told_above_ = false;             // the line on a window found above ours, once a lock
  wl_surface* left_surface_ = nullptr;  // the one the pointer left, until it is back
  guint pointer_gone_idle_ = 0;
  // The surface each pending activation token is for; none: the window.
  std::vector<std::pair<xdg_activation_token_v1*, wl_surface*>> targets_;
  gulong focus_out_handler_ = 0;
  guint refocus_idle_ = 0;
  guint retry_timer_ = 0;
};

}  // namespace brixel::wayland
