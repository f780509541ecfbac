#pragma once
// The main thread's part of a lock, from its preparation to its answer: the native
// hold, the grab, the refusals and the giving up. Main thread only; every function
// works on the session's state it is handed.
#include <glib.h>

#include <memory>
#include <optional>
#include <string>

#include "lock/session/lock_preparation.h"
#include "lock/session/session_state.h"

namespace brixel::lock {

// Writes the refusal's line, keeps its reason for `lock_info`; the answer to give.
[[nodiscard]] std::string refuse(SessionState& session, Refusal reason);

// The pending lock's end: it is taken out before anyone is answered (an answer may
// start the next lock).
void answer_pending(SessionState& session, const std::string& answer);

// Once the settings thread prepared `preparation`: the native hold or the grab, or
// the refusal. Does nothing when the lock was given up meanwhile.
void on_prepared(SessionState& session, const std::shared_ptr<Preparation>& preparation,
                 const Prepared& prepared);

// A preparation given up before its answer: it starts no more, or what it suspended
// is given back after it, before any later job.
void withdraw_preparation(SessionState& session);

// A main-context timeout's callback, `data` the SessionState: the settings of an
// earlier lock took longer than a lock waits for them.
gboolean on_patience_over(gpointer data);

}  // namespace brixel::lock
