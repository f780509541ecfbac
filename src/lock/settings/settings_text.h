#pragma once
// Reading what `gsettings` prints and writing the values a lock sets: text in, text
// out, nothing run. Any thread.
#include <string>
#include <string_view>
#include <vector>

#include "lock/record/saved_values.h"

namespace brixel::lock::settings {

// Any thread. The option names in a saved xkb-options text ("['a', 'b']"); any
// text that is not a bracketed list (the empty text, "@as []") gives none.
std::vector<std::string> parse_xkb_options(std::string_view saved);

// Any thread. The xkb-options value written while locked: the saved options
// without those that let a key end the X session or break a grab ("terminate:*",
// "grab:break_actions"), plus "caps:none", "numpad:none" and "srvrkeys:none" (no
// console switch) where missing, each single-quoted.
std::string locked_xkb_options(std::string_view saved);

// Any thread. The keys `gsettings list-recursively <schema>` printed for that schema
// itself (one "schema key value" line each), values cleaned as `clean_value` does
// (a value printed empty stays empty).
std::vector<Shortcut> parse_listed_keys(std::string_view schema, std::string_view printed);

// Any thread. Decodes what gsettings printed (invalid UTF-8 replaced) and trims
// white space at both ends.
std::string clean_value(std::string_view printed);

// "a, b, c": for the lines that name several keys.
std::string joined(const std::vector<std::string>& names);

}  // namespace brixel::lock::settings
