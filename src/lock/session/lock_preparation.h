#pragma once
// The settings thread's part of a lock (its claim, the look at the devices, the
// suspension) and the giving back of what a lock suspended.
#include <memory>
#include <optional>

#include "lock/session/session_state.h"
#include "lock/session/settings_worker.h"

namespace brixel::lock {

// What the settings thread's part of a lock came to: suspended, or refused (and then
// nothing stays changed).
struct Prepared {
  std::optional<Refusal> refusal;
};

// Settings thread. The claim (which heals a record a gone run left), the look at the
// devices, the suspension, in that order. None when the lock was given up: before it
// started it does nothing; given up while it suspended, it has undone that here,
// before any later job.
[[nodiscard]] std::optional<Prepared> prepare(Preparation& preparation, SessionSteps& steps,
                                              LockMode mode, bool native_hold);

// Settings thread. Gives the settings back and clears the record once every value
// came back: a refused lock leaves nothing switched off, and a retried lock saves
// the user's own values again, not ours.
void undo_suspension(SessionSteps& steps);

// Main thread. Gives back what a lock suspended, on the settings thread after any
// job before it, holding `claim` (if any) until done; `then` runs on the main thread
// once the settings are back.
void give_back(SessionSteps& steps, SharedClaim claim, settings_worker::Then then = {});

}  // namespace brixel::lock
