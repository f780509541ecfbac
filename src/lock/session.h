#pragma once
// The lock session: the native side of the `lock` and `unlock` commands.
// Called on the main thread (the command dispatch), one call at a time; both block
// their caller until they are done.
#include <atomic>
#include <optional>
#include <string>

#include "lock/recovery_file.h"

namespace brixel::lock {

// What a session does around its grab: switch the desktop's escape routes off and
// back on, and keep the crash-recovery file. Called on the thread that locks and
// unlocks, never on the grab thread.
class SessionSteps {
 public:
  virtual ~SessionSteps() = default;
  // Saves every value, makes the record durable, then suspends. False: the record
  // could not be written and synced; nothing was changed (the line naming the file
  // and the error is already written).
  [[nodiscard]] virtual bool suspend_settings() = 0;
  // Writes every saved value back and reads each back from the store. True when all
  // came back; false when some did not (the record then holds just those, and the
  // line naming them is written).
  [[nodiscard]] virtual bool restore_settings() = 0;
  virtual void write_recovery_file() = 0;
  // Called only after restore_settings() answered true.
  virtual void clear_recovery_file() = 0;
  // Held from before the suspension until the lock's answer; nullopt refuses it.
  virtual std::optional<recovery_file::Claim> claim_recovery_file() = 0;
};

// The program's own steps: the desktop settings and the recovery file.
SessionSteps& desktop_steps();

// "ok" when the lock is in force (also when it already was), "no_permission" when
// the input could not be grabbed. A refused lock leaves every setting as it found it.
std::string lock_input(SessionSteps& steps = desktop_steps());

// Ends the session, if one is open, and gives back every suspended setting. Takes
// the same steps as the lock that opened it.
void unlock_input(SessionSteps& steps = desktop_steps());

// True while a session is open (from a successful lock to its unlock), whether or
// not its grab still runs. Any thread.
bool session_open();

// Raised while the grab loop may run. The grab thread raises it just before it
// reports success and lowers it on its way out; `unlock_input` lowers it to end the
// loop. Any thread.
extern std::atomic<bool> LOCKED;

}  // namespace brixel::lock
