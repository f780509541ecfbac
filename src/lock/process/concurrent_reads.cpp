#include "lock/process/concurrent_reads.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/log_line.h"

namespace brixel::lock::process {

ConcurrentReads::ConcurrentReads(std::size_t readers, std::chrono::milliseconds limit)
    : readers_(readers != 0 ? readers
                            : std::max<std::size_t>(2, std::thread::hardware_concurrency())),
      limit_(limit) {}

ConcurrentReads::~ConcurrentReads() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  more_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

std::size_t ConcurrentReads::add(std::vector<std::string> argv) {
  std::size_t index = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    index = commands_.size();
    commands_.push_back(std::move(argv));
    printed_.emplace_back();
    waiting_.push_back(index);
  }
  // A thread per reader, made when the first commands come; the rest queue. The
  // threads already made serve the queue when no more can be made; with none, no
  // read is run and each gives none.
  if (threads_.size() < readers_ && !no_more_threads_) {
    try {
      threads_.emplace_back(&ConcurrentReads::work, this);
      return index;
    } catch (const std::system_error& error) {
      no_more_threads_ = true;
      log_line("cannot start a settings reader thread (" + std::to_string(threads_.size()) +
               " running): " + error.code().message());
    }
  }
  more_.notify_one();
  return index;
}

void ConcurrentReads::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    more_.wait(lock, [this] { return closed_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // closed, and nothing left
    const std::size_t index = waiting_.front();
    waiting_.pop_front();
    const std::vector<std::string> argv = commands_[index];
    lock.unlock();
    std::optional<std::string> printed = read_output(argv, limit_);
    lock.lock();
    printed_[index] = std::move(printed);
  }
}

std::vector<std::optional<std::string>> ConcurrentReads::results() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  more_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  return printed_;
}

}  // namespace brixel::lock::process
