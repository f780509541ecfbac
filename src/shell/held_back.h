#pragma once
// How many key presses and pointer clicks a lock has held back, counted from the
// events the grab already sends ("hook-key", "long-press") and told to the page as
// "held-back" at most four times a second, only after a change. Never which keys.
// Main thread.
#include <glib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace brixel::shell {

class HeldBack {
 public:
  explicit HeldBack(std::function<void(std::string_view event, const std::string& payload)> emit);
  HeldBack(const HeldBack&) = delete;
  HeldBack& operator=(const HeldBack&) = delete;
  ~HeldBack() { stop(); }

  // A lock has been taken: the counts start again from zero.
  void start();
  // The lock ended: nothing more is counted or told.
  void stop();
  // Every event on its way to the page.
  void saw(std::string_view event, std::string_view payload);

 private:
  static gboolean tell(gpointer data);

  std::function<void(std::string_view, const std::string&)> emit_;
  std::uint64_t keys_ = 0;
  std::uint64_t clicks_ = 0;
  bool changed_ = false;
  guint source_ = 0;
};

}  // namespace brixel::shell
