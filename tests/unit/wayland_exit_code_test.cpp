#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wayland/hold_exit_code.h"

namespace brixel::wayland {
namespace {

// What the page is told after each key, and whether the code is then complete.
struct Case {
  const char* name;
  std::string code;
  std::u32string keys;
  std::vector<std::size_t> typed;
  bool complete;
};

class ExitCodeTypingTest : public ::testing::TestWithParam<Case> {};

TEST_P(ExitCodeTypingTest, CountsLettersInOrder) {
  const Case& c = GetParam();
  ExitCodeTyping typing(c.code);
  std::vector<std::size_t> typed;
  for (char32_t key : c.keys) typed.push_back(typing.type(key));
  EXPECT_EQ(typed, c.typed);
  EXPECT_EQ(typing.complete(), c.complete);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitCodeTypingTest,
    ::testing::Values(
        Case{"Whole", "acde", U"acde", {1, 2, 3, 4}, true},
        Case{"WrongLetterRestarts", "acde", U"acxacde", {1, 2, 0, 1, 2, 3, 4}, true},
        Case{"WrongLetterThatStartsTheCodeCountsOne", "acde", U"acade", {1, 2, 1, 0, 0}, false},
        Case{"RepeatedFirstLetter", "aacd", U"aaacd", {1, 2, 1, 0, 0}, false},
        Case{"NonLetterIsWrong", "acde", U"ac1de", {1, 2, 0, 0, 0}, false},
        Case{"UppercaseIsNotMatchedHereButFoldedByTheFilter", "acde", U"ACDE", {0, 0, 0, 0}, false},
        Case{"NoCodeNeverCompletes", "", U"abc", {0, 0, 0}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExitCodeTyping, RandomTypingOfTwoThousandKeysDoesNotEndIt) {
  // A wiping cloth: 2,000 keys from a fixed sequence over the letters of the code's
  // alphabet, never the code in order.
  const std::u32string alphabet = U"acdefghjkmnprstuvwxy";
  ExitCodeTyping typing("tuvwxyac");
  std::uint32_t state = 12345;
  for (int i = 0; i < 2000; ++i) {
    state = state * 1103515245u + 12345u;
    typing.type(alphabet[(state >> 16) % alphabet.size()]);
    ASSERT_FALSE(typing.complete()) << i;
  }
}

}  // namespace
}  // namespace brixel::wayland
