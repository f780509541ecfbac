#pragma once
// The settings children: each `gsettings` run a lock makes is bounded by
// process::kSettingsDeadline (lock/process/process.h); and what the compiled schemas hold,
// asked of GIO in this process (never of the settings store, so it cannot hang).
// Any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lock/process/process.h"

namespace brixel::lock::settings {

// `gsettings set schema key value`, within the deadline.
[[nodiscard]] process::Outcome set_setting(std::string_view schema, std::string_view key,
                                           std::string value);

// `gsettings reset schema key`, within the deadline.
[[nodiscard]] process::Outcome reset_setting(std::string_view schema, std::string_view key);

// The command line of `gsettings get schema key`, for process::ConcurrentReads.
std::vector<std::string> get_command(std::string_view schema, std::string_view key);

// Whether the installed schemas have a schema at all.
bool schema_installed(std::string_view schema);

enum class Installed { yes, no };
// Whether the installed schemas have a key.
Installed installed(std::string_view schema, std::string_view key);

// Any thread. How many of the schemas a lock writes this desktop has installed, and
// how many there are (GIO is asked in this process; no settings store is read).
std::pair<std::size_t, std::size_t> installed_schemas();

}  // namespace brixel::lock::settings
