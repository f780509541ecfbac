#pragma once
// Brixel's own settings (schema com.brixel.app): how the next lock behaves. Each
// read and write opens the store afresh, so a value set a moment ago by `gsettings`
// or another Brixel is what the next lock sees. Main thread.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brixel::shell {

// What the locked screen shows: the page that lists what is blocked, or a plain fill.
enum class Screen { page, black, white };

[[nodiscard]] std::string_view screen_name(Screen screen);
[[nodiscard]] std::optional<Screen> screen_from_name(std::string_view name);

struct LockOptions {
  std::uint32_t unlock_after = 0;  // seconds; 0: only the long press or the code end it
  bool lock_pointer = true;        // false: the keyboard alone is held
  Screen screen = Screen::page;
};

// The settings the page and `gsettings` may change, one table: their names there.
inline constexpr std::string_view kUnlockAfter = "unlock-after";
inline constexpr std::string_view kLockPointer = "lock-pointer";
inline constexpr std::string_view kScreen = "screen";
[[nodiscard]] bool is_setting(std::string_view name);

// The schema beside the program (the build tree's compiled one), else wherever GLib
// looks for schemas (GSETTINGS_SCHEMA_DIR, XDG_DATA_DIRS). Without it every read
// gives the defaults and every write fails; the first look writes one line.
[[nodiscard]] LockOptions read_lock_options();

// Writes one setting. nullopt when written; else why not ("unknown setting", "expected
// ...", "not installed", "unwritable"), for the command's error.
[[nodiscard]] std::optional<std::string> write_setting(std::string_view name,
                                                       const nlohmann::json& value);

// {"unlock_after":u,"lock_pointer":b,"screen":s}.
[[nodiscard]] nlohmann::json lock_options_json(const LockOptions& options);

}  // namespace brixel::shell
