#pragma once
// A bounded first-in-first-out queue whose writers never wait and never allocate:
// every slot exists from construction, and a value that finds no free slot is
// refused. Any number of threads may offer values; one thread reads, waiting for
// the next value without a time limit.
//
// Writers claim a position with one compare-and-swap and publish the slot through
// its sequence number (the classic bounded ring with per-slot sequences); the
// reader sleeps on a semaphore that each published value releases once.
#include <array>
#include <atomic>
#include <cstddef>
#include <optional>
#include <semaphore>
#include <thread>

namespace brixel::lock_events {

template <typename T, std::size_t Capacity>
class BoundedRing {
  static_assert(Capacity >= 2 && (Capacity & (Capacity - 1)) == 0,
                "capacity must be a power of two");

 public:
  BoundedRing() {
    for (std::size_t i = 0; i < Capacity; ++i)
      slots_[i].sequence.store(i, std::memory_order_relaxed);
  }
  BoundedRing(const BoundedRing&) = delete;
  BoundedRing& operator=(const BoundedRing&) = delete;

  static constexpr std::size_t capacity() { return Capacity; }

  // Any thread. Never waits; false when every slot is taken.
  bool try_push(const T& value) noexcept {
    std::size_t position = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots_[position & (Capacity - 1)];
      const std::size_t sequence = slot.sequence.load(std::memory_order_acquire);
      const auto lag =
          static_cast<std::ptrdiff_t>(sequence) - static_cast<std::ptrdiff_t>(position);
      if (lag == 0) {
        if (tail_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          slot.value = value;
          slot.sequence.store(position + 1, std::memory_order_release);
          available_.release();
          return true;
        }
      } else if (lag < 0) {
        return false;  // the reader has not yet freed this slot: full
      } else {
        position = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  // The reader only. Waits without a time limit for the next value.
  T pop() {
    available_.acquire();
    for (;;) {
      if (std::optional<T> value = take()) return *value;
      // A writer that claimed an earlier slot is still filling it; it does so
      // without waiting, so it is done within a few instructions.
      std::this_thread::yield();
    }
  }

  // The reader only. Like pop, but nullopt once `close` has been called and nothing
  // is left to read.
  std::optional<T> pop_unless_closed() {
    available_.acquire();
    for (;;) {
      if (std::optional<T> value = take()) return value;
      if (closed_.load(std::memory_order_acquire)) return std::nullopt;
      std::this_thread::yield();
    }
  }

  // Any thread, once. Wakes the reader: its next pop_unless_closed returns nullopt
  // when nothing is queued.
  void close() noexcept {
    closed_.store(true, std::memory_order_release);
    available_.release();
  }

  // The reader only. Never waits; nullopt when nothing is queued.
  std::optional<T> try_pop() {
    if (!available_.try_acquire()) return std::nullopt;
    for (;;) {
      if (std::optional<T> value = take()) return value;
      std::this_thread::yield();
    }
  }

 private:
  struct Slot {
    std::atomic<std::size_t> sequence;
    T value{};
  };

  std::optional<T> take() {
    Slot& slot = slots_[head_ & (Capacity - 1)];
    if (slot.sequence.load(std::memory_order_acquire) != head_ + 1) return std::nullopt;
    T value = slot.value;
    slot.sequence.store(head_ + Capacity, std::memory_order_release);
    ++head_;
    return value;
  }

  std::array<Slot, Capacity> slots_;
  std::atomic<std::size_t> tail_{0};
  std::size_t head_ = 0;  // the reader's alone
  std::counting_semaphore<> available_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace brixel::lock_events
