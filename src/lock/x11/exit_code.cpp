#include "lock/x11/exit_code.h"

namespace brixel::lock {
namespace {

// The letter a Latin keysym stands for, in lower case; 0 for any other keysym.
char letter_of(std::uint32_t keysym) {
  if (keysym >= 'a' && keysym <= 'z') return static_cast<char>(keysym);
  if (keysym >= 'A' && keysym <= 'Z') return static_cast<char>(keysym - 'A' + 'a');
  return 0;
}

}  // namespace

bool is_modifier_keysym(std::uint32_t keysym) {
  return (keysym >= 0xffe1 && keysym <= 0xffee) ||  // Shift_L .. Hyper_R, Caps_Lock
         (keysym >= 0xfe01 && keysym <= 0xfe13) ||  // ISO_Lock, the level shifts and latches
         keysym == 0xff7e ||                        // Mode_switch
         keysym == 0xff7f;                          // Num_Lock
}

std::optional<int> ExitCodeMatch::press(std::uint32_t keysym) {
  if (code_.empty() || is_modifier_keysym(keysym) || complete()) return std::nullopt;
  const char letter = letter_of(keysym);
  if (letter != 0 && letter == code_[typed_]) {
    ++typed_;
  } else {
    typed_ = (letter != 0 && letter == code_[0]) ? 1 : 0;
  }
  return static_cast<int>(typed_);
}

}  // namespace brixel::lock
