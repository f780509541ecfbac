#include "lock/session.h"

namespace brixel::lock {

std::string lock_input() {
  // Filled in with the lock session and the input grab.
  return "no_permission";
}

void unlock_input() {}

}  // namespace brixel::lock
