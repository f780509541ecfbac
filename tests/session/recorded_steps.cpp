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

void record(const char* name) {
  std::lock_guard lock(mutex);
  calls.push_back({name, LOCKED.load(), thread_count()});
}

class RecordedSteps final : public SessionSteps {
 public:
  bool suspend_settings() override {
    record("suspend");
    return true;
  }
  bool restore_settings() override {
    record("restore");
    return true;
  }
  void write_recovery_file() override { record("write_from_memory"); }
  void clear_recovery_file() override { record("clear"); }
  std::optional<recovery_file::Claim> claim_recovery_file() override {
    return recovery_file::Claim();  // no other Brixel in these tests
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

void forget_step_calls() {
  std::lock_guard lock(mutex);
  calls.clear();
}

std::size_t thread_count() {
  return brixel::testing::proc::live_thread_count();
}

}  // namespace testing
}  // namespace brixel::lock
