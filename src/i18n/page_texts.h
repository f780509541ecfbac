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
};

// The whole table, in the order the page shows its texts.
std::span<const PageText> page_text_table();

// {"lang": ..., "texts": {key: text, ...}} in the language of the catalogue in force.
std::string page_texts_json();

// A script for the page's document start that defines `window.brixelTexts`:
// frozen {lang, texts: {key: text}} in the language of the catalogue in force.
std::string page_texts_script();

}  // namespace brixel::i18n
