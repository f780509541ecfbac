#include "i18n/page_texts.h"

#include <nlohmann/json.hpp>

#include "i18n/translations.h"

namespace brixel::i18n {
namespace {

// Keys are the page's own names for its texts; the English text is the message id.
// A placeholder in braces is filled in by the page and must stay in a translation.
constexpr PageText kPageTexts[] = {
    // TRANSLATORS: the button that starts the lock; Brixel is the product's name.
    {"enter", N_("Enter Brixel")},
    // TRANSLATORS: the tip below the start button; {link} becomes the link "Fn Lock".
    {"fn_lock_hint", N_("Tip: enable {link} for full F-row blocking.")},
    // TRANSLATORS: the name of the keyboard's Fn Lock switch, shown as a link.
    {"fn_lock", N_("Fn Lock")},
    // TRANSLATORS: while locked: the four lines of what is blocked.
    {"keyboard_disabled", N_("Keyboard disabled")},
    {"cursor_hidden", N_("Cursor hidden")},
    {"clicking_disabled", N_("Clicking disabled")},
    {"power_button_works", N_("Long-press power button still works")},
    // TRANSLATORS: while locked: the box that fills up while a pointer button is held.
    {"long_press_to_exit", N_("Long Press To Exit")},
    {"permission_required", N_("Accessibility permission is required.")},
    // TRANSLATORS: under Wayland, while GNOME's own dialog asks whether Brixel may
    // block the desktop's shortcuts; "Allow" is that dialog's button, as GNOME names it.
    {"desktop_asking", N_("Your desktop is asking whether Brixel may block its shortcuts. "
                          "Choose Allow to continue.")},
    {"open_settings", N_("Open Settings")},
    // TRANSLATORS: the heading of the first-run help.
    {"how_to_use", N_("How to Use")},
    {"help_step_start", N_("Press the button to start.")},
    {"help_step_clean", N_("Clean your keyboard, trackpad, and screen.")},
    {"help_step_stop", N_("Hold down to stop.")},
    // TRANSLATORS: the button that closes the first-run help.
    {"got_it", N_("Got It")},
    // TRANSLATORS: in the About dialog; {version} becomes the version number.
    {"version", N_("Version {version}")},
    // TRANSLATORS: diagnostic mode: the label of the space bar among the keys pressed.
    {"key_space", N_("Space")},
    // TRANSLATORS: diagnostic mode: the window lost the keyboard focus.
    {"focus_lost", N_("focus lost")},
};

// JSON text is a JS expression; invalid UTF-8 from a catalogue becomes U+FFFD.
std::string to_script(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::span<const PageText> page_text_table() {
  return kPageTexts;
}

std::string page_texts_json() {
  nlohmann::ordered_json texts = nlohmann::ordered_json::object();
  for (const PageText& text : kPageTexts) texts[std::string(text.key)] = _(text.english);
  return to_script({{"lang", catalogue_language()}, {"texts", texts}});
}

std::string page_texts_script() {
  return "Object.defineProperty(window, \"brixelTexts\", { value: ((t) => {"
         " Object.freeze(t.texts); return Object.freeze(t); })(" +
         page_texts_json() + ") });";
}

}  // namespace brixel::i18n
