#pragma once
// A stand-in for the page: an event handle that records what it was asked to deliver
// (and on which thread), with the program's main loop played by a thread of its own
// that iterates the default main context for the rest of the test process. Any
// thread of the test.
#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events/app_handle.h"

namespace brixel::testing {

using namespace std::chrono_literals;

// Everything a handle was asked to deliver, and on which thread.
struct Delivered {
  std::string event, payload;
  std::thread::id thread;
};

// The program's main loop, played by a thread of its own that iterates the
// default main context for the rest of the test process.
inline std::thread::id main_loop_thread() {
  static const std::thread::id id = [] {
    std::promise<std::thread::id> started;
    std::thread([&started] {
      g_main_context_acquire(nullptr);
      started.set_value(std::this_thread::get_id());
      for (;;) g_main_context_iteration(nullptr, TRUE);
    }).detach();
    return started.get_future().get();
  }();
  return id;
}

class Recorder {
 public:
  Recorder() { main_loop_thread(); }

  events::AppHandle handle() {
    return events::AppHandle([this](const std::string& event, const std::string& payload) {
      std::unique_lock lock(mutex_);
      seen_.push_back({event, payload, std::this_thread::get_id()});
      changed_.notify_all();
      changed_.wait(lock, [&] { return !holding_; });
    });
  }

  // While held, the delivering thread stops inside its first delivery.
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  // Forgets what was delivered so far; every test starts from none.
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }

  // What was delivered so far, without waiting.
  std::vector<Delivered> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Waits until `count` deliveries arrived, then a little longer to catch extras.
  std::vector<Delivered> wait_for(std::size_t count, std::chrono::milliseconds settle = 200ms) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return seen_.size() >= count; });
    changed_.wait_for(lock, settle, [&] { return seen_.size() > count; });
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivered> seen_;
  bool holding_ = false;
};

}  // namespace brixel::testing
