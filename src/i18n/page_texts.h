#pragma once
// Every text the page shows, looked up in the catalogue when the page is set up, so
// that the page and the menu always speak the same language. Main thread, after
// init_translations.
#include <span>
#include <string>
#include <string_view>

namespace brixel::i18n {

struct PageText {
  std::string_view key;  // the name the page's script asks for
  const char* english;   // the message id: the text as shown without a translation
  // A text with a number in it has its plural message id too (marked with NP_); the
  // page picks the form for each number.
  const char* english_plural = nullptr;
};

// How many numbers the plural table of a text covers: from 200 on, every catalogue's
// rule gives n the form of 100 + n % 100 (the rules look at n % 10, n % 100, and n
// itself only below 100).
inline constexpr unsigned long kPluralTableSize = 200;

// The whole table, in the order the page shows its texts.
std::span<const PageText> page_text_table();

// {"lang": ..., "texts": {key: text, ...}, "plurals": {key: {"forms": [text, ...],
// "pick": [form of 0, form of 1, ...]}}} in the language of the catalogue in force;
// a text with a plural is in "texts" too, in its form for 1.
std::string page_texts_json();

// A script for the page's document start that defines `window.brixelTexts`:
// frozen {lang, texts: {key: text}} in the language of the catalogue in force.
std::string page_texts_script();

}  // namespace brixel::i18n
