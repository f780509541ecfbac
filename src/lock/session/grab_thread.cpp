/*
 * Runs the X grab on a thread of its own and pairs that thread with a future its body fulfils as
 * its last step, so the owner can wait for the end with a limit, which std::thread::join does not
 * offer.
 */
#include "lock/session/grab_thread.h"

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "common/english_messages.h"
#include "common/log_line.h"

namespace brixel::lock {

bool GrabThread::join_within(std::chrono::milliseconds limit) {
  if (!thread.joinable()) return true;
  // On a timeout the thread stays joinable, so the call can be repeated; without a valid future
  // there is no timed wait and the join below has no limit.
  if (ended.valid() && ended.wait_for(limit) != std::future_status::ready) return false;
  thread.join();
  return true;
}

namespace {

// The thread body: nothing may escape it, so a grab that fails in an unexpected
// way simply ends, and the session sees its report channel close.
void grab_thread_body(std::atomic<bool>& locked, Receiver<Stop> stop, Sender<bool> report,
                      GrabOptions options, std::promise<void> ended) {
  try {
    run_grab(locked, std::move(stop), std::move(report), std::move(options));
  } catch (const std::exception& error) {
    log_line(std::string("grab thread failed: ") + error.what());
  } catch (...) {
    log_line("grab thread failed with an exception that is not a std::exception");
  }
  // Reached after a caught failure too: the future says that the body is over, not that the grab
  // succeeded.
  ended.set_value();
}

}  // namespace

std::optional<GrabThread> start_grab_thread(std::atomic<bool>& locked, Receiver<Stop> stop,
                                            Sender<bool> report, GrabOptions options) {
  std::promise<void> ended;
  std::future<void> ended_future = ended.get_future();
  try {
    // std::thread copies or moves its arguments; std::ref hands over the flag itself, which must
    // outlive even a detached thread.
    return GrabThread{std::thread(grab_thread_body, std::ref(locked), std::move(stop),
                                  std::move(report), std::move(options), std::move(ended)),
                      std::move(ended_future)};
  } catch (const std::system_error& error) {
    const EnglishMessages english;
    log_line("failed to spawn grab thread: " + error.code().message());
    return std::nullopt;
  }
}

}  // namespace brixel::lock
