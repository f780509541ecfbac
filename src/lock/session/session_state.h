#pragma once
// What the session keeps between its calls, for the files of this room only: the
// open session (shared with the grab thread, behind its mutex) and the main
// thread's own state, one object that session.cpp owns and hands down.
#include <glib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/channel.h"
#include "lock/record/recovery_file.h"
#include "lock/record/saved_values.h"
#include "lock/session/grab_thread.h"
#include "lock/session/native_hold.h"
#include "lock/session/refusal.h"
#include "lock/session/session_steps.h"

namespace brixel::lock {

// An open session: how to stop its grab loop, the thread that runs it (none where
// the native hold alone holds the input) and the exit code that ends it.
struct Control {
  Sender<Stop> stop;
  std::optional<GrabThread> grab;
  std::string exit_code;
  SessionSteps* steps;

  Control(Sender<Stop> stop_end, std::optional<GrabThread> grab_thread, std::string code,
          SessionSteps* session_steps)
      : stop(std::move(stop_end)),
        grab(std::move(grab_thread)),
        exit_code(std::move(code)),
        steps(session_steps) {}
};

// Present exactly while a session is open. Taken before any saved-value lock. Any
// thread: the grab thread writes the record under it when it changes the keymaps.
extern Guarded<std::optional<Control>> CONTROL;

using SharedClaim = std::shared_ptr<recovery_file::Claim>;

// How far a lock has come on its way to its answer.
enum class Stage {
  preparing,  // its claim, the device probe and the suspension, on the settings thread
  asking,     // suspended; the native hold asks the compositor
  refusing,   // refused after the suspension: its settings go back before its answer
};

// What the main thread and the settings thread both know of one lock's preparation,
// behind its own mutex (never held while either waits for anything).
struct Preparation {
  std::mutex mutex;
  bool started = false;    // the settings thread has begun it
  bool withdrawn = false;  // given up: nothing starts, or what it suspended is undone
  bool suspended = false;  // it suspended the settings, and no one is undoing them yet
  SharedClaim claim;       // its claim on the recovery file, for the main thread
};

// A lock between its request and its answer: the steps to undo it with, how far it
// has come, its claim on the recovery file (once prepared), its exit code, every
// caller waiting for its answer, and the timer that refuses it when the settings of
// an earlier lock are still being given back.
struct PendingLock {
  SessionSteps* steps;
  LockMode mode;
  Stage stage;
  std::shared_ptr<Preparation> preparation;  // while preparing
  SharedClaim claim;
  std::string exit_code;
  std::vector<LockAnswer> answers;
  guint patience = 0;  // a main-context source, while preparing behind other work
};

// The session's main-thread state. Main thread only: the commands, the compositor's
// answers and the settings thread's hand-backs all run there.
struct SessionState {
  // A lock on its way to its answer.
  std::optional<PendingLock> pending;
  // The grab thread of the last session, still letting go of a keyboard whose keys
  // are held: joined before the next lock starts one, or at exit.
  std::optional<GrabThread> letting_go;
  // The reason of the most recent refused lock, for `lock_info`.
  std::optional<Refusal> last_refusal;
  // The display's own hold, where there is one; set once at start-up.
  NativeHold* native_hold = nullptr;
};

}  // namespace brixel::lock
