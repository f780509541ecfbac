#pragma once
// Settings reads run side by side, each one a program run as `read_output` runs it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lock/process/spawn.h"

namespace brixel::lock::process {

// Reads that need not wait for each other: each command added is run through
// `read_output` on one of a few threads of its own, while the caller goes on (with
// writes, which stay one at a time on its own thread). Owned by one thread. Each
// read is bounded by `limit`. A reader thread that cannot be made (a process limit)
// is written in a line; with none at all, every read gives none.
class ConcurrentReads {
 public:
  // Up to `readers` commands run at once; 0 picks one per core, at least two.
  explicit ConcurrentReads(std::size_t readers = 0,
                           std::chrono::milliseconds limit = kSettingsDeadline);
  ~ConcurrentReads();  // waits for what is running
  ConcurrentReads(const ConcurrentReads&) = delete;
  ConcurrentReads& operator=(const ConcurrentReads&) = delete;

  // Starts as soon as a reader is free; returns its index in `results`.
  std::size_t add(std::vector<std::string> argv);
  // Waits for every command added; what each printed, as `read_output` gives it.
  std::vector<std::optional<std::string>> results();

 private:
  void work();

  std::size_t readers_;
  std::chrono::milliseconds limit_;
  bool no_more_threads_ = false;
  std::mutex mutex_;
  std::condition_variable more_;
  std::deque<std::size_t> waiting_;
  std::vector<std::vector<std::string>> commands_;
  std::vector<std::optional<std::string>> printed_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace brixel::lock::process
