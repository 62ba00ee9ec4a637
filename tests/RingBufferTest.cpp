// Tests of the record ring buffer: order, overwrite when full, time-outs, clearing, waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/RingBuffer.h"

namespace tovik::lt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RingBufferTest, RecordsComeOutInPushOrder) {
  RingBuffer<int, 4> ring;
  for (int v : {10, 20, 30}) ring.Push(v);
  for (int expected : {10, 20, 30}) {
    int out = -1;
    ASSERT_TRUE(ring.Pop(out, 0));
    EXPECT_EQ(out, expected);
  }
  EXPECT_TRUE(ring.IsEmpty());
}

// Pushing more than the capacity keeps only the newest N, oldest first, for several wrap counts.
TEST(RingBufferTest, FullRingDropsTheOldest) {
  struct Case {
    int pushes;
    int first_kept;
  };
  for (const Case c : {Case{3, 0}, Case{4, 1}, Case{7, 4}, Case{10, 7}}) {
    SCOPED_TRACE(c.pushes);
    RingBuffer<int, 3> ring;
    for (int v = 0; v < c.pushes; ++v) ring.Push(v);
    for (int expected = c.first_kept; expected < c.pushes; ++expected) {
      int out = -1;
      ASSERT_TRUE(ring.Pop(out, 0));
      EXPECT_EQ(out, expected);
    }
    int out = -1;
    EXPECT_FALSE(ring.Pop(out, 0));
    EXPECT_EQ(out, -1);
  }
}

// The record a full ring drops is handed back whole, so its memory can serve the next push.
TEST(RingBufferTest, ADroppedRecordIsHandedBack) {
  RingBuffer<std::vector<int>, 2> ring;
  std::vector<int> dropped = {-1};
  EXPECT_FALSE(ring.Push(std::vector<int>{1, 1}, dropped));
  EXPECT_FALSE(ring.Push(std::vector<int>{2, 2}, dropped));
  EXPECT_EQ(dropped, std::vector<int>{-1});
  EXPECT_TRUE(ring.Push(std::vector<int>{3, 3}, dropped));
  EXPECT_EQ(dropped, (std::vector<int>{1, 1}));
  for (int expected : {2, 3}) {
    std::vector<int> out;
    ASSERT_TRUE(ring.Pop(out, 0));
    EXPECT_EQ(out, (std::vector<int>{expected, expected}));
  }
}

TEST(RingBufferTest, EmptyPopLeavesOutputUntouchedAndHonoursItsTimeout) {
  RingBuffer<int, 2> ring;
  int out = 42;
  const auto start = Clock::now();
  EXPECT_FALSE(ring.Pop(out, 0));
  EXPECT_FALSE(ring.Pop(out, 30));
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_EQ(out, 42);
}

TEST(RingBufferTest, ClearDropsWaitingRecordsAndTheRingStaysUsable) {
  RingBuffer<int, 2> ring;
  ring.Push(1);
  ring.Push(2);  // full
  ring.Clear();
  int out = 0;
  EXPECT_FALSE(ring.Pop(out, 0));
  ring.Push(3);
  ASSERT_TRUE(ring.Pop(out, 0));
  EXPECT_EQ(out, 3);
}

// A waiting consumer, without limit or with a long time-out, gets the record pushed later.
TEST(RingBufferTest, WaitingPopReturnsThePushedRecord) {
  for (int timeout : {-1, 5000}) {
    SCOPED_TRACE(timeout);
    RingBuffer<int, 2> ring;
    std::atomic<bool> popped{false};
    int out = 0;
    std::thread consumer([&] {
      EXPECT_TRUE(ring.Pop(out, timeout));
      popped = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(popped.load());
    ring.Push(7);
    consumer.join();
    EXPECT_EQ(out, 7);
  }
}

// A consumer that waits on a stop flag: it takes a record pushed during its wait; once the flag is
// cleared and the ring woken it gives up long before its time-out; with the flag down it leaves a
// waiting record alone.
TEST(RingBufferTest, PopWithAStopFlagEndsAtTheWakeAfterTheFlagIsCleared) {
  RingBuffer<int, 2> ring;
  std::atomic<bool> go_on{true};
  int out = 42;
  std::thread pushed([&] { EXPECT_TRUE(ring.Pop(out, 60000, go_on)); });
  std::this_thread::sleep_for(20ms);
  ring.Push(7);
  pushed.join();
  EXPECT_EQ(out, 7);

  out = 42;
  const auto start = Clock::now();
  std::thread stopped([&] { EXPECT_FALSE(ring.Pop(out, 60000, go_on)); });
  std::this_thread::sleep_for(20ms);
  go_on = false;
  ring.WakeAll();
  stopped.join();
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_EQ(out, 42);

  ring.Push(5);
  EXPECT_FALSE(ring.Pop(out, 1000, go_on));
  EXPECT_EQ(out, 42);
  go_on = true;
  ASSERT_TRUE(ring.Pop(out, 1000, go_on));
  EXPECT_EQ(out, 5);
}

// The lock-free hint a spinning consumer reads follows every change of the ring: push, pop,
// overwrite of a full ring, clear. A wait with a deadline takes a waiting record even when the
// deadline has passed, and gives up at the deadline otherwise.
TEST(RingBufferTest, RecordHintFollowsTheRingAndPopUntilKeepsItsDeadline) {
  RingBuffer<int, 2> ring;
  std::atomic<bool> go_on{true};
  int out = 0;
  EXPECT_FALSE(ring.HasRecordHint());
  ring.Push(1);
  EXPECT_TRUE(ring.HasRecordHint());
  ASSERT_TRUE(ring.PopUntil(out, Clock::now() - 1s, go_on));
  EXPECT_EQ(out, 1);
  EXPECT_FALSE(ring.HasRecordHint());

  for (int v : {2, 3, 4}) ring.Push(v);  // 2 is dropped
  int dropped = 0;
  EXPECT_TRUE(ring.Push(5, dropped));
  EXPECT_EQ(dropped, 3);
  for (int expected : {4, 5}) {
    EXPECT_TRUE(ring.HasRecordHint());
    ASSERT_TRUE(ring.Pop(out, 0));
    EXPECT_EQ(out, expected);
  }
  EXPECT_FALSE(ring.HasRecordHint());

  ring.Push(6);
  ring.Clear();
  EXPECT_FALSE(ring.HasRecordHint());
  out = 42;
  const auto start = Clock::now();
  EXPECT_FALSE(ring.PopUntil(out, start + 20ms, go_on));
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_EQ(out, 42);
}

// Two consumers, one record: the loser goes back to waiting for its full time-out instead of
// returning at the wake-up, and gets the next record.
TEST(RingBufferTest, ConsumerThatLosesTheRecordWaitsAgain) {
  RingBuffer<int, 4> ring;
  std::atomic<int> taken{0};
  int first = 0;
  int second = 0;
  auto consume = [&](int& out) {
    if (ring.Pop(out, 5000)) ++taken;
  };
  std::thread a(consume, std::ref(first));
  std::thread b(consume, std::ref(second));
  std::this_thread::sleep_for(20ms);
  ring.Push(1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(taken.load(), 1);
  ring.Push(2);
  a.join();
  b.join();
  EXPECT_EQ(taken.load(), 2);
  EXPECT_EQ(first + second, 3);
}

// Producer and consumer on two threads: nothing is duplicated and order holds.
TEST(RingBufferTest, ConcurrentProducerAndConsumerKeepOrder) {
  RingBuffer<int, 8> ring;
  constexpr int kCount = 20000;
  std::thread producer([&] {
    for (int v = 0; v < kCount; ++v) ring.Push(v);
  });
  int last = -1;
  int out = 0;
  while (last < kCount - 1 && ring.Pop(out, 1000)) {
    EXPECT_GT(out, last);
    last = out;
  }
  producer.join();
  EXPECT_EQ(last, kCount - 1);
}

// Large records (the sampler's raw samples) are held inline and copied whole.
TEST(RingBufferTest, LargeRecordsAreCopiedWhole) {
  struct Big {
    int values[256] = {};
  };
  RingBuffer<Big, 3> ring;
  Big in;
  for (int i = 0; i < 256; ++i) in.values[i] = i * 3;
  ring.Push(in);
  Big out;
  ASSERT_TRUE(ring.Pop(out, 0));
  for (int i = 0; i < 256; ++i) EXPECT_EQ(out.values[i], i * 3);
}

}  // namespace
}  // namespace tovik::lt
