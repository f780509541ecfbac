/*
 * Gathers lock requests into one pending record, asks the page to act on it, and gives all the
 * waiting callers the same answer. add() opens the record and starts its timer; take(), expired()
 * or the destructor ends it. take() and expired() empty the record before anyone is told, so a
 * later add() starts afresh with its own timer.
 */
#include "shell/lock_requests.h"

#include "common/log_line.h"

#include <memory>
#include <utility>

namespace brixel::shell {

void tell_caller(GApplicationCommandLine* caller, bool locked, const std::string& line) {
  // A local caller is this process, whose standard error has the line already.
  if (!locked && !line.empty() && g_application_command_line_get_is_remote(caller)) {
    g_application_command_line_printerr(caller, "%s\n", line.c_str());
  }
  g_application_command_line_set_exit_status(caller, locked ? 0 : 1);
}

LockRequests::LockRequests(std::function<void()> ask_page, std::chrono::seconds bound)
    : ask_page_(std::move(ask_page)), bound_(bound) {}

LockRequests::~LockRequests() {
  clear_timer();
  // Callers still waiting when the program ends learn that nothing was locked.
  if (pending_) {
    log_line("Brixel ended before the lock was taken");
    for (auto& caller : pending_->callers) {
      tell_caller(caller.get(), false, "[Brixel] Brixel ended before the lock was taken");
    }
  }
}

void LockRequests::clear_timer() {
  if (timer_ != 0) g_source_remove(timer_);
  timer_ = 0;
}

void LockRequests::add(const LockOverrides& overrides, GApplicationCommandLine* caller) {
  const bool first = !pending_;
  if (first) pending_.emplace();
  // Replaced whole, not merged: an earlier unlock_after is lost when the latest request leaves it
  // unset.
  pending_->overrides = overrides;
  if (caller != nullptr) {
    pending_->callers.emplace_back(static_cast<GApplicationCommandLine*>(g_object_ref(caller)));
  }
  // Later requests join without extending the wait: with a bound of 5 s, one that arrives after 4
  // s has about 1 s left.
  if (first) {
    timer_ = g_timeout_add_seconds(static_cast<guint>(bound_.count()), expired, this);
  }
  ask_page_();
}

void LockRequests::page_ready() {
  if (pending_) ask_page_();
}

gboolean LockRequests::expired(gpointer data) {
  auto* self = static_cast<LockRequests*>(data);
  // The source ends with this call's return value, so its id must not stay behind for
  // clear_timer() to remove again.
  self->timer_ = 0;
  if (self->pending_) {
    Pending pending = std::move(*self->pending_);
    self->pending_.reset();
    const std::string text = "the page did not take up the lock within " +
                             std::to_string(self->bound_.count()) + " s; nothing was locked";
    log_line(text);
    const std::string line = "[Brixel] " + text;
    for (auto& caller : pending.callers) tell_caller(caller.get(), false, line);
  }
  return G_SOURCE_REMOVE;
}

std::optional<LockRequests::Taken> LockRequests::take() {
  if (!pending_) return std::nullopt;
  clear_timer();
  // Shared, so copies of the tell function work on one list: once one has answered, the others
  // find it empty.
  auto callers = std::make_shared<std::vector<GObjectPtr<GApplicationCommandLine>>>(
      std::move(pending_->callers));
  Taken taken{pending_->overrides, [callers](bool locked, const std::string& line) {
                for (auto& caller : *callers) tell_caller(caller.get(), locked, line);
                callers->clear();  // each caller exits once its last reference goes
              }};
  pending_.reset();
  return taken;
}

void LockRequests::answer_locked() {
  if (auto taken = take()) taken->tell(true, {});
}

}  // namespace brixel::shell
