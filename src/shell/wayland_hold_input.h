#pragma once
// The input filter of the hold: while it runs, every key, button, wheel and touch
// of this program's windows ends here, so the page never acts on one. A pointer
// button held for two seconds, or the exit code typed, ends the hold. Main thread
// only (GTK hands events to one function on the main thread); ExitCodeTyping is
// plain data and may be used anywhere.
#include <gtk/gtk.h>

#include <cstddef>
#include <functional>
#include <string>

#include "lock/grab.h"

namespace brixel::shell {

// How much of the exit code has been typed: each letter in order counts one, a
// wrong one starts again (and counts one when it is the code's first letter).
class ExitCodeTyping {
 public:
  explicit ExitCodeTyping(std::string code = {}) : code_(std::move(code)) {}

  // One key that makes `letter` (lowercase; any other character is wrong).
  // Returns how many letters are typed now.
  std::size_t type(char32_t letter);
  bool complete() const { return !code_.empty() && typed_ == code_.size(); }
  bool empty() const { return code_.empty(); }

 private:
  std::string code_;
  std::size_t typed_ = 0;
};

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

}  // namespace brixel::shell
