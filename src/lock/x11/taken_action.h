#pragma once
// What the keymap guard takes out of a keymap, as the grab reports it and the
// recovery record keeps it. Any thread; a plain value.
#include <array>
#include <cstdint>

namespace brixel::lock {

// One key action the lock took out of a keyboard's keymap: the keyboard (its XInput
// id), the key, the action's place among that key's actions (group x width + level),
// how many actions the key had (a key of another shape is not the key it came
// from), and the action's eight bytes as XKB sends them.
struct TakenAction {
  std::uint16_t device = 0;
  std::uint8_t key = 0;
  std::uint8_t slot = 0;
  std::uint8_t key_actions = 0;
  std::array<std::uint8_t, 8> action{};
  bool operator==(const TakenAction&) const = default;
};

}  // namespace brixel::lock
