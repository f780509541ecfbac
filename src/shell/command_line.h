#pragma once
// What the command line asks: its options, the checks of what it was given, and the
// lock's arguments. Main thread only, like the GApplication handlers that read it.
#include <gio/gio.h>

#include <optional>
#include <string>

#include "shell/lock_requests.h"

namespace brixel::shell {

// The status of a command line Brixel cannot follow, as for other commands.
inline constexpr int kUsageStatus = 2;

// The options, as GApplication takes them (the last entry is all zeros).
[[nodiscard]] const GOptionEntry* command_line_options();

// What the command line asks of the lock, or a complaint about it.
struct LockArguments {
  bool lock = false;
  LockOverrides overrides;
  std::optional<std::string> complaint;
};

// Reads the lock's options; a complaint names what does not go together.
[[nodiscard]] LockArguments lock_arguments(GVariantDict* options);

// A stray argument or an unknown option, in the words to print; nothing for a help
// option, which GApplication answers itself.
[[nodiscard]] std::optional<std::string> bad_argument(int argc, char** argv);

}  // namespace brixel::shell
