#pragma once
// The crash-recovery record: what a lock changed, as a value, and its text. Pure: no
// file, no process, no global is touched here, so every thread may call it and the
// reader can be fuzzed on any text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lock/record/saved_values.h"

namespace brixel::lock::recovery_record {

struct State {
  std::uint32_t pid = 0;
  std::optional<std::string> xkb_options;
  std::optional<std::string> overlay_key;
  std::optional<std::string> power_button_action;
  std::vector<Shortcut> shortcuts;
  std::optional<std::uint32_t> inhibit_pid;
  // Added later: files of earlier versions lack them (none saved, then).
  std::vector<Shortcut> accessibility;
  std::optional<std::uint32_t> xkb_controls;
  // The saved keys that showed their default (no value of the user's own): they
  // are reset, not set.
  std::vector<SettingKey> defaults;
  // Members of the first six ("xkb_options", "overlay_key", "power_button_action")
  // already given back by a restore that gave back only part: nothing to do for them.
  std::vector<std::string> given_back;
  // The key actions the lock took out of the keymaps: put back by a heal where the
  // X server still runs, never counted among what did not come back.
  std::vector<TakenAction> key_actions{};
  // KDE's holds (lock/settings/kde_holds.h) to give back by name.
  std::vector<std::string> kde_holds{};
  bool operator==(const State&) const = default;
};

// No lock writes a record near this size; a larger file is set aside, not obeyed.
inline constexpr std::size_t kMaxRecordBytes = 1 << 20;

// The record's text: compact JSON, the first six members always present, the later
// ones only when they hold something.
std::string encode(const State& state);

// The state a record's text holds, or nullopt when it is not well-formed (not UTF-8,
// a byte-order mark, a repeated member name, one of the first six malformed). A
// malformed member among those added later is left out, its name put in `ignored`.
std::optional<State> parse(std::string_view text, std::vector<std::string>* ignored = nullptr);

}  // namespace brixel::lock::recovery_record
