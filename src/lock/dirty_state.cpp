#include "lock/dirty_state.h"

namespace brixel::lock::dirty_state {

void self_heal_if_dirty() {
  // Filled in with the crash-recovery file.
}

}  // namespace brixel::lock::dirty_state
