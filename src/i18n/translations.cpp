#include "i18n/translations.h"

#include <glib.h>
#include <libintl.h>

#include <clocale>
#include <string_view>

#include "build_config.h"
#include "common/glib_ptr.h"

namespace brixel::i18n {
namespace {

// Past the last error number Linux defines (EHWPOISON, 133).
constexpr int kErrorNumbersKnown = 134;

}  // namespace

std::string installed_locale_dir() {
  GError* raw_error = nullptr;
  GCharPtr exe(g_file_read_link("/proc/self/exe", &raw_error));
  GErrorPtr error(raw_error);
  if (exe) {
    GCharPtr app_dir(g_path_get_dirname(exe.get()));
    // Installed, the catalogues lie where the program's place says; in the build
    // tree (scripts/run.sh) they are compiled into "locale" beside the program.
    for (const char* relative : {config::kLocaleDirFromAppDir, "locale"}) {
      GCharPtr dir(g_build_filename(app_dir.get(), relative, nullptr));
      if (g_file_test(dir.get(), G_FILE_TEST_IS_DIR)) {
        GCharPtr canonical(g_canonicalize_filename(dir.get(), nullptr));
        return canonical.get();
      }
    }
  }
  return config::kInstallLocaleDir;
}

void init_translations(const std::string& locale_dir) {
  // GLib keeps the first text it makes for each error number for the whole run, and
  // those texts end up in lines on standard error: made here, still in the C locale,
  // they stay English. (g_strerror is declared const; only a use keeps the call.)
  for (int error_number = 0; error_number < kErrorNumbersKnown; ++error_number) {
    const gchar* volatile kept = g_strerror(error_number);
    static_cast<void>(kept);
  }
  std::setlocale(LC_ALL, "");
  bindtextdomain(GETTEXT_PACKAGE, locale_dir.c_str());
  bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
  textdomain(GETTEXT_PACKAGE);
}

std::string catalogue_language() {
  // The empty message id answers the catalogue's header; without a catalogue, "".
  const std::string_view header = g_dgettext(GETTEXT_PACKAGE, "");
  constexpr std::string_view kField = "Language: ";
  const auto start = header.find(kField);
  if (start == std::string_view::npos || (start != 0 && header[start - 1] != '\n')) return "en";
  const auto value = header.substr(start + kField.size());
  std::string language(value.substr(0, value.find('\n')));
  if (language.empty()) return "en";
  // A document's language is a BCP 47 tag: "pt-BR", where catalogues say "pt_BR".
  for (char& c : language) {
    if (c == '_') c = '-';
  }
  return language;
}

}  // namespace brixel::i18n
