#pragma once
// Stand-ins for the desktop-settings and recovery-file steps the session calls,
// recording each call with what the session looked like at that moment.
#include <cstddef>
#include <string>
#include <vector>

namespace brixel::lock::testing {

struct StepCall {
  std::string name;     // "suspend", "restore", "write_from_memory", "clear"
  bool locked;          // LOCKED at the call
  std::size_t threads;  // threads of this process at the call
};

std::vector<StepCall> step_calls();
void forget_step_calls();
std::size_t thread_count();

}  // namespace brixel::lock::testing
