#include "lock/session/settings_worker.h"

#include <glib.h>

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/channel.h"
#include "common/english_messages.h"
#include "common/log_line.h"

namespace brixel::lock::settings_worker {
namespace {

// A job and what it hands back when it throws.
struct Posted {
  Job job;
  Then failed;
};

// The settings thread's two channels and the count of jobs not yet settled. The
// thread owns the far ends: it lives for the rest of the process (a job still
// running at exit ends with it), so this is never destroyed either.
struct Worker {
  std::mutex mutex;
  std::optional<Sender<Posted>> jobs;     // none until the thread has started
  std::optional<Receiver<Then>> results;  // the main thread's end
  std::size_t unfinished = 0;
};

// Process-wide: the one settings thread. Behind its own mutex; only the main thread
// posts and settles.
Worker& SETTINGS_WORKER = *new Worker;

gboolean run_handed_back(gpointer /*unused*/);

// The thread's body: nothing escapes it, and every job hands something back, so the
// main thread's count always comes down.
void work(Receiver<Posted> jobs, Sender<Then> results) {
  while (std::optional<Posted> posted = jobs.receive()) {
    Then then;
    try {
      then = posted->job();
    } catch (const std::exception& error) {
      log_line(std::string("the settings work failed: ") + error.what());
      then = std::move(posted->failed);
    } catch (...) {
      log_line("the settings work failed with an exception that is not a std::exception");
      then = std::move(posted->failed);
    }
    if (results.send(std::move(then)) != SendResult::sent) return;
    g_idle_add(run_handed_back, nullptr);  // the default main context, from any thread
  }
}

// Under the worker's mutex: the thread, started if it is not yet.
bool started(Worker& worker) {
  if (worker.jobs) return true;
  Channel<Posted> jobs = make_channel<Posted>();
  Channel<Then> results = make_channel<Then>();
  try {
    std::thread(work, std::move(jobs.receiver), std::move(results.sender)).detach();
  } catch (const std::system_error& error) {
    const EnglishMessages english;
    log_line("cannot start the settings thread: " + error.code().message());
    return false;
  }
  worker.jobs.emplace(std::move(jobs.sender));
  worker.results.emplace(std::move(results.receiver));
  return true;
}

// One `Then` handed back, taken out under the mutex and run without it (it may post).
bool run_one() {
  Then then;
  {
    std::lock_guard lock(SETTINGS_WORKER.mutex);
    if (!SETTINGS_WORKER.results) return false;
    std::optional<Then> taken = SETTINGS_WORKER.results->try_receive();
    if (!taken) return false;
    --SETTINGS_WORKER.unfinished;
    then = std::move(*taken);
  }
  if (then) then();
  return true;
}

gboolean run_handed_back(gpointer /*unused*/) {
  while (run_one()) {
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

bool post(Job job, Then failed) {
  std::lock_guard lock(SETTINGS_WORKER.mutex);
  if (!started(SETTINGS_WORKER)) return false;
  if (SETTINGS_WORKER.jobs->send(Posted{std::move(job), std::move(failed)}) != SendResult::sent) {
    return false;  // never: the thread holds its end for good
  }
  ++SETTINGS_WORKER.unfinished;
  return true;
}

std::size_t unfinished() {
  std::lock_guard lock(SETTINGS_WORKER.mutex);
  return SETTINGS_WORKER.unfinished;
}

bool settle(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (run_one()) {
    }
    if (unfinished() == 0) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Only this thread takes from the results, so the end may be waited on unlocked:
    // the worker's mutex is never held while waiting.
    Receiver<Then>* results = nullptr;
    {
      std::lock_guard lock(SETTINGS_WORKER.mutex);
      results = SETTINGS_WORKER.results ? &*SETTINGS_WORKER.results : nullptr;
    }
    if (results == nullptr) return false;
    results->wait_for(deadline - now);
  }
}

}  // namespace brixel::lock::settings_worker
