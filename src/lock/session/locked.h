#pragma once
// The one flag the grab loop and the session share without a lock.
#include <atomic>

namespace brixel::lock {

// Raised while the grab loop may run. The grab thread raises it just before it
// reports success and lowers it on its way out; `unlock_input` lowers it to end the
// loop. Any thread.
extern std::atomic<bool> LOCKED;

}  // namespace brixel::lock
