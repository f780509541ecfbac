#pragma once
// The lock session: the native side of the `lock` and `unlock` commands.
// Called on the main thread (the command dispatch), one call at a time; both block
// their caller until they are done.
#include <atomic>
#include <string>

namespace brixel::lock {

// "ok" when the lock is in force (also when it already was), "no_permission" when
// the input could not be grabbed. A refused lock leaves every setting as it found it.
std::string lock_input();

// Ends the session, if one is open, and gives back every suspended setting.
void unlock_input();

// True while a session is open (from a successful lock to its unlock), whether or
// not its grab still runs. Any thread.
bool session_open();

// Raised while the grab loop may run. The grab thread raises it just before it
// reports success and lowers it on its way out; `unlock_input` lowers it to end the
// loop. Any thread.
extern std::atomic<bool> LOCKED;

}  // namespace brixel::lock
