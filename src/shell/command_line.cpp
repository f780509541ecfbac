#include "shell/command_line.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "i18n/translations.h"

namespace brixel::shell {
namespace {

// `pattern` with its one "%s" replaced by `value`.
std::string fill(const char* pattern, const std::string& value) {
  std::string text = pattern;
  const auto at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

// The seconds of --unlock-after: a whole number from 0 to 2^32 - 1, digits only.
std::optional<std::uint32_t> parse_seconds(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(*c - '0');
    if (value > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The descriptions are looked up in our text domain when --help prints them.
constexpr GOptionEntry kOptions[] = {
    {"version", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, nullptr, N_("Print the version and exit"),
     nullptr},
    {"restore", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, nullptr,
     N_("Give back the desktop settings of a Brixel that ended while locked, then exit "
        "(without a window; run at login)"),
     nullptr},
    {"lock", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, nullptr,
     N_("Lock at once: in the running Brixel, else in a new one; exits 0 once locked, 1 with "
        "the reason when the lock is refused"),
     nullptr},
    {"unlock-after", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_STRING, nullptr,
     N_("With --lock: end the lock by itself after SECONDS (0: never), instead of the "
        "unlock-after setting"),
     N_("SECONDS")},
    {"keyboard-only", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, nullptr,
     N_("With --lock: hold the keyboard alone and leave the pointer free, instead of the "
        "lock-pointer setting"),
     nullptr},
    {nullptr, 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
};

}  // namespace

const GOptionEntry* command_line_options() {
  return kOptions;
}

LockArguments lock_arguments(GVariantDict* options) {
  LockArguments arguments;
  arguments.lock = g_variant_dict_contains(options, "lock");
  arguments.overrides.keyboard_only = g_variant_dict_contains(options, "keyboard-only");
  const char* seconds = nullptr;
  if (g_variant_dict_lookup(options, "unlock-after", "&s", &seconds)) {
    arguments.overrides.unlock_after = parse_seconds(seconds);
    if (!arguments.overrides.unlock_after) {
      // TRANSLATORS: on the command line; %s is the value given to --unlock-after.
      arguments.complaint = fill(_("--unlock-after takes a whole number of seconds, not “%s”. "
                                   "Try “brixel --help” to see the options."),
                                 seconds);
      return arguments;
    }
  }
  if (!arguments.lock && (arguments.overrides.keyboard_only || arguments.overrides.unlock_after)) {
    arguments.complaint =
        // TRANSLATORS: on the command line.
        _("--unlock-after and --keyboard-only go with --lock. Try “brixel --help” to see the "
          "options.");
  }
  return arguments;
}

// GApplication hands a stray argument to an "open" handler Brixel does not have
// (and says so as a GLib critical), and names an unknown option without saying
// where to look: both are answered here first, with a usage status. Help options go
// on to GApplication, which prints the help.
std::optional<std::string> bad_argument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "-h" || arg == "-?" || arg.starts_with("--help")) return std::nullopt;
  }
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!options_end && arg == "--") {
      options_end = true;
      continue;
    }
    if (options_end || !arg.starts_with("-") || arg == "-") {
      // TRANSLATORS: on the command line; %s is the argument given, such as a file name.
      return fill(_("Brixel takes no file or other argument: “%s”. Try “brixel --help” to see the "
                    "options."),
                  arg);
    }
    const auto entry =
        std::find_if(std::begin(kOptions), std::end(kOptions), [&](const GOptionEntry& e) {
          if (e.long_name == nullptr) return false;
          const std::string name = std::string("--") + e.long_name;
          return arg == name || (e.arg != G_OPTION_ARG_NONE && arg.starts_with(name + "="));
        });
    const bool known = entry != std::end(kOptions);
    // "--unlock-after 6": the value is the next argument, not a stray one.
    if (known && entry->arg != G_OPTION_ARG_NONE && arg.find('=') == std::string::npos) ++i;
    // D-Bus activation starts the program with this one.
    if (!known && arg != "--gapplication-service") {
      // TRANSLATORS: on the command line; %s is the option given, such as "--bogus".
      return fill(_("Unknown option %s. Try “brixel --help” to see the options."), arg);
    }
  }
  return std::nullopt;
}

}  // namespace brixel::shell
