#include "wayland/hold_focus.h"

#include <gdk/gdkwayland.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "common/log_line.h"
#include "lock/settings/kde_holds.h"

namespace brixel::wayland {
namespace {

constexpr guint kRetryMs = 150;
constexpr guint kSettleMs = 200;

// The compositor's clock for input events: the monotonic clock in milliseconds.
guint32 now_ms() {
  return static_cast<guint32>(g_get_monotonic_time() / 1000);
}

}  // namespace

FocusKeeper::FocusKeeper(GtkWindow* window, wl_display* display, wl::Seat seat,
                         xdg_activation_v1* activation, std::function<bool(wl_surface*)> ours)
    : window_(window),
      display_(display),
      seat_(std::move(seat)),
      activation_(activation),
      ours_(std::move(ours)) {
  if (seat_) wl_seat_add_listener(seat_.get(), &kSeatListener, this);
}

FocusKeeper::~FocusKeeper() {
  let_go();
}

// A pointer or keyboard is asked for only while the seat says it has one: asking
// for one it lacks is a protocol error that ends the program's connection.
void FocusKeeper::on_capabilities(void* self, wl_seat* /*seat*/, uint32_t capabilities) {
  static_cast<FocusKeeper*>(self)->follow_capabilities(capabilities);
}

void FocusKeeper::follow_capabilities(uint32_t capabilities) {
  const bool pointer = (capabilities & WL_SEAT_CAPABILITY_POINTER) != 0;
  const bool keyboard = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
  if (pointer && !pointer_) {
    pointer_.reset(wl_seat_get_pointer(seat_.get()));
    wl_pointer_add_listener(pointer_.get(), &kPointerListener, this);
  } else if (!pointer && pointer_) {
    pointer_.reset();
    pointer_surface_ = nullptr;
    press_serial_.reset();
  }
  if (keyboard && !keyboard_) {
    keyboard_.reset(wl_seat_get_keyboard(seat_.get()));
    wl_keyboard_add_listener(keyboard_.get(), &kKeyboardListener, this);
  } else if (!keyboard && keyboard_) {
    keyboard_.reset();
    keyboard_surface_ = nullptr;
    keyboard_serial_.reset();
  }
}

void FocusKeeper::on_pointer_enter(void* self, wl_pointer* /*pointer*/, uint32_t /*serial*/,
                                   wl_surface* surface, wl_fixed_t /*x*/, wl_fixed_t /*y*/) {
  auto* keeper = static_cast<FocusKeeper*>(self);
  keeper->pointer_surface_ = surface;
  keeper->left_surface_ = nullptr;
}

// The compositor tells of a surface the pointer leaves and of the one it enters
// together: only once both are read is it known that no surface of ours has it.
void FocusKeeper::on_pointer_leave(void* self, wl_pointer* /*pointer*/, uint32_t /*serial*/,
                                   wl_surface* surface) {
  auto* keeper = static_cast<FocusKeeper*>(self);
  if (keeper->pointer_surface_ == surface) keeper->pointer_surface_ = nullptr;
  if (!keeper->kept_ || !keeper->ours_(surface)) return;
  keeper->left_surface_ = surface;
  if (keeper->pointer_gone_idle_ == 0)
    keeper->pointer_gone_idle_ = g_idle_add(on_pointer_gone, keeper);
}

gboolean FocusKeeper::on_pointer_gone(gpointer self) {
  auto* keeper = static_cast<FocusKeeper*>(self);
  keeper->pointer_gone_idle_ = 0;
  wl_surface* left = std::exchange(keeper->left_surface_, nullptr);
  if (!keeper->kept_ || left == nullptr || keeper->ours_(keeper->pointer_surface_))
    return G_SOURCE_REMOVE;
  if (!keeper->told_above_) {
    log_line("a window of another application came above Brixel's; raising Brixel's again");
    keeper->told_above_ = true;
  }
  // Raising a cover gives it the focus, which its own handler then asks back for
  // the window.
  if (!keeper->activate_with_proof(left)) keeper->refocus_soon();
  return G_SOURCE_REMOVE;
}

void FocusKeeper::on_pointer_button(void* self, wl_pointer* /*pointer*/, uint32_t serial,
                                    uint32_t /*time*/, uint32_t /*button*/, uint32_t state) {
  if (state == WL_POINTER_BUTTON_STATE_PRESSED)
    static_cast<FocusKeeper*>(self)->press_serial_ = serial;
}

void FocusKeeper::on_keyboard_enter(void* self, wl_keyboard* /*keyboard*/, uint32_t serial,
                                    wl_surface* surface, wl_array* /*keys*/) {
  auto* keeper = static_cast<FocusKeeper*>(self);
  keeper->keyboard_surface_ = surface;
  keeper->keyboard_serial_ = serial;
}

void FocusKeeper::on_keyboard_leave(void* self, wl_keyboard* /*keyboard*/, uint32_t /*serial*/,
                                    wl_surface* surface) {
  auto* keeper = static_cast<FocusKeeper*>(self);
  if (keeper->keyboard_surface_ != surface) return;
  keeper->keyboard_surface_ = nullptr;
  keeper->keyboard_serial_.reset();
}

void FocusKeeper::on_key(void* self, wl_keyboard* /*keyboard*/, uint32_t serial, uint32_t /*time*/,
                         uint32_t /*key*/, uint32_t state) {
  auto* keeper = static_cast<FocusKeeper*>(self);
  if (state == WL_KEYBOARD_KEY_STATE_PRESSED && keeper->keyboard_surface_ != nullptr)
    keeper->keyboard_serial_ = serial;
}

void FocusKeeper::keep() {
  if (kept_) return;
  kept_ = true;
  told_no_proof_ = false;
  told_above_ = false;
  focus_out_handler_ = g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  refocus_soon();  // a window mapped meanwhile (a cover) may have taken it already
}

void FocusKeeper::let_go() {
  kept_ = false;
  if (focus_out_handler_ != 0) g_signal_handler_disconnect(window_, focus_out_handler_);
  focus_out_handler_ = 0;
  left_surface_ = nullptr;
  targets_.clear();  // a token answered later activates nothing
  for (guint* source : {&refocus_idle_, &retry_timer_, &pointer_gone_idle_}) {
    if (*source != 0) g_source_remove(*source);
    *source = 0;
  }
}

void FocusKeeper::claim() {
  if (!activate_with_proof(nullptr)) refocus_soon();
}

bool FocusKeeper::activate_with_proof(wl_surface* target) {
  return (keyboard_serial_ && ours_(keyboard_surface_) &&
          activate(keyboard_surface_, *keyboard_serial_, target)) ||
         (press_serial_ && ours_(pointer_surface_) &&
          activate(pointer_surface_, *press_serial_, target));
}

void FocusKeeper::forget(wl_surface* surface) {
  if (pointer_surface_ == surface) pointer_surface_ = nullptr;
  if (left_surface_ == surface) left_surface_ = nullptr;
  for (auto& [token, target] : targets_) {
    if (target == surface) token = nullptr;  // its answer activates nothing
  }
  if (keyboard_surface_ == surface) {
    keyboard_surface_ = nullptr;
    keyboard_serial_.reset();
  }
}

// Once the person's input has paused: a request answered while fingers or buttons
// still come down on a cover would only hand the focus back and forth.
void FocusKeeper::refocus_soon() {
  if (!kept_) return;
  if (refocus_idle_ != 0) g_source_remove(refocus_idle_);
  refocus_idle_ = g_timeout_add(kSettleMs, on_refocus, this);
}

// At once, not once input pauses: the keys typed meanwhile go to whoever took the
// focus. A cover taking it (a click there) waits for the pause all the same, as its
// own handler asks again after this.
gboolean FocusKeeper::on_focus_out(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer self) {
  auto* keeper = static_cast<FocusKeeper*>(self);
  if (!keeper->kept_) return FALSE;
  if (keeper->refocus_idle_ != 0) g_source_remove(keeper->refocus_idle_);
  keeper->refocus_idle_ = g_idle_add(on_refocus, keeper);
  return FALSE;
}

// The keyboard's proof first: the compositor keeps it for every surface that has
// the focus, whatever button moved the focus there.
gboolean FocusKeeper::on_refocus(gpointer self) {
  auto* keeper = static_cast<FocusKeeper*>(self);
  keeper->refocus_idle_ = 0;
  if (!keeper->kept_ || gtk_window_is_active(keeper->window_)) return G_SOURCE_REMOVE;
  const bool asked = (keeper->keyboard_serial_ && keeper->ours_(keeper->keyboard_surface_) &&
                      keeper->activate(keeper->keyboard_surface_, *keeper->keyboard_serial_)) ||
                     (keeper->press_serial_ && keeper->ours_(keeper->pointer_surface_) &&
                      keeper->activate(keeper->pointer_surface_, *keeper->press_serial_));
  // Without a proof (the focus went to no window at all, after a workspace switch,
  // say), GTK's own request, stamped now: GNOME's compositor grants it when no
  // input of the person's came later.
  if (!asked) {
    gtk_window_present_with_time(keeper->window_, now_ms());
    // GNOME's compositor grants that only when no window has the focus: another
    // window keeps it, and the keys, until the person presses a button on ours.
    if (!keeper->told_no_proof_ && !lock::kde::focus_script_held()) {
      log_line(
          "the keyboard focus left Brixel's windows; the compositor may keep it from them, and "
          "give another window the keys, until a button is pressed on one of them");
      keeper->told_no_proof_ = true;
    }
  }
  // The compositor turns a request down when the person's input came after the
  // proof it carries; so ask again, with the newest proof, until the window has it.
  if (keeper->retry_timer_ == 0) keeper->retry_timer_ = g_timeout_add(kRetryMs, on_retry, keeper);
  return G_SOURCE_REMOVE;
}

gboolean FocusKeeper::on_retry(gpointer self) {
  auto* keeper = static_cast<FocusKeeper*>(self);
  keeper->retry_timer_ = 0;
  if (keeper->kept_ && !gtk_window_is_active(keeper->window_)) keeper->refocus_soon();
  return G_SOURCE_REMOVE;
}

bool FocusKeeper::activate(wl_surface* surface, uint32_t serial, wl_surface* target) {
  if (activation_ == nullptr || !seat_) return false;
  xdg_activation_token_v1* token = xdg_activation_v1_get_activation_token(activation_);
  targets_.emplace_back(token, target);
  xdg_activation_token_v1_add_listener(token, &kTokenListener, this);
  xdg_activation_token_v1_set_serial(token, serial, seat_.get());
  xdg_activation_token_v1_set_surface(token, surface);
  xdg_activation_token_v1_commit(token);
  wl_display_flush(display_);
  return true;
}

void FocusKeeper::on_token(void* self, xdg_activation_token_v1* token, const char* text) {
  auto* keeper = static_cast<FocusKeeper*>(self);
  wl::ActivationToken owned(token);
  auto& targets = keeper->targets_;
  auto found = std::find_if(targets.begin(), targets.end(),
                            [token](const auto& entry) { return entry.first == token; });
  wl_surface* target = found != targets.end() ? found->second : nullptr;
  const bool forgotten = found == targets.end();
  if (!forgotten) targets.erase(found);
  if (!keeper->kept_ || forgotten) return;
  if (target == nullptr) {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(keeper->window_));
    if (gdk_window == nullptr) return;
    target = gdk_wayland_window_get_wl_surface(gdk_window);
  }
  xdg_activation_v1_activate(keeper->activation_, text, target);
  wl_display_flush(keeper->display_);
}

}  // namespace brixel::wayland
