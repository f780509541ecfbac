#pragma once
// Every event the native side sends to the page: its name and its payload, written
// as the page reads it. Pure functions: callable from any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace brixel::events {

// The menu's "How to Use"; payload kNoPayload.
inline constexpr std::string_view kShowHelp = "show-help";
// The menu's "About Brixel"; payload kNoPayload.
inline constexpr std::string_view kShowAbout = "show-about";
// The menu's "Options…"; payload kNoPayload.
inline constexpr std::string_view kShowOptions = "show-options";
// The grab saw the two-second press and has let go; payload kNoPayload.
inline constexpr std::string_view kAutoUnlock = "auto-unlock";
// A key the grab swallowed; payload hook_key_payload().
inline constexpr std::string_view kHookKey = "hook-key";
// A pointer button went down or up under the grab, so the page can draw the long
// press it cannot see; payload long_press_payload().
inline constexpr std::string_view kLongPress = "long-press";

// How much of the lock's exit code is typed so far (0 after a wrong letter), from
// the grab thread or the Wayland hold; payload exit_code_payload().
inline constexpr std::string_view kExitCode = "exit-code";

// Under Wayland, while the compositor asks the person whether Brixel may block its
// shortcuts (payload kTrue), and once it has answered (kFalse).
inline constexpr std::string_view kLockAsking = "lock-asking";

// A lock was asked for from outside the page (`brixel --lock`, the `app.lock`
// action): the page starts its lock sequence; payload kNoPayload.
inline constexpr std::string_view kLockRequested = "lock-requested";

// While a lock with a time limit is in force, at its start and once a second: the
// whole seconds left; payload time_left_payload().
inline constexpr std::string_view kTimeLeft = "time-left";

// While locked, at most four times a second and only after a change: how many key
// presses and pointer clicks the lock has held back since it began (never which);
// payload held_back_payload().
inline constexpr std::string_view kHeldBack = "held-back";

inline constexpr std::string_view kNoPayload = "null";
inline constexpr std::string_view kTrue = "true";
inline constexpr std::string_view kFalse = "false";

// {"vk":VK,"down":DOWN}, members in that order.
std::string hook_key_payload(std::uint32_t x_keycode, bool down);

// {"down":DOWN}: true when a press starts the two-second measurement, false when a
// release cancels it.
std::string long_press_payload(bool down);

// {"typed":N}: the letters of the exit code typed so far.
std::string exit_code_payload(int typed);

// {"seconds":N}.
std::string time_left_payload(std::uint32_t seconds);

// {"keys":K,"clicks":C}, members in that order.
std::string held_back_payload(std::uint64_t keys, std::uint64_t clicks);

}  // namespace brixel::events
