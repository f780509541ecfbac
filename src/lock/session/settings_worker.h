#pragma once
// The settings thread: the one thread that runs the settings work of the locks (a
// lock's claim and suspension, the checked restore of an unlock or of a refused
// lock, the heal at start-up), so that the main thread never waits on a settings
// child. Jobs run one at a time, in the order they were posted, so no two of them
// meet in the settings store or the recovery file, and a lock asked for while a
// restore runs starts after it. What a job hands back runs on the main thread,
// through the default main context, in the same order.
#include <chrono>
#include <cstddef>
#include <functional>

namespace brixel::lock::settings_worker {

// Runs on the main thread once its job has ended; may be empty.
using Then = std::function<void()>;
// Runs on the settings thread; what it returns is handed back.
using Job = std::function<Then()>;

// Main thread. Queues `job` behind every job posted before it; the thread starts
// with the first job. A job that throws hands back `failed` instead. False when the
// thread cannot be started (a process limit; a line says so): nothing of `job` runs
// then, and a later post tries again.
[[nodiscard]] bool post(Job job, Then failed = {});

// Main thread. Jobs posted whose `Then` has not run yet.
[[nodiscard]] std::size_t unfinished();

// Main thread. Runs what the jobs handed back so far, then waits at most `limit` for
// the rest, running theirs as they come (they may post more). True when none is
// left. Needs no running main loop: at exit it settles what the loop no longer will.
bool settle(std::chrono::milliseconds limit);

}  // namespace brixel::lock::settings_worker
