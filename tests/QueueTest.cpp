// Tests of the bounded blocking queue: capacity, time-outs, waking and order.
#include "core/Queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using tovik::common::Queue;
using Clock = std::chrono::steady_clock;

// The fill wraps the value: 499 cast to unsigned char is 243, so At(499) is compared with that
// wrapped byte.
TEST(QueueTest, FullQueueRefusesAtOnceWhenPushDoesNotBlock) {
  Queue<unsigned char> queue(500, false, true, 100, 100);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(queue.Push(static_cast<unsigned char>(i)));
  const auto start = Clock::now();
  EXPECT_FALSE(queue.Push(1));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(50));
  // The refused push leaves the contents alone: the size stays 500 and the oldest and newest bytes
  // keep their places.
  EXPECT_EQ(queue.Size(), 500u);
  EXPECT_EQ(queue.At(0), 0);
  EXPECT_EQ(queue.At(499), static_cast<unsigned char>(499));
}

TEST(QueueTest, PopKeepsOrderAndLeavesTargetOnEmpty) {
  // With both flags false, a Pop on an empty queue returns false at once instead of waiting.
  Queue<int> queue(10, false, false, 0, 0);
  queue.Push(1);
  queue.Push(2);
  int value = 0;
  EXPECT_EQ(queue.At(0), 1);
  EXPECT_TRUE(queue.Pop(value));
  EXPECT_EQ(value, 1);
  EXPECT_TRUE(queue.Pop(value));
  EXPECT_EQ(value, 2);
  // The sentinel 42 shows that a failed Pop writes nothing to its target.
  value = 42;
  EXPECT_FALSE(queue.Pop(value));
  EXPECT_EQ(value, 42);
}

TEST(QueueTest, PopTimesOutAfterItsTimeout) {
  // 100 microseconds is the legacy link's setting; a 20 ms time-out makes the bound measurable.
  for (int timeout_us : {100, 20000}) {
    Queue<unsigned char> queue(500, false, true, timeout_us, timeout_us);
    unsigned char byte = 7;
    const auto start = Clock::now();
    EXPECT_FALSE(queue.Pop(byte));
    const auto waited = Clock::now() - start;
    // Pop must wait at least its time-out; the 200 ms slack above it absorbs scheduling delay.
    EXPECT_GE(waited, std::chrono::microseconds(timeout_us));
    EXPECT_LT(waited, std::chrono::microseconds(timeout_us) + std::chrono::milliseconds(200));
    EXPECT_EQ(byte, 7);
  }
}

TEST(QueueTest, UnlimitedPopWaitsForProducer) {
  // A pop time-out of zero or a negative one makes Pop wait without limit for a producer.
  for (int timeout_us : {0, -5}) {
    Queue<int> queue(4, false, true, 0, timeout_us);
    auto consumer = std::async(std::launch::async, [&queue] {
      int value = 0;
      const bool ok = queue.Pop(value);
      return ok ? value : -1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // wait_for with zero only polls: after 30 ms the consumer must still be blocked.
    EXPECT_EQ(consumer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    queue.Push(9);
    EXPECT_EQ(consumer.get(), 9);
  }
}

TEST(QueueTest, BlockingPushSucceedsWhenConsumerMakesRoom) {
  // With room for one item, the second Push blocks until the consumer's Pop 20 ms later frees the
  // slot, well inside the 500 ms time-out.
  Queue<int> queue(1, true, false, 500000, 0);
  ASSERT_TRUE(queue.Push(1));
  auto consumer = std::async(std::launch::async, [&queue] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int value = 0;
    return queue.Pop(value);
  });
  EXPECT_TRUE(queue.Push(2));
  EXPECT_TRUE(consumer.get());
  EXPECT_EQ(queue.At(0), 2);
}

TEST(QueueTest, BlockingPushTimesOutOnFullQueue) {
  Queue<int> queue(1, true, false, 20000, 0);
  ASSERT_TRUE(queue.Push(1));
  const auto start = Clock::now();
  EXPECT_FALSE(queue.Push(2));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));
}

TEST(QueueTest, ClearEmptiesAndWakesWaitingProducer) {
  Queue<int> queue(1, true, false, 0, 0);  // the producer would wait without limit
  ASSERT_TRUE(queue.Push(1));
  auto producer = std::async(std::launch::async, [&queue] { return queue.Push(2); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Clear must wake the producer blocked on the full slot; its Push then lands, so one item
  // remains.
  queue.Clear();
  // The 2 s bound turns a missed wake-up into a failure instead of a hang.
  ASSERT_EQ(producer.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_TRUE(producer.get());
  EXPECT_EQ(queue.Size(), 1u);
  queue.Clear();
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(queue.Size(), 0u);
}
