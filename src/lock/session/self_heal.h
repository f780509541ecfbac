#pragma once
// The heal: giving back what a gone run's record (lock/record/recovery_record.h) says it
// changed, once its writer is found not to run; the inhibitor it left is ended.
// It reads and rewrites the file through lock/record/recovery_file.h and gives the values
// back through lock/settings/desktop_settings.h and lock/settings/kde_holds.h.
#include <chrono>
#include <cstdint>
#include <optional>

#include "lock/record/recovery_file.h"

namespace brixel::lock::self_heal {

// True when `pid` is a live process, as `kill -0` sees it. Where the `kill` program
// cannot be started, the kernel is asked the same (kill(2) with signal 0) rather than
// taking the process for gone: a lock still running would otherwise have its
// settings given back from under it.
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
// (lock/session/settings_worker.h), so a store that answers slowly never holds the window
// up; a lock asked for meanwhile starts after it.
void start_self_heal();

// How long a lock waits for another Brixel that holds "dirty.lock" before it takes
// that one to be locking.
inline constexpr std::chrono::milliseconds kClaimPatience{5000};

// The settings thread, for a lock. Nullopt when a Brixel that
// is still running wrote the file: that lock is its own, and this one must not start.
// A file whose writer is gone is healed first, as at start-up.
// A file whose heal gave back only part stays, and the lock then takes the values
// that did not come back from it (see `settings::suspend`).
std::optional<recovery_file::Claim> claim_for_lock(
    std::chrono::milliseconds patience = kClaimPatience);

}  // namespace brixel::lock::self_heal
