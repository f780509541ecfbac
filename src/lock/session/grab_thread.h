#pragma once
// The thread that runs one session's X grab. Started and joined on the main thread.
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "common/channel.h"
#include "lock/x11/grab.h"

namespace brixel::lock {

// A grab thread with a way to tell, without joining it, whether its body is done.
struct GrabThread {
  std::thread thread;
  std::future<void> ended;

  GrabThread(std::thread running, std::future<void> body_ended)
      : thread(std::move(running)), ended(std::move(body_ended)) {}
  GrabThread(GrabThread&&) noexcept = default;
  GrabThread& operator=(GrabThread&&) = delete;
  // Letting go of a record never waits for its thread, not even at exit.
  ~GrabThread() {
    if (thread.joinable()) thread.detach();
  }

  // Waits for the body to end, at most `limit`; joins the thread if it did.
  bool join_within(std::chrono::milliseconds limit);
};

// Runs the grab loop on a thread of its own, reading `locked` as it goes. None (and
// a line saying why) when the thread cannot start.
[[nodiscard]] std::optional<GrabThread> start_grab_thread(std::atomic<bool>& locked,
                                                          Receiver<Stop> stop, Sender<bool> report,
                                                          GrabOptions options);

}  // namespace brixel::lock
