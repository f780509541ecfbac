#include "recorded_steps.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>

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
std::optional<Claim> claim_for_lock() {
  return Claim();  // no other Brixel in these tests
}
}  // namespace dirty_state

}  // namespace brixel::lock
