#include "recorded_steps.h"

#include "proc_reader.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>

namespace brixel::lock {
namespace testing {
namespace {

std::mutex mutex;
std::vector<StepCall> calls;
StepOutcomes outcomes;

// The outcome the test asked for.
bool record(const std::string& name, bool StepOutcomes::*outcome = nullptr) {
  std::lock_guard lock(mutex);
  calls.push_back({name, LOCKED.load(), thread_count()});
  return outcome == nullptr || outcomes.*outcome;
}

class RecordedSteps final : public SessionSteps {
 public:
  std::optional<Refusal> suspend_settings() override {
    if (record("suspend", &StepOutcomes::suspend)) return std::nullopt;
    return Refusal::record_unwritable;
  }
  bool restore_settings() override { return record("restore", &StepOutcomes::restore); }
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
}

void record_step(const std::string& name) {
  record(name);
}

std::size_t thread_count() {
  return brixel::testing::proc::live_thread_count();
}

}  // namespace testing
}  // namespace brixel::lock
