// The keyboard-options text `gsettings` printed, parsed and extended for the lock,
// and the cleaning of any printed value: on arbitrary text, the value written while
// locked is a bracketed list that holds both options of ours, and a cleaned value
// is valid UTF-8 without white space at either end.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "lock/settings/desktop_settings.h"

using brixel::fuzz::check;
using brixel::fuzz::is_valid_utf8;
namespace settings = brixel::lock::settings;

namespace {

bool has(const std::vector<std::string>& options, std::string_view name) {
  return std::find(options.begin(), options.end(), name) != options.end();
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto options = settings::parse_xkb_options(text);
  for (const std::string& option : options) {
    check(!option.empty(), "an empty option name");
    check(option.find(',') == std::string::npos, "an option name holds a comma");
  }

  const std::string locked = settings::locked_xkb_options(text);
  check(locked.size() >= 2 && locked.front() == '[' && locked.back() == ']',
        "the locked value is not a bracketed list");
  const auto relocked = settings::parse_xkb_options(locked);
  check(
      has(relocked, "caps:none") && has(relocked, "numpad:none") && has(relocked, "srvrkeys:none"),
      "the locked value lacks caps:none, numpad:none or srvrkeys:none");
  check(std::none_of(relocked.begin(), relocked.end(),
                     [](const std::string& o) {
                       return o.starts_with("terminate:") || o == "grab:break_actions";
                     }),
        "the locked value keeps a key that ends the session or breaks the grab");
  // Names are re-quoted on the way out; those holding quotes of their own (no real
  // option does) need not come back whole.
  const bool plain = std::none_of(options.begin(), options.end(), [](const std::string& o) {
    return o.find_first_of("'\"") != std::string::npos;
  });
  if (plain) {
    auto expected = options;
    std::erase_if(expected, [](const std::string& o) {
      return o.starts_with("terminate:") || o == "grab:break_actions";
    });
    for (const char* own : {"caps:none", "numpad:none", "srvrkeys:none"}) {
      if (!has(expected, own)) expected.emplace_back(own);
    }
    check(relocked == expected, "the locked value lost, added or reordered options");
  }

  const std::string cleaned = settings::clean_value(text);
  check(is_valid_utf8(cleaned), "a cleaned value is not valid UTF-8");
  check(cleaned.empty() || (!is_space(cleaned.front()) && !is_space(cleaned.back())),
        "a cleaned value keeps white space at an end");
  check(settings::clean_value(cleaned) == cleaned, "cleaning is not stable");
  return 0;
}
