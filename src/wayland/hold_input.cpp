#include "wayland/hold_input.h"

#include "lock_events/lock_events.h"

namespace brixel::wayland {
namespace {

constexpr guint kRecheckMs = 20;

}  // namespace

// GTK hands every event to one function; while the hold runs, ours sees them first.
void InputFilter::swallow(bool on) {
  if (on == swallowing_) return;
  swallowing_ = on;
  if (on) {
    gdk_event_handler_set(filter_event, this, nullptr);
  } else {
    disarm();
    gdk_event_handler_set(pass_event, nullptr, nullptr);
  }
}

void InputFilter::arm(const std::string& exit_code) {
  armed_ = true;
  exit_code_ = ExitCodeTyping(exit_code);
}

void InputFilter::disarm() {
  armed_ = false;
  exit_code_ = ExitCodeTyping();
  long_press_.release();
  if (long_press_timer_ != 0) g_source_remove(long_press_timer_);
  long_press_timer_ = 0;
}

// GTK's own handler, as it installs it.
void InputFilter::pass_event(GdkEvent* event, gpointer /*unused*/) {
  gtk_main_do_event(event);
}

void InputFilter::filter_event(GdkEvent* event, gpointer self) {
  if (!static_cast<InputFilter*>(self)->swallowed(*event)) gtk_main_do_event(event);
}

// Keys, buttons, wheels and touches end here; motion, focus, drawing and the
// windows' own state go on as usual.
bool InputFilter::swallowed(const GdkEvent& event) {
  switch (event.type) {
    case GDK_KEY_PRESS:
      lock_events::report_key(event.key.hardware_keycode, true);
      key_pressed(event.key);
      return true;
    case GDK_KEY_RELEASE:
      lock_events::report_key(event.key.hardware_keycode, false);
      return true;
    case GDK_BUTTON_PRESS:
      press_started();
      return true;
    case GDK_BUTTON_RELEASE:
    case GDK_SCROLL:  // wheel steps cancel a measurement, as they do on X11
    // A touch the compositor took for a gesture of its own ends with no release.
    case GDK_TOUCH_CANCEL:
      press_ended();
      return true;
    case GDK_DOUBLE_BUTTON_PRESS:
    case GDK_TRIPLE_BUTTON_PRESS:
    case GDK_TOUCH_BEGIN:
    case GDK_TOUCH_UPDATE:
    case GDK_TOUCH_END:
    case GDK_TOUCHPAD_SWIPE:
    case GDK_TOUCHPAD_PINCH:
    case GDK_PAD_BUTTON_PRESS:
    case GDK_PAD_BUTTON_RELEASE:
    case GDK_PAD_RING:
    case GDK_PAD_STRIP:
      return true;
    default:
      return false;
  }
}

// Matched by the symbol the key makes in the layout in force, whatever the case;
// a modifier alone is neither right nor wrong.
void InputFilter::key_pressed(const GdkEventKey& key) {
  if (!armed_ || exit_code_.empty() || key.is_modifier) return;
  const char32_t letter = gdk_keyval_to_unicode(gdk_keyval_to_lower(key.keyval));
  const std::size_t typed = exit_code_.type(letter);
  if (ends_.typed) ends_.typed(typed);
  if (exit_code_.complete() && ends_.exit_code) ends_.exit_code();
}

void InputFilter::press_started() {
  if (!armed_) return;
  long_press_.press();  // a second button restarts the measurement
  if (long_press_timer_ != 0) g_source_remove(long_press_timer_);
  long_press_timer_ =
      g_timeout_add(static_cast<guint>(lock::LongPress::kHold.count()), on_long_press_check, this);
  // The page sees none of the swallowed buttons: it draws the press from this, as on X11.
  lock_events::emit_long_press(true);
}

void InputFilter::press_ended() {
  if (armed_ && long_press_timer_ != 0) lock_events::emit_long_press(false);
  long_press_.release();
  if (long_press_timer_ != 0) g_source_remove(long_press_timer_);
  long_press_timer_ = 0;
}

gboolean InputFilter::on_long_press_check(gpointer self) {
  auto* filter = static_cast<InputFilter*>(self);
  if (!filter->long_press_.reached()) {
    filter->long_press_timer_ = g_timeout_add(kRecheckMs, on_long_press_check, filter);
    return G_SOURCE_REMOVE;
  }
  filter->long_press_timer_ = 0;
  if (filter->ends_.long_press) filter->ends_.long_press();
  return G_SOURCE_REMOVE;
}

}  // namespace brixel::wayland
