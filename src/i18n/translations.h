#pragma once
// The message catalogue of the text domain "brixel". Main thread, before any text
// is looked up (the catalogue's binding is process-wide and read by every thread).
//
// Sources mark their texts with _() and N_() from <glib/gi18n-lib.h>; the build
// extracts them into po/brixel.pot. Lines on standard error are never marked:
// they stay English for people and tools reading logs.
#include <glib/gi18n-lib.h>

#include <string>

namespace brixel::i18n {

// Where the program's catalogues lie: the tree's share/locale, found from the folder
// the application runs from (libexec/brixel), wherever the tree was installed; in the
// build tree, its "locale" folder beside the program; else the configured prefix's.
std::string installed_locale_dir();

// Takes the user's locale from the environment and binds the text domain to
// `locale_dir` (<lang>/LC_MESSAGES/brixel.mo below it), with UTF-8 texts whatever
// the locale's own character set. GLib's error-number texts stay English.
void init_translations(const std::string& locale_dir);

// The language of the catalogue in force ("de", "fr"), or "en" without one.
std::string catalogue_language();

}  // namespace brixel::i18n
