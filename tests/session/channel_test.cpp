/*
 * Checks two queues that hand values from one thread to another: a fixed ring of 64 key records,
 * and the sender and receiver pair from make_channel, bounded or not. On the ring, try_push
 * reports a full queue by returning false, pop waits for a value and try_pop does not. The Channel
 * tests move one end into a thread or a short scope, so that its destruction there is what the
 * other end notices.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "lock_events/key_channel.h"
#include "lock_events/lock_events.h"

namespace brixel {
namespace {

using lock_events::KeySeen;
using KeyChannel = lock_events::BoundedRing<KeySeen, 64>;

TEST(KeyChannel, HoldsSixtyFourInOrderAndRefusesTheRest) {
  KeyChannel channel;
  ASSERT_EQ(KeyChannel::capacity(), 64u);
  for (std::uint32_t keycode = 0; keycode < 64; ++keycode)
    EXPECT_TRUE(channel.try_push({keycode, keycode % 2 == 0}));
  EXPECT_FALSE(channel.try_push({999, true}));  // full: dropped, not waited for
  EXPECT_FALSE(channel.try_push({1000, true}));

  // Exactly as many pops as pushes were accepted, because pop() waits on an empty ring: a lost key
  // would hang the test here instead of failing it.
  for (std::uint32_t keycode = 0; keycode < 64; ++keycode) {
    const KeySeen key = channel.pop();
    EXPECT_EQ(key.x_keycode, keycode);
    EXPECT_EQ(key.down, keycode % 2 == 0);
  }
  EXPECT_FALSE(channel.try_pop());
}

// Round one pushes 64 and pops 40, leaving 24; each of the next four has room for 40 more. That
// makes 64 + 4 * 40 = 224 in and 200 out, and the last 24 are drained after the loop.
TEST(KeyChannel, RoomFreedByTheReaderIsUsedAgainAcrossTheWrap) {
  KeyChannel channel;
  std::uint32_t next_in = 0, next_out = 0;
  for (int round = 0; round < 5; ++round) {
    while (channel.try_push({next_in, true})) ++next_in;
    for (int i = 0; i < 40; ++i) EXPECT_EQ(channel.pop().x_keycode, next_out++);
  }
  while (auto key = channel.try_pop()) EXPECT_EQ(key->x_keycode, next_out++);
  EXPECT_EQ(next_in, next_out);
  EXPECT_EQ(next_in, 64u + 4 * 40u);
}

TEST(KeyChannel, ManyWritersKeepEachOnesOrderAndTheReaderWaitsForThem) {
  KeyChannel channel;
  constexpr std::uint32_t kWriters = 4, kEach = 2000;
  std::vector<std::uint32_t> last(kWriters, 0);
  std::atomic<std::uint32_t> dropped{0};
  std::thread reader([&] {
    // Each push attempt ends up either seen or dropped, so the sum reaches 8000 once the writers
    // are done. The reader must poll with try_pop: if the final attempts were dropped, a blocking
    // pop would wait for a key that never comes.
    for (std::uint32_t seen = 0; seen + dropped.load() < kWriters * kEach;) {
      auto key = channel.try_pop();
      if (!key) {
        std::this_thread::yield();
        continue;
      }
      // The writer sits in the upper 16 bits and its index in the lower 16, so kEach must stay
      // below 65536. Indices start at 1 because last starts at 0 and the check is strict; gaps
      // from drops are allowed.
      const std::uint32_t writer = key->x_keycode >> 16, index = key->x_keycode & 0xFFFF;
      EXPECT_GT(index, last[writer]);  // strictly increasing per writer
      last[writer] = index;
      ++seen;
    }
  });
  std::vector<std::thread> writers;
  for (std::uint32_t w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (std::uint32_t i = 1; i <= kEach; ++i) {
        if (!channel.try_push({(w << 16) | i, true})) ++dropped;
      }
    });
  }
  for (auto& t : writers) t.join();
  reader.join();
}

TEST(KeyChannel, PopWaitsForTheNextValue) {
  KeyChannel channel;
  std::atomic<bool> got{false};
  std::thread reader([&] {
    EXPECT_EQ(channel.pop().x_keycode, 7u);
    got = true;
  });
  // Gives the reader time to block. A reader that starts late also leaves got false, so a slow
  // machine cannot fail the check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  channel.try_push({7, false});
  reader.join();
  EXPECT_TRUE(got.load());
}

TEST(Channel, BoundedToOneRefusesASecondValue) {
  auto report = make_channel<bool>(1);
  EXPECT_EQ(report.sender.send(true), SendResult::sent);
  EXPECT_EQ(report.sender.send(false), SendResult::full);
  EXPECT_EQ(report.receiver.receive(), true);
  EXPECT_FALSE(report.receiver.try_receive());
}

TEST(Channel, UnboundedKeepsOrderAndNeverRefuses) {
  auto channel = make_channel<int>();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(channel.sender.send(i), SendResult::sent);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(channel.receiver.try_receive(), i);
  EXPECT_FALSE(channel.receiver.try_receive());  // empty: does not wait
}

TEST(Channel, ReceiveEndsWhenTheSenderGoesWithoutSending) {
  auto report = make_channel<bool>(1);
  std::thread sender_thread([sender = std::move(report.sender)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Ends the sender's life with the lambda body, after a delay that lets receive() start waiting
    // first.
    Sender<bool> gone = std::move(sender);
  });
  EXPECT_EQ(report.receiver.receive(), std::nullopt);
  sender_thread.join();
}

TEST(Channel, ValuesSentBeforeTheSenderWentAreStillReceived) {
  auto channel = make_channel<int>();
  channel.sender.send(1);
  { Sender<int> gone = std::move(channel.sender); }
  // Closing does not discard the queue: the 1 comes out first, and only then does receive() report
  // the end.
  EXPECT_EQ(channel.receiver.receive(), 1);
  EXPECT_EQ(channel.receiver.receive(), std::nullopt);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto stop = make_channel<int>();
  { Receiver<int> gone = std::move(stop.receiver); }
  EXPECT_EQ(stop.sender.send(1), SendResult::closed);
}

TEST(Channel, WaitForEndsOnAValueFromAnotherThreadAndLeavesItQueued) {
  auto stop = make_channel<int>();
  std::thread sender_thread([sender = std::move(stop.sender)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    sender.send(7);
  });
  // A wait that only a value can end early; the test would hang for an hour otherwise.
  stop.receiver.wait_for(std::chrono::hours(1));
  EXPECT_EQ(stop.receiver.try_receive(), 7);
  sender_thread.join();
  stop.receiver.wait_for(std::chrono::milliseconds(1));  // empty: returns after the timeout
  EXPECT_EQ(stop.receiver.try_receive(), std::nullopt);
}

}  // namespace
}  // namespace brixel
