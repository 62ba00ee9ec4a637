// The legacy camera's blocking packet queue.
#include "camera/legacy/SynchronizedDequeue.h"

#include <boost/chrono.hpp>

// A full queue makes room before the push: kDropAll counts and discards all 11 queued packets, so
// the new one ends up alone; kDropOldest discards only the head, leaving 11 after the push.
bool SynchronizedDequeue::Push(const TPacket& packet) {
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (packets_.size() >= kCapacity) {
      if (overflow_ == Overflow::kDropAll) {
        dropped_ += packets_.size();
        packets_.clear();
      } else {
        ++dropped_;
        packets_.pop_front();
      }
    }
    packets_.push_back(packet);
  }
  // Notified after the lock is released, so the woken consumer does not wake only to block on the
  // mutex.
  not_empty_.notify_one();
  return true;
}

bool SynchronizedDequeue::Take(TPacket& out, bool remove) {
  boost::unique_lock<boost::mutex> lock(mutex_);
  // closed_ is looked at only while the queue is empty, so Close never holds back queued packets;
  // each pass through the loop starts a fresh kWaitMs wait.
  while (packets_.empty()) {
    if (closed_) return false;
    const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::milliseconds(kWaitMs);
    // A packet pushed right at the deadline is still taken.
    if (not_empty_.wait_until(lock, deadline) == boost::cv_status::timeout && packets_.empty()) {
      return false;
    }
  }
  out = packets_.front();
  if (remove) packets_.pop_front();
  return true;
}

bool SynchronizedDequeue::Pop(TPacket& out) { return Take(out, true); }

bool SynchronizedDequeue::Peek(TPacket& out) { return Take(out, false); }

bool SynchronizedDequeue::Remove(TPacket& out) { return Take(out, true); }

bool SynchronizedDequeue::Clear() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  packets_.clear();
  return true;
}

void SynchronizedDequeue::Close() {
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    closed_ = true;
  }
  not_empty_.notify_all();
}

void SynchronizedDequeue::Reopen() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  closed_ = false;
}

std::size_t SynchronizedDequeue::Size() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return packets_.size();
}

std::uint64_t SynchronizedDequeue::Dropped() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return dropped_;
}
