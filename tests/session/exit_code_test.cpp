/*
 * Checks the two pieces of the lock that decide on keys: the matcher that follows the typed exit
 * code, and the test for keymap actions that would break a lock. Both are driven by tables, with
 * plain keysyms or hand-built XKB actions as input, so no X server is needed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lock/x11/exit_code.h"
#include "lock/x11/keymap_guard.h"

namespace brixel::lock {
namespace {

// X11 keysyms. Those of printable ASCII characters equal the character code, which is why the
// tables can use 'a' or '1' directly.
constexpr std::uint32_t kShiftL = 0xffe1, kCapsLock = 0xffe5, kAltGr = 0xfe03, kNumLock = 0xff7f;
constexpr std::uint32_t kReturn = 0xff0d, kDigitOne = '1';

// One key sequence and its expected results. An empty count means the key was not counted at all,
// unlike 0, which means a wrong key threw the progress away.
struct Typing {
  std::string name;
  std::string code;
  std::vector<std::uint32_t> keysyms;
  std::vector<std::optional<int>> counts;  // after each key
  bool complete;
};

TEST(ExitCodeMatch, CountsLettersInOrderAndStartsAgainOnAWrongOne) {
  const std::optional<int> none;
  // A restart looks only at the key just pressed, not at earlier ones. With "aace", the third 'a'
  // is wrong where 'c' is due and counts as a new first letter, giving 1 rather than 2; the 'c' is
  // then wrong again, giving 0, and so is the 'e'.
  const Typing cases[] = {
      {"the whole code", "acde", {'a', 'c', 'd', 'e'}, {1, 2, 3, 4}, true},
      {"upper case counts as lower", "acde", {'A', 'c', 'D', 'e'}, {1, 2, 3, 4}, true},
      {"a wrong letter starts again",
       "acde",
       {'a', 'c', 'x', 'a', 'c', 'd', 'e'},
       {1, 2, 0, 1, 2, 3, 4},
       true},
      {"a wrong letter equal to the first counts as one",
       "acde",
       {'a', 'c', 'a', 'c', 'd', 'e'},
       {1, 2, 1, 2, 3, 4},
       true},
      {"a doubled first letter", "aace", {'a', 'a', 'a', 'c', 'e'}, {1, 2, 1, 0, 0}, false},
      {"modifiers alone count for nothing",
       "acde",
       {'a', kShiftL, kCapsLock, kAltGr, kNumLock, 'c', 'd', 'e'},
       {1, none, none, none, none, 2, 3, 4},
       true},
      {"keys that are no letters are wrong",
       "acde",
       {'a', kReturn, 'c', kDigitOne},
       {1, 0, 0, 0},
       false},
      {"no code, no way out", "", {'a', 'c'}, {none, none}, false},
      {"nothing counts once complete", "ac", {'a', 'c', 'a'}, {1, 2, none}, true},
  };
  for (const Typing& t : cases) {
    SCOPED_TRACE(t.name);
    ExitCodeMatch match(t.code);
    std::vector<std::optional<int>> counts;
    for (std::uint32_t keysym : t.keysyms) counts.push_back(match.press(keysym));
    EXPECT_EQ(counts, t.counts);
    EXPECT_EQ(match.complete(), t.complete);
  }
}

// Builds an action from raw bytes: the type in byte 0, then up to seven characters of data, with
// unused bytes left zero.
xcb_xkb_action_t action(std::uint8_t type, const char* data = "") {
  xcb_xkb_action_t a{};
  auto* bytes = reinterpret_cast<std::uint8_t*>(&a);
  bytes[0] = type;
  for (int i = 0; i < 7 && data[i] != 0; ++i) bytes[1 + i] = static_cast<std::uint8_t>(data[i]);
  return a;
}

TEST(KeymapGuard, KnowsTheActionsThatEndAGrabTheServerOrTheScreen) {
  constexpr std::uint8_t kPrivate = 0x86;
  // The text counts only for the private type and must match in full: "Ungrabx" is harmless, and
  // so is "Ungrab" in a SET_MODS action.
  const std::pair<xcb_xkb_action_t, bool> cases[] = {
      {action(XCB_XKB_SA_TYPE_TERMINATE), true},
      {action(kPrivate, "Ungrab"), true},
      {action(kPrivate, "ungrab"), true},  // the server compares without case
      {action(kPrivate, "ClsGrb"), true},
      {action(kPrivate, "PrGrbs"), true},
      {action(kPrivate, "PrWins"), true},
      {action(kPrivate, "+VMode"), false},
      {action(kPrivate, "Ungrabx"), false},
      {action(XCB_XKB_SA_TYPE_SWITCH_SCREEN), true},  // Ctrl+Alt+Fn leaves the screen
      {action(XCB_XKB_SA_TYPE_NO_ACTION), false},
      {action(XCB_XKB_SA_TYPE_SET_MODS, "Ungrab"), false},
  };
  for (const auto& [a, breaks] : cases) {
    SCOPED_TRACE(reinterpret_cast<const char*>(&a) + 1);
    EXPECT_EQ(breaks_a_lock(a), breaks);
  }
}

}  // namespace
}  // namespace brixel::lock
