#pragma once
// The crash-recovery file: what a lock changed, so the next start can undo it.
// The file is the module's only state. A lock goes ahead only once its record is on
// the disk, so every failed write, sync or rename is logged and answered.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lock/saved_values.h"

namespace brixel::lock::recovery_file {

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
  // KDE's holds (lock/kde_holds.h) to give back by name.
  std::vector<std::string> kde_holds{};
  bool operator==(const State&) const = default;
};

// "brixel/dirty.json" under XDG_STATE_HOME when that is an absolute path, else
// under HOME/.local/state; none without either. Read from the environment at every
// call.
std::optional<std::string> path();

// Records this process's id and a snapshot of the saved values, synced to the disk.
// Any thread that holds the session lock. False (with a line naming the file and
// the error) when it is not durable: the file is then as it was before.
[[nodiscard]] bool write_from_memory();

// Writes `state` as it is, as `write_from_memory` does.
[[nodiscard]] bool write_state(const State& state);

// The file's state, or nullopt when it is absent, not well-formed, larger than
// kMaxRecordBytes, not a regular file, or in a folder that is not the user's own or
// that others may write to. A malformed member among those added after the first
// six is ignored, with a line naming it. Never moves anything.
std::optional<State> read();

// No lock writes a record near this size; a larger file is set aside, not obeyed.
inline constexpr std::size_t kMaxRecordBytes = 1 << 20;

// Any thread. An unreadable record set aside by a heal ("dirty.json.unreadable",
// ...), still there: its settings may be owed, and no lock replaces it.
std::optional<std::string> unreadable_record();

// Any thread. The state a file's text holds, by the rules `read` applies; the names
// of the members it ignored go to `ignored`.
std::optional<State> parse(std::string_view text, std::vector<std::string>* ignored = nullptr);

// Deletes the file; a missing file is fine, any other failure is logged.
void clear();

// True when `pid` is a live process (through `kill -0`).
bool pid_alive(std::uint32_t pid);

// True when the file's writer `pid` still runs: a live Brixel of this user, other
// than this process (which cannot have written a file it is only now reading).
bool writer_running(std::uint32_t pid);

// During setup, before any lock (on the settings thread): restores the settings an
// earlier run left suspended when that run is gone.
void self_heal_if_dirty();

// The same, for `brixel --restore` and the crash watcher: true when nothing is left
// to give back (no file, a running writer's file, or every value came back). An
// unreadable record is set aside and owed; one that names keys no lock changes is
// kept aside as "dirty.json.rejected" and only its lock's keys are given back.
// Another Brixel healing or locking is waited for, up to kHealPatience; false, with
// a line, when it is still at work.
inline constexpr std::chrono::milliseconds kHealPatience{20000};
[[nodiscard]] bool heal_if_dirty(std::chrono::milliseconds patience = kHealPatience);

// Main thread, during setup: `self_heal_if_dirty` on the settings thread
// (lock/settings_worker.h), so a store that answers slowly never holds the window
// up; a lock asked for meanwhile starts after it.
void start_self_heal();

// How long a lock waits for another Brixel that holds "dirty.lock" before it takes
// that one to be locking.
inline constexpr std::chrono::milliseconds kClaimPatience{5000};

// The right to write the file, held from just before a lock suspends anything until
// its answer: every Brixel of this user takes it, so no two of them lock at once and
// none replaces a file that a running one still needs.
class Claim {
 public:
  explicit Claim(int lock_fd = -1) : fd_(lock_fd) {}
  Claim(Claim&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Claim& operator=(Claim&&) = delete;
  ~Claim() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }

 private:
  int fd_;
};

// The settings thread, for a lock. Nullopt when a Brixel that
// is still running wrote the file: that lock is its own, and this one must not start.
// A file whose writer is gone is healed first, as at start-up.
// A file whose heal gave back only part stays, and the lock then takes the values
// that did not come back from it (see `settings::suspend`).
std::optional<Claim> claim_for_lock(std::chrono::milliseconds patience = kClaimPatience);

}  // namespace brixel::lock::recovery_file
