#pragma once
// The crash watcher's own body (`brixel --watch`, lock/record/watcher.h starts it): it waits
// on its standard input, the socket, and heals (lock/session/self_heal.h) when the locking
// process's end closes without a word. Kept apart from the starting and stopping,
// which the settings code calls, since the heal in turn calls the settings code.
namespace brixel::lock::watcher {

// The watcher's main thread; its exit status (0: nothing left to give back).
int run();

}  // namespace brixel::lock::watcher
