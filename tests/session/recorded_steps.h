#pragma once
// Session steps that record each call, with what the session looked like at that
// moment, instead of touching the desktop settings or the recovery file (they have
// tests of their own).
#include <cstddef>
#include <string>
#include <vector>

#include "lock/session.h"

namespace brixel::lock::testing {

struct StepCall {
  std::string name;     // "suspend", "restore", "write_from_memory", "clear"
  bool locked;          // LOCKED at the call
  std::size_t threads;  // threads of this process at the call
};

// The steps every session test hands to lock_input and unlock_input.
SessionSteps& recorded_steps();

std::vector<StepCall> step_calls();
void forget_step_calls();
std::size_t thread_count();

}  // namespace brixel::lock::testing
