#pragma once
// The crash-recovery file: what a lock changed, so the next start can undo it.
// No operation reports an error; the file is the module's only state.
#include <unistd.h>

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
  bool operator==(const State&) const = default;
};

// "brixel/dirty.json" under XDG_STATE_HOME, else under HOME/.local/state; none
// without either. Read from the environment at every call.
std::optional<std::string> path();

// Records this process's id and a snapshot of the saved values. Any thread that
// holds the session lock.
void write_from_memory();

// The file's state, or nullopt when it is absent or not exactly well-formed.
std::optional<State> read();

// Any thread. The state a file's text holds, by the rules `read` applies.
std::optional<State> parse(std::string_view text);

// Deletes the file; a missing file is fine.
void clear();

// True when `pid` is a live process (through `kill -0`).
bool pid_alive(std::uint32_t pid);

// Main thread, during setup, before any lock, and from `brixel --restore`: restores
// the settings an earlier run left suspended when that run is gone.
void self_heal_if_dirty();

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

// The thread that runs the lock, holding the session lock. Nullopt when a Brixel that
// is still running wrote the file: that lock is its own, and this one must not start.
// A file whose writer is gone is healed first, as at start-up.
std::optional<Claim> claim_for_lock();

}  // namespace brixel::lock::recovery_file
