#pragma once
// One Brixel per user where no session bus can tell a second start that a first
// one runs: a lock file in the user's runtime directory (else beside the recovery
// file), held for the life of the process. Main thread.
#include <sys/types.h>
#include <string>

namespace brixel::shell {

struct InstanceLock {
  enum class Outcome { held, held_elsewhere, unguarded };
  Outcome outcome;
  std::string path;  // the lock file, when there is one
  pid_t holder = 0;  // with held_elsewhere: the running Brixel, when it wrote its id
};

// Takes the lock for the rest of this process's life. `unguarded` when there is no
// place for the file or it cannot be locked: the program then runs without it.
InstanceLock take_instance_lock();

}  // namespace brixel::shell
