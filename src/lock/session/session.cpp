#include "lock/session/session.h"

#include <glib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log_line.h"
#include "lock/session/lock_answer.h"
#include "lock/session/lock_preparation.h"
#include "lock/session/session_state.h"
#include "lock/session/settings_worker.h"
#include "lock_events/lock_events.h"

namespace brixel::lock {

std::atomic<bool> LOCKED{false};
Guarded<std::optional<Control>> CONTROL;

namespace {

// The session's main-thread state, owned here and handed down to the steps.
SessionState SESSION;

// The one grab thread that may still run: a new one starts only once it has ended.
void join_letting_go() {
  if (!SESSION.letting_go) return;
  if (SESSION.letting_go->thread.joinable()) SESSION.letting_go->thread.join();
  SESSION.letting_go.reset();
}

// The settings thread's job for one lock, and what the main thread does with it.
settings_worker::Job preparation_job(std::shared_ptr<Preparation> preparation, SessionSteps& steps,
                                     LockMode mode, bool native_hold) {
  SessionSteps* const lock_steps = &steps;
  return [preparation, lock_steps, mode, native_hold]() -> settings_worker::Then {
    const std::optional<Prepared> prepared = prepare(*preparation, *lock_steps, mode, native_hold);
    if (!prepared) return {};
    return [preparation, prepared = *prepared] { on_prepared(SESSION, preparation, prepared); };
  };
}

// A preparation that failed in an unexpected way may have changed settings: the
// record holds them, and the next lock's claim (or the next start) heals it.
settings_worker::Then preparation_failed(std::shared_ptr<Preparation> preparation) {
  return [preparation] {
    if (!SESSION.pending || SESSION.pending->preparation != preparation) return;
    log_line("lock refused: its settings work failed");
    SESSION.last_refusal.reset();
    answer_pending(SESSION, "no_permission");
  };
}

}  // namespace

void set_native_hold(NativeHold* hold) {
  SESSION.native_hold = hold;
}

void lock_input(LockAnswer answer, SessionSteps& steps, std::chrono::milliseconds patience) {
  lock_input(std::move(answer), LockMode{}, steps, patience);
}

void lock_input(LockAnswer answer, LockMode mode, SessionSteps& steps,
                std::chrono::milliseconds patience) {
  // A lock asked for while one is on its way is that same lock: it gets the same
  // answer, when it comes.
  if (SESSION.pending) {
    SESSION.pending->answers.push_back(std::move(answer));
    return;
  }
  if (session_open()) return answer("ok");
  join_letting_go();

  // Work still under way on the settings thread (a restore, the start-up heal) comes
  // first: this lock waits for it, within its patience.
  const bool behind_other_work = settings_worker::unfinished() > 0;
  auto preparation = std::make_shared<Preparation>();
  const bool posted = settings_worker::post(
      preparation_job(preparation, steps, mode, SESSION.native_hold != nullptr),
      preparation_failed(preparation));
  // Nothing is claimed or suspended when the thread cannot start. Otherwise the claim,
  // taken there, is held until the answer: no other Brixel of this user suspends or
  // writes the recovery file meanwhile, and a file another run left is dealt with first.
  if (!posted) return answer(refuse(SESSION, Refusal::thread_unavailable));
  SESSION.pending.emplace(
      PendingLock{&steps, mode, Stage::preparing, preparation, nullptr, {}, {}, 0});
  SESSION.pending->answers.push_back(std::move(answer));
  if (behind_other_work) {
    SESSION.pending->patience =
        g_timeout_add(static_cast<guint>(patience.count()), on_patience_over, &SESSION);
  }
}

void native_long_press_reached(HoldEnd how) {
  if (SESSION.pending || !LOCKED.load()) return;
  switch (how) {
    case HoldEnd::long_press:
      log_line("long-press 2s reached, emitting auto-unlock");
      break;
    case HoldEnd::exit_code:
      log_line("exit code typed, emitting auto-unlock");
      break;
    case HoldEnd::time_limit:
      log_line("time limit reached, emitting auto-unlock");
      break;
  }
  lock_events::emit_auto_unlock();
  LOCKED.store(false);
  {
    std::lock_guard control_lock(CONTROL.mutex);
    if (CONTROL.value) CONTROL.value->stop.send(Stop{});  // the X grab, if any, ends too
  }
  if (SESSION.native_hold != nullptr) SESSION.native_hold->release();
}

bool session_open() {
  if (SESSION.pending) return true;
  std::lock_guard control_lock(CONTROL.mutex);
  return CONTROL.value.has_value();
}

LockInfo lock_info() {
  LockInfo info{SESSION.last_refusal, std::nullopt, std::nullopt,
                settings_worker::unfinished() > 0};
  // Looked up again: a name of its own (".2", ...) where one was taken already.
  if (SESSION.last_refusal == Refusal::record_unreadable) {
    info.record_aside = recovery_file::unreadable_record();
  }
  std::lock_guard control_lock(CONTROL.mutex);
  if (CONTROL.value && LOCKED.load()) info.exit_code = CONTROL.value->exit_code;
  return info;
}

namespace {

// A lock not yet in force, given up: what it suspended goes back, and every caller
// waiting for it is answered as not taken.
void give_up_pending() {
  PendingLock& pending = *SESSION.pending;
  switch (pending.stage) {
    case Stage::refusing:
      return;  // its settings are on their way back, and its answer with them
    case Stage::preparing:
      log_line("lock given up before it was in force");
      withdraw_preparation(SESSION);
      break;
    case Stage::asking:
      // Given up while the compositor asks: its question goes away, and the lock
      // that waited for it is answered as not taken.
      if (SESSION.native_hold != nullptr) SESSION.native_hold->cancel();
      log_line("lock given up while the compositor was asked");
      give_back(*pending.steps, std::move(pending.claim));
      break;
  }
  SESSION.last_refusal.reset();
  answer_pending(SESSION, "no_permission");
}

}  // namespace

void unlock_input(SessionSteps& steps) {
  if (SESSION.pending) return give_up_pending();
  std::optional<Control> control;
  {
    std::lock_guard control_lock(CONTROL.mutex);
    if (CONTROL.value) control.emplace(std::move(*CONTROL.value));
    CONTROL.value.reset();
  }
  if (!control) return;

  LOCKED.store(false);
  control->stop.send(Stop{});  // fails harmlessly when the loop has already ended
  // Not joined here: the thread may wait a few seconds for held keys to come up.
  if (control->grab) {
    join_letting_go();  // none in practice: each lock joins the one before
    SESSION.letting_go.emplace(std::move(*control->grab));
    control->grab.reset();
  }
  if (SESSION.native_hold != nullptr) SESSION.native_hold->release();
  give_back(steps, nullptr);  // returns at once; the checked restore runs on
}

void finish_sessions(std::chrono::milliseconds limit, std::chrono::milliseconds settings_limit) {
  if (!settings_worker::settle(settings_limit)) {
    log_line(
        "ending before the settings work has finished; what it has not given back stays in "
        "the recovery file, for the crash watcher or the next start");
  }
  if (!SESSION.letting_go) return;
  if (!SESSION.letting_go->join_within(limit)) {
    log_line("the grab thread is still waiting for keys to come up; leaving it to the exit");
    SESSION.letting_go->thread.detach();
  }
  SESSION.letting_go.reset();
}

}  // namespace brixel::lock
