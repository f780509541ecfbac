#pragma once
// The crash watcher: a small process (`brixel --watch`, no GTK, no WebKit) that lives
// as long as a lock and gives back every setting from the recovery file the moment
// the locking process ends without an unlock (killed, crashed, its X server gone).
// It holds one end of a socket whose other end only the locking process has: the
// end closing without a word is that process's death. It never heals a lock whose
// writer still runs, heals under "dirty.lock" like any other start, and killing it
// does not end the lock (the next start heals then).
namespace brixel::lock::watcher {

// What the locking process says on the socket when it unlocks: leave, heal nothing.
inline constexpr char kLeave = 'q';

// The thread that locks, once the recovery file is durable. When it cannot start, a
// line says why and the lock goes on.
void start();

// The thread that unlocks, once the restore is done: tells the watcher to leave and
// reaps it (bounded), so no process of the lock stays behind.
void stop();

}  // namespace brixel::lock::watcher
