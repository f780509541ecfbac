/*
 * Each session step funnels into record(), which logs a snapshot of the session and then plays the
 * outcome the test configured. Steps arrive from both the main and the settings thread, so one
 * mutex guards the log, the outcomes and the main thread's id. Tests reset with
 * forget_step_calls(), set outcomes after it, then read the log.
 */
#include "recorded_steps.h"

#include "proc_reader.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace brixel::lock {
namespace testing {
namespace {

std::mutex mutex;
std::vector<StepCall> calls;
StepOutcomes outcomes;
std::thread::id main_thread = std::this_thread::get_id();

// The outcome the test asked for, after the time it asked the step to take.
bool record(const std::string& name, bool StepOutcomes::*outcome = nullptr,
            std::chrono::milliseconds StepOutcomes::*takes = nullptr) {
  std::chrono::milliseconds wait{0};
  bool answer = true;
  {
    std::lock_guard lock(mutex);
    calls.push_back(
        {name, LOCKED.load(), thread_count(), std::this_thread::get_id() == main_thread});
    // Copied under the lock, so a later reset cannot change a step already waiting; a null member
    // pointer leaves success and no wait.
    if (outcome != nullptr) answer = outcomes.*outcome;
    if (takes != nullptr) wait = outcomes.*takes;
  }
  // Sleeps with the mutex released: with suspend_takes at 500 ms, step_calls() already shows
  // "suspend" while it runs.
  std::this_thread::sleep_for(wait);
  return answer;
}

class RecordedSteps final : public SessionSteps {
 public:
  std::optional<Refusal> suspend_settings() override {
    if (record("suspend", &StepOutcomes::suspend, &StepOutcomes::suspend_takes)) {
      // Empty means success here, the reverse of claim_recovery_file(), where empty means refused.
      return std::nullopt;
    }
    return Refusal::record_unwritable;
  }
  bool restore_settings() override {
    return record("restore", &StepOutcomes::restore, &StepOutcomes::restore_takes);
  }
  void write_recovery_file() override { record("write_from_memory"); }
  void clear_recovery_file() override { record("clear"); }
  std::optional<recovery_file::Claim> claim_recovery_file() override {
    if (!record("claim", &StepOutcomes::claim)) return std::nullopt;
    return recovery_file::Claim();  // no lock file: no other Brixel in these tests
  }
};

}  // namespace

SessionSteps& recorded_steps() {
  static RecordedSteps steps;
  return steps;
}

std::vector<StepCall> step_calls() {
  std::lock_guard lock(mutex);
  // Returns a copy, which stays valid while other threads append.
  return calls;
}

void set_step_outcomes(StepOutcomes wanted) {
  std::lock_guard lock(mutex);
  outcomes = wanted;
}

void forget_step_calls() {
  std::lock_guard lock(mutex);
  calls.clear();
  outcomes = StepOutcomes{};
  main_thread = std::this_thread::get_id();
}

void record_step(const std::string& name) {
  record(name);
}

std::size_t thread_count() {
  return brixel::testing::proc::live_thread_count();
}

}  // namespace testing
}  // namespace brixel::lock
