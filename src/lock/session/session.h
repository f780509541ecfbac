#pragma once
// The lock session: the native side of the `lock`, `unlock` and `lock_info`
// commands. Main thread only (the command dispatch), one call at a time. The
// settings work (the claim, the suspension, every restore) runs on the settings
// thread (lock/session/settings_worker.h), so the main thread never waits on a settings
// child; a lock answers through a callback, on the main thread, once that work and
// the grab are done (and the compositor's answer, where a native hold asks it).
// Nothing here runs a nested main loop or waits for keys.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lock/record/recovery_file.h"
#include "lock/session/fresh_exit_code.h"
#include "lock/session/locked.h"
#include "lock/session/refusal.h"
#include "lock/session/session_steps.h"

namespace brixel::lock {

// How long a lock asked for while an earlier lock's settings are still being given
// back (or the start-up heal still runs) waits for that before it is refused as
// `settings_returning`. A lock whose own preparation has begun is never refused so.
inline constexpr std::chrono::milliseconds kReturningPatience{10000};

// Locks in this order: the recovery file's claim, a look at whether the keyboard and
// pointer can be taken, the suspension (these three on the settings thread, after any
// restore or heal still under way there), then on the main thread the native hold
// (where there is one) and the grab. A refusal writes its own line, keeps its reason
// for `lock_info`, and leaves every setting as it found it (a refusal after the
// suspension answers once the settings are back). `answer` always runs later, on the
// main thread; a lock asked for meanwhile gets the same answer as the one that waits.
// Without a settings thread the lock is refused at once (`thread_unavailable`). Never
// waits for the compositor or a settings child; the one wait for held keys is that of
// a lock started right after an unlock whose keys are still down, which first lets
// the previous grab thread end (a few seconds at most).
void lock_input(LockAnswer answer, SessionSteps& steps = desktop_steps(),
                std::chrono::milliseconds patience = kReturningPatience);

void lock_input(LockAnswer answer, LockMode mode, SessionSteps& steps = desktop_steps(),
                std::chrono::milliseconds patience = kReturningPatience);

// Ends the session, if one is open, and gives back every suspended setting on the
// settings thread: returns at once, while the checked restore runs on. Takes the same
// steps as the lock that opened it. A lock not yet in force (its settings still being
// saved, or the compositor still asked) is given up: it answers "no_permission" now,
// and what it suspended is given back. Returns without waiting for held keys to come
// up either: the grab thread lets go of the keyboard by itself and is joined before
// the next lock or by `finish_sessions`.
void unlock_input(SessionSteps& steps = desktop_steps());

// How long the exit waits for the settings work still under way (a restore, a heal).
inline constexpr std::chrono::milliseconds kSettingsWorkAtExit{15000};

// At exit, after the last `unlock_input`: waits, at most `settings_limit`, for the
// settings work still under way (past it, a line says the record keeps what is owed,
// for the crash watcher or the next start), then at most `limit` for a grab thread
// that is still letting go of the keyboard. One still running then is left to the
// process's end, which closes its connection and so lets go of everything.
void finish_sessions(std::chrono::milliseconds limit = std::chrono::milliseconds(3500),
                     std::chrono::milliseconds settings_limit = kSettingsWorkAtExit);

// What the page may learn about the locks: the reason of the most recent refused
// lock (none once a lock succeeded, or when none was refused) and the exit code of
// the lock in force (none when no lock is).
struct LockInfo {
  std::optional<Refusal> refusal;
  std::optional<std::string> exit_code;
  // With a `record_unreadable` refusal: where the unreadable record is kept now.
  std::optional<std::string> record_aside;
  // The settings thread still has work: a restore (or the start-up heal) under way,
  // or a lock's preparation.
  bool giving_back = false;
};
[[nodiscard]] LockInfo lock_info();

// True while a session is open (from a successful lock to its unlock), whether or
// not its grab still runs, and while a lock waits for its answer.
[[nodiscard]] bool session_open();

}  // namespace brixel::lock
