#pragma once
// The crash-recovery file: where the record (lock/record/recovery_record.h) lives, its
// durable write and "dirty.lock", the right to write it. A lock goes ahead only once
// its record is on the disk, so every failed write, sync or rename is logged and
// answered. Any thread; the file and "dirty.lock" are this module's only state.
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lock/record/recovery_record.h"

namespace brixel::lock::recovery_file {

using recovery_record::State;

// "brixel/dirty.json" under XDG_STATE_HOME when that is an absolute path, else
// under HOME/.local/state; none without either. Read from the environment at every
// call.
std::optional<std::string> path();

// Records this process's id and a snapshot of the saved values (lock/record/saved_values.h),
// synced to the disk. False (with a line naming the file and the error) when it is
// not durable: the file is then as it was before.
[[nodiscard]] bool write_from_memory();

// Writes `state` as it is, as `write_from_memory` does.
[[nodiscard]] bool write_state(const State& state);

// The file's state, or nullopt when it is absent, not well-formed (see
// `recovery_record::parse`), larger than kMaxRecordBytes, not a regular file, or in a
// folder that is not the user's own or that others may write to. A malformed member
// among those added after the first six is ignored, with a line naming it. Never
// moves anything.
std::optional<State> read();

// An unreadable record set aside by a heal ("dirty.json.unreadable", ...), still
// there: its settings may be owed, and no lock replaces it.
std::optional<std::string> unreadable_record();

// Deletes the file; a missing file is fine, any other failure is logged.
void clear();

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

enum class FileLock { taken, busy, unavailable };

// "dirty.lock" beside the file, locked exclusively, into `fd_out` (to be held by a
// Claim). Another Brixel holds it only while it locks (about a second); one that
// keeps it longer than `patience` is taken to be locking (busy).
FileLock take_file_lock(int& fd_out, std::chrono::milliseconds patience);

// What stands at the record's name.
struct Loaded {
  enum Kind { absent, record, unreadable, oversized, unsafe } kind = absent;
  std::string file;
  std::optional<State> state;
  std::string bytes;
  std::vector<std::string> ignored;
  std::string why;  // unsafe: the line; unreadable: the error, if any
};

// What stands at the record's name, as `read` finds it; moves nothing.
Loaded load();

// Under "dirty.lock": `load`, with an unreadable or oversized file set aside (with its
// line) and a record from an unsafe folder refused.
Loaded load_for_heal();

// The line for a set-aside unreadable record, each time one is looked at; true when
// there is one.
bool unreadable_is_owed();

// A copy of a record's `bytes` kept as "dirty.json.rejected" (or ".2", ...); the name
// it got.
std::optional<std::string> keep_rejected(std::string_view bytes);

}  // namespace brixel::lock::recovery_file
