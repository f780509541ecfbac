#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "i18n/page_texts.h"

namespace brixel::i18n {
namespace {

std::set<std::string> keys_the_page_asks_for() {
  std::ifstream in(BRIXEL_SOURCE_DIR "/ui/main.js");
  std::stringstream script;
  script << in.rdbuf();
  const std::string text = script.str();
  std::set<std::string> keys;
  const std::regex call(R"re(\bt\("([a-z_]+)"\))re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator();
       ++it) {
    keys.insert((*it)[1]);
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

}  // namespace
}  // namespace brixel::i18n
