#pragma once
// The typed way out of a lock: the letters of the exit code, typed in order, end it
// as the long press does. Matched by the keysym a key gives in the current layout,
// without regard to case; a wrong letter starts the match again (counting as the
// first letter when it is one); modifier keys alone count for nothing. Pure; one
// thread at a time (the grab thread, or the main thread for the Wayland hold).
#include <cstdint>
#include <optional>
#include <string>

namespace brixel::lock {

// Shift, Control, Caps Lock, Num Lock, Alt, Super, AltGr and the like.
bool is_modifier_keysym(std::uint32_t keysym);

class ExitCodeMatch {
 public:
  // `code`: lowercase ASCII letters; an empty code never matches.
  explicit ExitCodeMatch(std::string code) : code_(std::move(code)) {}

  // One key press: how many letters are typed now, or nothing when the key counts
  // for nothing (a modifier, or no code to match).
  std::optional<int> press(std::uint32_t keysym);

  bool complete() const { return !code_.empty() && typed_ == code_.size(); }

 private:
  std::string code_;
  std::size_t typed_ = 0;
};

}  // namespace brixel::lock
