#include "i18n/page_texts.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include "i18n/translations.h"

namespace brixel::i18n {
namespace {

// Marks a text and its plural for xgettext (keyword NP_:1,2): both message ids.
#define NP_(singular, plural) singular, plural

// Keys are the page's own names for its texts; the English text is the message id.
// A placeholder in braces is filled in by the page and must stay in a translation.
constexpr PageText kPageTexts[] = {
    // TRANSLATORS: the button that starts the lock.
    {"enter", N_("Lock Keyboard and Mouse")},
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
    // TRANSLATORS: while locked, below the box that fills up: both ways to end the
    // lock. {code} becomes the letters that end it when typed, such as "kapsetum".
    {"exit_ways", N_("Hold down any mouse button for two seconds, or type {code}.")},
    // TRANSLATORS: while locked, where no letters can end the lock.
    {"exit_hold", N_("Hold down any mouse button for two seconds.")},
    // TRANSLATORS: while locked, after each letter of the code typed; {typed} and
    // {count} become numbers.
    {"exit_progress", N_("{typed} of {count} letters typed.")},
    // TRANSLATORS: while locked, after a key that is not the code's next letter: the
    // count begins again (at 1 when that key was the code's first letter).
    {"exit_wrong_letter",
     N_("Wrong letter, so the count began again: {typed} of {count} letters typed.")},
    // TRANSLATORS: on the start button while Brixel waits to hear whether it may lock.
    {"locking", N_("Locking…")},
    // TRANSLATORS: why a lock was refused, one text per reason; each is shown alone
    // under the title, in a 400 pixel wide window.
    {"refused_devices_held", N_("Another program is holding the keyboard or the pointer, so "
                                "Brixel cannot lock them. Close that program and try again.")},
    // (The other one may lock another display of the same account.)
    {"refused_other_instance", N_("Another Brixel of yours is already locking, on this desktop "
                                  "or another display. End that lock first, then try again.")},
    {"refused_record_unwritable",
     N_("Brixel cannot write the file it needs to give your settings back after a crash, so "
        "it changed nothing. Make room on the disk or check your home folder's "
        "permissions.")},
    {"refused_compositor_refused",
     N_("Your desktop did not allow Brixel to block its shortcuts. Allow it in Settings under "
        "Apps, Brixel, then come back to this window.")},
    {"refused_compositor_silent", N_("Your desktop did not answer when Brixel asked to block its "
                                     "shortcuts. Try again.")},
    {"refused_settings_unreadable",
     N_("Brixel cannot read your desktop settings, so it changed nothing. Try again in a "
        "moment.")},
    {"refused_record_unreadable",
     // TRANSLATORS: {file} becomes where the file is kept, such as
     // "~/.local/state/brixel/dirty.json.unreadable".
     N_("Brixel found a recovery file it cannot read; it may hold settings still to give "
        "back. It is kept as {file}. Check your shortcuts and keyboard settings, delete "
        "that file, then try again.")},
    {"refused_thread_unavailable",
     N_("Brixel could not start a part of itself that it needs, so it changed nothing. Your "
        "system may have reached its limit of running programs: close some, then try "
        "again.")},
    {"refused_settings_returning",
     N_("Brixel is still giving back the settings of an earlier lock, so it has not locked "
        "again yet. Try again in a moment.")},
    {"refused_unknown", N_("Brixel could not lock the keyboard and the pointer.")},
    // TRANSLATORS: the button that asks for the lock again after a refusal.
    {"try_again", N_("Try Again")},
    // TRANSLATORS: under Wayland, while GNOME's own dialog asks whether Brixel may
    // block the desktop's shortcuts; "Allow" is that dialog's button, as GNOME names it.
    {"desktop_asking", N_("Your desktop is asking whether Brixel may block its shortcuts. "
                          "Choose Allow to continue.")},
    // TRANSLATORS: the button that opens GNOME Settings at Brixel's permissions.
    {"open_settings", N_("Open Settings")},
    // TRANSLATORS: the heading of the first-run help.
    {"how_to_use", N_("How to Use")},
    {"help_step_start", N_("Press the button to start.")},
    {"help_step_clean", N_("Clean your keyboard, trackpad, and screen.")},
    {"help_step_stop", N_("To stop, hold down any mouse button for two seconds, or type the "
                          "letters shown on the screen.")},
    // TRANSLATORS: the button that closes the first-run help.
    {"got_it", N_("Got It")},
    // TRANSLATORS: in the About dialog; {version} becomes the version number.
    {"version", N_("Version {version}")},
    // TRANSLATORS: in the About dialog.
    {"licence", N_("Free software under the MIT licence.")},
    // TRANSLATORS: the button that closes the About dialog.
    {"close", N_("Close")},
    // TRANSLATORS: while locked with the mouse left free: replaces "Cursor hidden" and
    // "Clicking disabled" in the list of what is blocked.
    {"pointer_free", N_("Mouse and touchpad still work")},
    // TRANSLATORS: while locked for a set time; {time} becomes minutes and seconds,
    // such as "4:32".
    {"time_left", N_("Unlocks by itself in {time}.")},
    // TRANSLATORS: while locked: how many key presses and clicks were kept from the
    // desktop; {count} becomes a number.
    {"keys_held", NP_("{count} key held back", "{count} keys held back")},
    {"clicks_held", NP_("{count} click held back", "{count} clicks held back")},
    // TRANSLATORS: while locked with the mouse left free: the button that ends the lock.
    {"unlock", N_("Unlock")},
    // TRANSLATORS: the heading of the options dialog.
    {"options_title", N_("Options")},
    // TRANSLATORS: in the options: after how long a lock ends by itself.
    {"unlock_after_heading", N_("Unlock by itself")},
    {"unlock_never", N_("Never")},
    // TRANSLATORS: {minutes} becomes 1, 2, 5 or 10; keep it short, as an abbreviation.
    {"unlock_minutes", N_("{minutes} min")},
    // TRANSLATORS: a time limit set elsewhere in seconds; {seconds} becomes a number.
    {"unlock_seconds", N_("{seconds} s")},
    // TRANSLATORS: in the options: what a lock holds.
    {"pointer_heading", N_("Lock")},
    {"pointer_both", N_("Keyboard and mouse")},
    {"pointer_keyboard", N_("Keyboard only")},
    // TRANSLATORS: in the options: what the screen shows while locked.
    {"screen_heading", N_("Screen while locked")},
    {"screen_page", N_("This page")},
    {"screen_black", N_("Black")},
    {"screen_white", N_("White")},
    // TRANSLATORS: in the options: the desktop's keyboard shortcut that starts a lock.
    {"shortcut_heading", N_("Keyboard shortcut")},
    // TRANSLATORS: {key} becomes the shortcut, written as the desktop writes it, such
    // as "<Super>F12".
    {"shortcut_current", N_("Brixel locks when you press {key}.")},
    {"shortcut_none", N_("No shortcut yet. The key below is free; type another if you like.")},
    // TRANSLATORS: the label of the field that holds the shortcut to add.
    {"shortcut_key", N_("Key")},
    {"shortcut_add", N_("Add")},
    {"shortcut_remove", N_("Remove")},
    {"shortcut_added", N_("Shortcut added.")},
    {"shortcut_removed", N_("Shortcut removed.")},
    {"shortcut_taken", N_("That key is already used by another shortcut. Pick another.")},
    {"shortcut_invalid", N_("The desktop cannot read that key. Write it as <Super>F12 does.")},
    {"shortcut_unwritable", N_("The desktop's shortcuts cannot be changed.")},
    {"shortcut_failed", N_("Brixel could not change the shortcut.")},
    {"option_failed", N_("Brixel could not save that option.")},
    {"options_unreadable", N_("Brixel cannot read its options right now.")},
    // TRANSLATORS: diagnostic mode: the label of the space bar among the keys pressed.
    {"key_space", N_("Space")},
    // TRANSLATORS: diagnostic mode: the window lost the keyboard focus.
    {"focus_lost", N_("focus lost")},
};

// JSON text is a JS expression; invalid UTF-8 from a catalogue becomes U+FFFD.
std::string to_script(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Each form the catalogue gives for the numbers of the table, in the order they first
// come, and for each number its form: the page needs no plural rule of its own.
nlohmann::ordered_json plural_table(const PageText& text) {
  nlohmann::ordered_json forms = nlohmann::ordered_json::array();
  nlohmann::ordered_json pick = nlohmann::ordered_json::array();
  for (unsigned long n = 0; n < kPluralTableSize; ++n) {
    const std::string form = g_dngettext(GETTEXT_PACKAGE, text.english, text.english_plural, n);
    std::size_t at = 0;
    while (at < forms.size() && forms[at] != form) ++at;
    if (at == forms.size()) forms.push_back(form);
    pick.push_back(at);
  }
  return {{"forms", forms}, {"pick", pick}};
}

}  // namespace

std::span<const PageText> page_text_table() {
  return kPageTexts;
}

std::string page_texts_json() {
  nlohmann::ordered_json texts = nlohmann::ordered_json::object();
  nlohmann::ordered_json plurals = nlohmann::ordered_json::object();
  for (const PageText& text : kPageTexts) {
    if (text.english_plural == nullptr) {
      texts[std::string(text.key)] = _(text.english);
      continue;
    }
    texts[std::string(text.key)] =
        g_dngettext(GETTEXT_PACKAGE, text.english, text.english_plural, 1);
    plurals[std::string(text.key)] = plural_table(text);
  }
  return to_script({{"lang", catalogue_language()}, {"texts", texts}, {"plurals", plurals}});
}

std::string page_texts_script() {
  return "Object.defineProperty(window, \"brixelTexts\", { value: ((t) => {"
         " Object.freeze(t.texts); Object.freeze(t.plurals); return Object.freeze(t); })(" +
         page_texts_json() + ") });";
}

}  // namespace brixel::i18n
