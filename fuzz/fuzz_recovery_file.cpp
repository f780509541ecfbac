// The crash-recovery file's strict reader on arbitrary text. Whatever it accepts
// must survive a trip through the writer: put back into the saved slots, written
// by write_from_memory and read again, it gives the same state (under our pid).
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include <unistd.h>

#include "fuzz_check.h"
#include "lock/record/recovery_file.h"
#include "lock/record/saved_values.h"

using brixel::fuzz::check;
namespace lock = brixel::lock;
namespace recovery_file = brixel::lock::recovery_file;
namespace recovery_record = brixel::lock::recovery_record;

namespace {

template <typename T, typename V>
void put(lock::Guarded<T>& slot, const V& value) {
  std::lock_guard<std::mutex> hold(slot.mutex);
  slot.value = value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // The round trip writes here, never into a real user's state directory.
  static std::string dir = [] {
    // In memory where there is a /dev/shm: every accepted input is written and synced.
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string name = std::string(base) + "/brixel-fuzz-state-XXXXXX";
    const char* made = mkdtemp(name.data());
    if (!made) std::abort();
    return std::string(made);
  }();
  setenv("XDG_STATE_HOME", dir.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto state = recovery_record::parse(text);
  if (!state) return 0;

  put(lock::SAVED_XKB_OPTIONS, state->xkb_options);
  put(lock::SAVED_OVERLAY_KEY, state->overlay_key);
  put(lock::SAVED_POWER_BUTTON_ACTION, state->power_button_action);
  put(lock::SAVED_SHORTCUTS, state->shortcuts);
  put(lock::INHIBIT_PID, state->inhibit_pid);
  put(lock::SAVED_ACCESSIBILITY, state->accessibility);
  put(lock::SAVED_XKB_CONTROLS, state->xkb_controls);
  put(lock::SAVED_DEFAULTS, state->defaults);
  put(lock::SAVED_KEY_ACTIONS, state->key_actions);
  put(lock::KDE_HOLDS, state->kde_holds);
  check(recovery_file::write_from_memory(), "the writer could not write");
  const auto again = recovery_file::read();
  check(again.has_value(), "the reader refused what the writer wrote");
  auto expected = *state;
  expected.pid = again->pid;
  expected.given_back.clear();  // a restore's note, never in memory
  check(*again == expected, "the state changed on its way through the file");
  recovery_file::clear();
  return 0;
}
