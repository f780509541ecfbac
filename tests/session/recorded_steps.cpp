#include "recorded_steps.h"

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
  void suspend_settings() override { record("suspend"); }
  void restore_settings() override { record("restore"); }
  void write_recovery_file() override { record("write_from_memory"); }
  void clear_recovery_file() override { record("clear"); }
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
  // A joined thread may linger in /proc for a moment while the kernel finishes its
  // exit; it already carries PF_EXITING then, so only threads without it count.
  constexpr unsigned long kExiting = 0x4;
  std::size_t live = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream fields(text.substr(name_end + 1));
    std::string field;
    unsigned long flags = 0;
    for (int i = 0; i < 7 && fields >> field; ++i) {
      if (i == 6) flags = std::stoul(field);
    }
    live += (flags & kExiting) == 0;
  }
  return live;
}

}  // namespace testing
}  // namespace brixel::lock
