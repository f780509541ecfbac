#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "i18n/page_texts.h"

namespace brixel::i18n {
namespace {

std::set<std::string> keys_the_page_asks_for() {
  std::ifstream in(BRIXEL_SOURCE_DIR "/ui/main.js");
  std::stringstream script;
  script << in.rdbuf();
  const std::string text = script.str();
  std::set<std::string> keys;
  // Every t("key") call, found by hand: GCC 12 warns inside <regex> at -O1, and the
  // sanitizer builds make warnings errors.
  const auto is_key_char = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
  const auto is_word_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  };
  // t("key") for a text, tn("key", n) for one with a plural.
  for (const std::string_view call : {std::string_view("t(\""), std::string_view("tn(\"")}) {
    for (std::size_t at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
      if (at > 0 && is_word_char(text[at - 1])) continue;
      const std::size_t begin = at + call.size();
      std::size_t end = begin;
      while (end < text.size() && is_key_char(text[end])) ++end;
      if (end > begin && (text.compare(end, 2, "\")") == 0 || text.compare(end, 2, "\",") == 0))
        keys.insert(text.substr(begin, end - begin));
    }
  }
  return keys;
}

// Every text the page asks for is in the table, and nothing in it goes unused: a key
// spelt wrong would show the key itself on screen.
TEST(PageTexts, TheTableHoldsExactlyTheKeysThePageAsksFor) {
  std::set<std::string> table;
  for (const PageText& text : page_text_table()) {
    EXPECT_TRUE(table.insert(std::string(text.key)).second) << "twice: " << text.key;
  }
  const auto asked = keys_the_page_asks_for();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked, table);
}

// Without a catalogue (the C locale of the test) the page gets the message ids: the
// English texts, byte for byte, in the table's order, and the language "en".
TEST(PageTexts, WithoutACatalogueThePageGetsTheEnglishTexts) {
  const auto carried = nlohmann::ordered_json::parse(page_texts_json());
  EXPECT_EQ(carried.at("lang"), "en");
  const auto& texts = carried.at("texts");
  ASSERT_EQ(texts.size(), page_text_table().size());
  auto shown = texts.begin();
  for (const PageText& text : page_text_table()) {
    EXPECT_EQ(shown.key(), text.key);
    EXPECT_EQ(shown.value(), text.english);
    ++shown;
  }
  EXPECT_NE(page_texts_script().find(page_texts_json()), std::string::npos);
}

// A text with a plural carries each English form, in the order the numbers first take
// them, and for every number of the table its form: the plural for 0 and every number
// but 1.
TEST(PageTexts, APluralTextCarriesItsFormsAndTheFormOfEachNumber) {
  const auto carried = nlohmann::ordered_json::parse(page_texts_json());
  const auto& plurals = carried.at("plurals");
  std::size_t with_plural = 0;
  for (const PageText& text : page_text_table()) {
    if (text.english_plural == nullptr) {
      EXPECT_FALSE(plurals.contains(std::string(text.key))) << text.key;
      continue;
    }
    ++with_plural;
    const auto& table = plurals.at(std::string(text.key));
    EXPECT_EQ(table.at("forms"), (nlohmann::ordered_json{text.english_plural, text.english}));
    const auto& pick = table.at("pick");
    ASSERT_EQ(pick.size(), kPluralTableSize);
    for (std::size_t n = 0; n < kPluralTableSize; ++n) EXPECT_EQ(pick[n], n == 1 ? 1 : 0) << n;
  }
  EXPECT_EQ(with_plural, 2u);
}

}  // namespace
}  // namespace brixel::i18n
