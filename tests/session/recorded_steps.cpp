#include "recorded_steps.h"

#include <filesystem>
#include <iterator>
#include <mutex>

#include "lock/desktop_settings.h"
#include "lock/dirty_state.h"
#include "lock/session.h"

namespace brixel::lock {
namespace testing {
namespace {

std::mutex mutex;
std::vector<StepCall> calls;

void record(const char* name) {
  std::lock_guard lock(mutex);
  calls.push_back({name, LOCKED.load(), thread_count()});
}

}  // namespace

std::vector<StepCall> step_calls() {
  std::lock_guard lock(mutex);
  return calls;
}

void forget_step_calls() {
  std::lock_guard lock(mutex);
  calls.clear();
}

std::size_t thread_count() {
  namespace fs = std::filesystem;
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

}  // namespace testing

namespace settings {
void suspend() {
  testing::record("suspend");
}
void restore() {
  testing::record("restore");
}
}  // namespace settings

namespace dirty_state {
void write_from_memory() {
  testing::record("write_from_memory");
}
void clear() {
  testing::record("clear");
}
}  // namespace dirty_state

}  // namespace brixel::lock
