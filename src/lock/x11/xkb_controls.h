#pragma once
// The X keyboard extension's boolean controls of the core keyboard: the AccessX
// features (MouseKeys, StickyKeys, SlowKeys...) that a key could otherwise switch on
// or use while the keyboard is being wiped. Any thread: each call opens its own
// short connection to the default display.
#include <cstdint>
#include <optional>
#include <string>

namespace brixel::lock::xkb {

// The AccessX features among the enabled-controls bits.
inline constexpr std::uint32_t kSlowKeys = 1u << 1;
inline constexpr std::uint32_t kBounceKeys = 1u << 2;
inline constexpr std::uint32_t kStickyKeys = 1u << 3;
inline constexpr std::uint32_t kMouseKeys = 1u << 4;
inline constexpr std::uint32_t kMouseKeysAccel = 1u << 5;
inline constexpr std::uint32_t kAccessXKeys = 1u << 6;
inline constexpr std::uint32_t kAccessXTimeout = 1u << 7;
inline constexpr std::uint32_t kAccessXFeedback = 1u << 8;
inline constexpr std::uint32_t kAccessXControls = kSlowKeys | kBounceKeys | kStickyKeys |
                                                  kMouseKeys | kMouseKeysAccel | kAccessXKeys |
                                                  kAccessXTimeout | kAccessXFeedback;

// Off while locked: MouseKeys would turn keypad keys into pointer buttons, and
// AccessXKeys lets Shift (five presses, or held) switch StickyKeys or SlowKeys on.
inline constexpr std::uint32_t kOffWhileLocked = kMouseKeys | kAccessXKeys;

// The core keyboard's enabled controls, or nothing without a display or XKB.
std::optional<std::uint32_t> read_enabled_controls();

// Sets the controls in `affect` to their bits in `values` on the core keyboard and
// the keyboards attached to it; false when it could not be sent.
bool write_enabled_controls(std::uint32_t affect, std::uint32_t values);

// "0x13a1": how the controls appear in log lines.
std::string hex(std::uint32_t controls);

}  // namespace brixel::lock::xkb
