#pragma once
// A small typed channel between two threads: one sending end, one receiving end,
// optionally bounded. Either end may be used from any thread; each end belongs to
// one thread at a time. When one end is gone the other notices: a send reports
// failure, and a receive on an empty channel reports that nothing more will come.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brixel {

namespace detail {

template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<T> queue;
  std::optional<std::size_t> capacity;  // none: unbounded
  bool sender_alive = true;
  bool receiver_alive = true;
};

}  // namespace detail

enum class SendResult { sent, full, closed };

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // Never waits: a bounded channel that is full refuses the value.
  SendResult send(T value) {
    if (!state_) return SendResult::closed;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return SendResult::closed;
      if (state_->capacity && state_->queue.size() >= *state_->capacity) return SendResult::full;
      state_->queue.push_back(std::move(value));
    }
    state_->arrived.notify_one();
    return SendResult::sent;
  }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->arrived.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits without a time limit; nullopt once the channel is empty and its sender gone.
  std::optional<T> receive() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->arrived.wait(lock, [&] { return !state_->queue.empty() || !state_->sender_alive; });
    return take_front();
  }

  // Waits at most `timeout` for something to be queued; takes nothing.
  template <typename Duration>
  void wait_for(Duration timeout) {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->arrived.wait_for(lock, timeout, [&] { return !state_->queue.empty(); });
  }

  // Never waits; nullopt when nothing is queued.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return take_front();
  }

 private:
  std::optional<T> take_front() {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return value;
  }

  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

// A fresh channel; `capacity` none makes it unbounded.
template <typename T>
Channel<T> make_channel(std::optional<std::size_t> capacity = std::nullopt) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->capacity = capacity;
  return Channel<T>{Sender<T>(state), Receiver<T>(state)};
}

}  // namespace brixel
