#pragma once
// The crash-recovery file: what a lock changed, so the next start can undo it.
#include <optional>
#include <string>

namespace brixel::lock::dirty_state {

// Main thread, during setup, before any lock: restores the settings an earlier run
// left suspended when that run is gone.
void self_heal_if_dirty();

}  // namespace brixel::lock::dirty_state
