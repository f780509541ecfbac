#pragma once
// The input filter of the hold: while it runs, every key, button, wheel and touch
// of this program's windows ends here, so the page never acts on one. A pointer
// button held for two seconds, or the exit code typed, ends the hold. Main thread
// only (GTK hands events to one function on the main thread).
#include <gtk/gtk.h>

#include <cstddef>
#include <functional>
#include <string>

#include "lock/x11/long_press.h"
#include "wayland/hold_exit_code.h"

namespace brixel::wayland {

class InputFilter {
 public:
  struct Ends {
    std::function<void()> long_press;        // a button held for two seconds
    std::function<void()> exit_code;         // the whole exit code typed
    std::function<void(std::size_t)> typed;  // a letter typed: how many so far
  };

  explicit InputFilter(Ends ends) : ends_(std::move(ends)) {}
  InputFilter(const InputFilter&) = delete;
  InputFilter& operator=(const InputFilter&) = delete;
  ~InputFilter() { swallow(false); }

  // Swallowing begins with the question; the ends count only once armed.
  void swallow(bool on);
  void arm(const std::string& exit_code);
  void disarm();

 private:
  bool swallowed(const GdkEvent& event);
  void key_pressed(const GdkEventKey& key);
  void press_started();
  void press_ended();
  static void filter_event(GdkEvent* event, gpointer self);
  static void pass_event(GdkEvent* event, gpointer unused);
  static gboolean on_long_press_check(gpointer self);

  Ends ends_;
  bool swallowing_ = false;
  bool armed_ = false;
  ExitCodeTyping exit_code_;
  lock::LongPress long_press_;
  guint long_press_timer_ = 0;
};

}  // namespace brixel::wayland
