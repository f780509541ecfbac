#pragma once
// What a lock is asked with and answered by, and the steps a session takes around
// its grab (the real ones in session_steps.cpp; the tests record their own).
#include <functional>
#include <optional>
#include <string>

#include "lock/record/recovery_file.h"
#include "lock/session/refusal.h"

namespace brixel::lock {

// What a session does around its grab: switch the desktop's escape routes off and
// back on, and keep the crash-recovery file. The claim, the suspension, the restore
// and the clear are called on the settings thread, one job at a time; the record's
// write after the grab on the main thread, while no job runs. Never on the grab
// thread.
class SessionSteps {
 public:
  virtual ~SessionSteps() = default;
  // Saves every value, makes the record durable, then suspends; none when it did.
  // A reason (record_unwritable, settings_unreadable, record_unreadable): nothing was
  // changed, and the line saying why is already written.
  [[nodiscard]] virtual std::optional<Refusal> suspend_settings() = 0;
  // Writes every saved value back and reads each back from the store. True when all
  // came back; false when some did not (the record then holds just those, and the
  // line naming them is written).
  [[nodiscard]] virtual bool restore_settings() = 0;
  virtual void write_recovery_file() = 0;  // after the grab (inhibitor pid etc.)
  // Called only after restore_settings() answered true.
  virtual void clear_recovery_file() = 0;
  // Held from before the suspension until the lock's answer; nullopt refuses it.
  virtual std::optional<recovery_file::Claim> claim_recovery_file() = 0;
};

// The program's own steps: the desktop settings and the recovery file.
SessionSteps& desktop_steps();

// "ok" when the lock is in force (also when it already was), "no_permission" when
// it was refused. Called once per lock, on the main thread.
using LockAnswer = std::function<void(const std::string& answer)>;

// What one lock holds: the keyboards always, the pointers unless `pointer` is false
// (the pointer then moves and clicks as usual; the settings are suspended all the
// same). A lock asked for while one is on its way joins that one as it is.
struct LockMode {
  bool pointer = true;
};

}  // namespace brixel::lock
