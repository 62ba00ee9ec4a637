// The legacy camera's packet queue: the drop-all and drop-oldest bounds, the 1 s wait, the close
// that ends it, and peek-then-remove.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "camera/legacy/SynchronizedDequeue.h"

namespace {

// Builds an 8-byte packet that carries its number in the last byte, so a test can tell which push
// a popped packet came from.
TPacket Numbered(int number) {
  TPacket packet;
  packet.length = 8;
  packet.data[7] = static_cast<unsigned char>(number);
  return packet;
}

// With the default overflow, 11 pushes are all kept. The twelfth finds the queue full, drops all
// 11 that were queued, counts them in Dropped and keeps only itself.
TEST(SynchronizedDequeueTest, TwelfthPushDropsEverythingBeforeIt) {
  SynchronizedDequeue queue;
  for (int i = 1; i <= 11; ++i) queue.Push(Numbered(i));
  EXPECT_EQ(queue.Size(), 11U);
  queue.Push(Numbered(12));
  EXPECT_EQ(queue.Size(), 1U);
  EXPECT_EQ(queue.Dropped(), 11U);
  TPacket out;
  ASSERT_TRUE(queue.Pop(out));
  EXPECT_EQ(out.data[7], 12);
}

// Here 13 pushes with 2 dropped leave Size at kCapacity, so kCapacity is 11. What stays is packets
// 3 through 13, popped in push order.
TEST(SynchronizedDequeueTest, QueueThatKeepsCommandsDropsOnlyTheOldestAndCountsIt) {
  SynchronizedDequeue queue(SynchronizedDequeue::Overflow::kDropOldest);
  for (int i = 1; i <= 13; ++i) queue.Push(Numbered(i));
  EXPECT_EQ(queue.Size(), SynchronizedDequeue::kCapacity);
  EXPECT_EQ(queue.Dropped(), 2U);
  for (int i = 3; i <= 13; ++i) {
    TPacket out;
    ASSERT_TRUE(queue.Pop(out));
    EXPECT_EQ(out.data[7], i);
  }
  EXPECT_EQ(queue.Size(), 0U);
}

// An empty queue's Pop blocks about a second, then returns false. The test accepts anything from
// 950 ms to 5 s.
TEST(SynchronizedDequeueTest, PopWaitsAboutOneSecondOrForAPush) {
  SynchronizedDequeue queue;
  TPacket out;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.Pop(out));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  EXPECT_LT(waited, std::chrono::seconds(5));

  // A push 200 ms into the wait wakes Pop early, so it returns the packet well before the second
  // is up.
  std::thread producer([&queue] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    queue.Push(Numbered(7));
  });
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(queue.Pop(out));
  EXPECT_EQ(out.data[7], 7);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
  producer.join();
}

// A stop closes the queue: a consumer waiting on it returns at once rather than at its wait's end;
// what is queued is still handed out, and a reopened queue waits again.
TEST(SynchronizedDequeueTest, CloseWakesAWaitingConsumer) {
  SynchronizedDequeue queue;
  std::thread closer([&queue] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    queue.Close();
  });
  TPacket out;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.Pop(out));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  closer.join();
  // After Close, a push is still queued and popped at once. With the queue empty again, Peek
  // returns false without waiting.
  queue.Push(Numbered(3));
  ASSERT_TRUE(queue.Pop(out));
  EXPECT_EQ(out.data[7], 3);
  EXPECT_FALSE(queue.Peek(out));
  // Reopen brings back the blocking wait: the next Pop on the empty queue takes the full second
  // again.
  queue.Reopen();
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.Pop(out));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
}

// Peek copies the front without taking it, and Remove then takes that same front. So packet 1 is
// seen twice and only packet 2 is left, until Clear empties the queue.
TEST(SynchronizedDequeueTest, PeekThenRemoveTakeTheSamePacket) {
  SynchronizedDequeue queue;
  queue.Push(Numbered(1));
  queue.Push(Numbered(2));
  TPacket peeked;
  TPacket removed;
  ASSERT_TRUE(queue.Peek(peeked));
  ASSERT_TRUE(queue.Remove(removed));
  EXPECT_EQ(peeked.data[7], 1);
  EXPECT_EQ(removed.data[7], 1);
  EXPECT_EQ(queue.Size(), 1U);
  queue.Clear();
  EXPECT_EQ(queue.Size(), 0U);
}

}  // namespace
