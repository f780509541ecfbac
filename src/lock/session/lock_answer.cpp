#include "lock/session/lock_answer.h"

#include <mutex>
#include <utility>
#include <vector>

#include "common/log_line.h"
#include "lock/record/saved_values.h"
#include "lock/session/desktop_probe.h"
#include "lock/session/fresh_exit_code.h"
#include "lock/session/locked.h"

namespace brixel::lock {
namespace {

// Answers every caller of one lock.
void answer_all(std::vector<LockAnswer> answers, const std::string& answer) {
  for (LockAnswer& waiting : answers) {
    if (waiting) waiting(answer);
  }
}

void cancel_patience(SessionState& session) {
  if (session.pending && session.pending->patience != 0) {
    g_source_remove(session.pending->patience);
  }
  if (session.pending) session.pending->patience = 0;
}

// A lock refused after its suspension: answered once its settings are back, so its
// lines come in the order they always did and a retry saves the user's own values.
void refuse_pending(SessionState& session, Refusal reason) {
  session.pending->stage = Stage::refusing;
  SessionState* const state = &session;
  give_back(*session.pending->steps, std::move(session.pending->claim), [state, reason] {
    if (state->pending && state->pending->stage == Stage::refusing) {
      answer_pending(*state, refuse(*state, reason));
    }
  });
}

// The grab thread took key actions out of the keymaps, or put them back: the record
// learns of it while the session is open (until then, the session writes it once
// the grab is held; after it, the record is gone). Every record write of an open
// session holds CONTROL, so no two write the file at once.
void keymap_taken(const std::vector<TakenAction>& taken) {
  {
    std::lock_guard saved(SAVED_KEY_ACTIONS.mutex);
    SAVED_KEY_ACTIONS.value = taken;
  }
  std::lock_guard control_lock(CONTROL.mutex);
  if (CONTROL.value && CONTROL.value->steps != nullptr) CONTROL.value->steps->write_recovery_file();
}

// The last step of a lock, once the input is held natively or where there is no
// native hold: the X grab. Where the display holds the input itself, the X grab only
// adds the X clients (and may be missing altogether).
void grab_and_answer(SessionState& session, bool held_natively) {
  PendingLock& pending = *session.pending;
  SessionSteps& steps = *pending.steps;
  Channel<bool> report = make_channel<bool>(1);
  Channel<Stop> stop = make_channel<Stop>();
  std::optional<GrabThread> grab =
      start_grab_thread(LOCKED, std::move(stop.receiver), std::move(report.sender),
                        GrabOptions{pending.exit_code, keymap_taken, !desktop::wayland_session(),
                                    !pending.mode.pointer});
  // A thread that cannot start is no held device: the lock says which it was.
  const Refusal reason = grab ? Refusal::devices_held : Refusal::thread_unavailable;
  const bool grabbed = grab && report.receiver.receive().value_or(false);
  if (!grabbed) {
    if (grab) grab->thread.join();
    grab.reset();
    if (!held_natively) return refuse_pending(session, reason);
    LOCKED.store(true);
  }
  // LOCKED is up: the grab thread raised it before it reported, or it was raised above.
  // The record is written under CONTROL, as the grab thread writes it.
  {
    std::lock_guard control_lock(CONTROL.mutex);
    CONTROL.value.emplace(std::move(stop.sender), std::move(grab), pending.exit_code, &steps);
    steps.write_recovery_file();
  }
  session.last_refusal.reset();
  answer_pending(session, "ok");
}

void on_hold_answer(SessionState& session, HoldAnswer answer) {
  if (!session.pending || session.pending->stage != Stage::asking) {
    // Given up meanwhile, yet held: a hold that cannot cancel its question must
    // not keep the input with no session to end it.
    if (answer == HoldAnswer::held && session.native_hold != nullptr) {
      session.native_hold->release();
    }
    return;
  }
  switch (answer) {
    case HoldAnswer::held:
      return grab_and_answer(session, /*held_natively=*/true);
    case HoldAnswer::refused:
      return refuse_pending(session, Refusal::compositor_refused);
    case HoldAnswer::silent:
      return refuse_pending(session, Refusal::compositor_silent);
  }
}

}  // namespace

std::string refuse(SessionState& session, Refusal reason) {
  log_line(refusal_line(reason));
  session.last_refusal = reason;
  return "no_permission";
}

void answer_pending(SessionState& session, const std::string& answer) {
  if (!session.pending) return;
  cancel_patience(session);
  std::vector<LockAnswer> answers = std::move(session.pending->answers);
  session.pending.reset();  // lets go of the recovery file's claim
  answer_all(std::move(answers), answer);
}

void on_prepared(SessionState& session, const std::shared_ptr<Preparation>& preparation,
                 const Prepared& prepared) {
  // Given up meanwhile: the unlock took over what it suspended.
  if (!session.pending || session.pending->preparation != preparation) return;
  cancel_patience(session);
  PendingLock& pending = *session.pending;
  pending.preparation.reset();
  if (prepared.refusal) return answer_pending(session, refuse(session, *prepared.refusal));
  {
    std::lock_guard lock(preparation->mutex);
    preparation->suspended = false;  // the main thread's to undo from here on
    pending.claim = std::move(preparation->claim);
  }
  pending.exit_code = make_exit_code();
  if (session.native_hold == nullptr) return grab_and_answer(session, /*held_natively=*/false);
  pending.stage = Stage::asking;
  // The answer may come before take returns; the pending lock is ready for it.
  SessionState* const state = &session;
  session.native_hold->take(pending.exit_code,
                            [state](HoldAnswer answer) { on_hold_answer(*state, answer); });
}

void withdraw_preparation(SessionState& session) {
  const std::shared_ptr<Preparation> preparation = std::move(session.pending->preparation);
  bool undo = false;
  SharedClaim claim;
  {
    std::lock_guard lock(preparation->mutex);
    preparation->withdrawn = true;
    undo = std::exchange(preparation->suspended, false);
    claim = std::move(preparation->claim);
  }
  if (undo) give_back(*session.pending->steps, std::move(claim));
}

// Refused, truthfully, unless its own preparation has begun meanwhile.
gboolean on_patience_over(gpointer data) {
  SessionState& session = *static_cast<SessionState*>(data);
  if (!session.pending || session.pending->stage != Stage::preparing) return G_SOURCE_REMOVE;
  session.pending->patience = 0;
  {
    std::lock_guard lock(session.pending->preparation->mutex);
    if (session.pending->preparation->started) return G_SOURCE_REMOVE;  // its answer comes
    session.pending->preparation->withdrawn = true;
  }
  session.pending->preparation.reset();
  answer_pending(session, refuse(session, Refusal::settings_returning));
  return G_SOURCE_REMOVE;
}

}  // namespace brixel::lock
