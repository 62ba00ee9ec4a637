// The legacy camera's command packet and the blocking queue that carries packets between threads.
#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>

// One command of the legacy camera: the 7-byte name (six characters and a zero byte) followed by
// up to 505 data bytes. Bytes beyond `length` are zero.
struct TPacket {
  static constexpr std::int32_t kCapacity = 512;
  static constexpr std::int32_t kNameLength = 7;

  std::int32_t length = 0;
  unsigned char data[kCapacity] = {};
};

// A blocking queue of packets held by value, one producer and one consumer thread.
//
// Bound: a queue never holds more than kCapacity (11) packets. What a push onto a full queue gives
// up depends on the queue's Overflow: every queued packet (the camera's incoming commands, where
// only the newest matter), or only the oldest one (the commands for the camera, which are kept
// while the writer has no connection yet). Dropped packets are counted.
//
// Thread: every operation may be called from any thread; each takes the queue's lock.
class ISynchronizedQueue {
 public:
  virtual ~ISynchronizedQueue() = default;

  // Appends a copy (making room first when the queue is full, see the bound above) and wakes one
  // waiting consumer. Always true.
  virtual bool Push(const TPacket& packet) = 0;
  // Takes the oldest packet. Waits up to kWaitMs (1 s) for one when the queue is empty (a wake-up
  // that finds it still empty starts a new wait). False, `out` untouched, when the wait timed out
  // or the queue was closed.
  virtual bool Pop(TPacket& out) = 0;
  // As Pop, but the packet stays at the head.
  virtual bool Peek(TPacket& out) = 0;
  // The same as Pop (drops the head after a Peek).
  virtual bool Remove(TPacket& out) = 0;
  // Drops every queued packet. Always true.
  virtual bool Clear() = 0;
  // For a stop: wakes every waiting consumer, and until Reopen a Pop, Peek or Remove that finds
  // the queue empty returns false at once rather than waiting. Queued packets are still handed out.
  virtual void Close() = 0;
  // Undoes Close: takes wait again.
  virtual void Reopen() = 0;
};

// The queue on a double-ended queue, a mutex and a condition variable (waits on the steady clock).
class SynchronizedDequeue : public ISynchronizedQueue {
 public:
  // Most packets a queue holds.
  static constexpr std::size_t kCapacity = 11;
  // Longest wait of a take on an empty queue (Close ends it at once).
  static constexpr int kWaitMs = 1000;

  // What a push onto a full queue drops.
  enum class Overflow {
    kDropAll,     // every queued packet
    kDropOldest,  // the oldest packet only
  };

  explicit SynchronizedDequeue(Overflow overflow = Overflow::kDropAll) : overflow_(overflow) {}

  bool Push(const TPacket& packet) override;
  bool Pop(TPacket& out) override;
  bool Peek(TPacket& out) override;
  bool Remove(TPacket& out) override;
  bool Clear() override;
  void Close() override;
  void Reopen() override;

  // Number of queued packets (for tests and diagnostics).
  std::size_t Size();
  // Packets dropped by pushes onto a full queue so far.
  std::uint64_t Dropped();

 private:
  bool Take(TPacket& out, bool remove);

  const Overflow overflow_;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
  boost::mutex mutex_;
  boost::condition_variable not_empty_;
  std::deque<TPacket> packets_;
};
