#pragma once
// Session steps that record each call, with what the session looked like at that
// moment, instead of touching the desktop settings or the recovery file (they have
// tests of their own).
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "lock/session/session.h"

namespace brixel::lock::testing {

struct StepCall {
  std::string name;     // "claim", "suspend", "restore", "write_from_memory", "clear", or
                        // what a test's fake records (record_step)
  bool locked;          // LOCKED at the call
  std::size_t threads;  // threads of this process at the call
  bool main_thread;     // made on the thread that last called forget_step_calls()
};

// The steps every session test hands to lock_input and unlock_input.
SessionSteps& recorded_steps();

// What the steps answer: the claim refused (another Brixel), the record unwritable,
// a value that did not come back; and how long the suspension and the restore take
// (as a slow settings store makes them). All succeed at once unless a test says
// otherwise; the outcomes stay until the next forget_step_calls().
struct StepOutcomes {
  bool claim = true;
  bool suspend = true;
  bool restore = true;
  std::chrono::milliseconds suspend_takes{0};
  std::chrono::milliseconds restore_takes{0};
};
void set_step_outcomes(StepOutcomes outcomes);

std::vector<StepCall> step_calls();
// Also puts every outcome back to success, and takes the calling thread for the
// main thread.
void forget_step_calls();
// Records a call of a test's own fake among the steps, in order.
void record_step(const std::string& name);
std::size_t thread_count();

}  // namespace brixel::lock::testing
