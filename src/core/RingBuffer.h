// Fixed-capacity ring of records between one producing and one or more consuming threads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <utility>

namespace tovik::lt {

// Holds up to N records by value, inside the object, so neither Push nor Pop allocates for plain
// records. A producer never waits for a consumer: when the ring is full, Push overwrites the
// oldest record (a full ring's bound is "drop the oldest"). Consumers take records oldest first
// and may wait for one with a time-out.
//
// Thread: Push, Pop, IsEmpty, HasRecordHint and Clear may be called from any thread at any time;
// the owner must not destroy the ring while a thread is inside one of them.
template <typename T, std::int32_t N>
class RingBuffer {
  static_assert(N > 0, "a ring needs at least one slot");

 public:
  RingBuffer() = default;
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  static constexpr std::int32_t Capacity() { return N; }

  // Copies the record into the ring, dropping the oldest one when the ring is full, and wakes one
  // waiting consumer.
  void Push(const T& record) { Push(T(record)); }

  // As above, moving the record in (a frame's pixels are handed over, not copied).
  void Push(T&& record) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slots_[static_cast<std::size_t>(write_index_)] = std::move(record);
      AdvanceWriteLocked();
    }
    not_empty_.notify_one();
  }

  // As above, but a record dropped to make room (the oldest, when the ring was full) is moved into
  // `dropped` instead of being destroyed, so that its memory can be used again. True when a record
  // was dropped; `dropped` is untouched otherwise.
  bool Push(T&& record, T& dropped) {
    bool full = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      T& slot = slots_[static_cast<std::size_t>(write_index_)];
      full = full_;
      if (full) dropped = std::move(slot);
      slot = std::move(record);
      AdvanceWriteLocked();
    }
    not_empty_.notify_one();
    return full;
  }

  // Moves the oldest record into `out` and removes it. timeout_ms negative: waits until a record
  // comes; 0: does not wait; positive: waits up to that many milliseconds. True when a record was
  // taken; false at the time-out, `out` then untouched. A wake-up that finds the ring empty again
  // (another consumer was faster) starts a new wait of the full time-out.
  bool Pop(T& out, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (IsEmptyLocked()) {
      if (timeout_ms < 0) {
        not_empty_.wait(lock);
        continue;
      }
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      if (not_empty_.wait_until(lock, deadline) == std::cv_status::timeout && IsEmptyLocked()) {
        return false;
      }
    }
    TakeLocked(out);
    return true;
  }

  // As above (a positive time-out), but gives up at once, `out` untouched, when `go_on` reads
  // false before a record is taken. A thread that clears `go_on` then calls WakeAll, so a consumer
  // stopped between records never waits out its time-out; a consumer no longer needs to wake
  // every few milliseconds just to look at its stop flag.
  bool Pop(T& out, int timeout_ms, const std::atomic<bool>& go_on) {
    return PopUntil(out, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms),
                    go_on);
  }

  // As above, waiting up to `deadline` (a consumer that plans its wake-up, not just its patience).
  bool PopUntil(T& out, std::chrono::steady_clock::time_point deadline,
                const std::atomic<bool>& go_on) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The flag is read under the lock and the wait releases it atomically, so WakeAll, which takes
    // the lock, cannot slip in between and be missed.
    while (go_on.load() && IsEmptyLocked()) {
      if (not_empty_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    if (!go_on.load() || IsEmptyLocked()) return false;
    TakeLocked(out);
    return true;
  }

  // Wakes every waiting consumer, record or not (see the Pop above).
  void WakeAll() {
    { const std::lock_guard<std::mutex> lock(mutex_); }
    not_empty_.notify_all();
  }

  // True when no record waits.
  bool IsEmpty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return IsEmptyLocked();
  }

  // True when a record waits, read without the lock: a consumer may spin on it for a moment
  // before it blocks, then take the record with Pop. Only a hint: another consumer may take the
  // record first.
  bool HasRecordHint() const { return count_.load(std::memory_order_acquire) > 0; }

  // Drops every record not yet taken (records that own memory release it); wakes nobody.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    if constexpr (!std::is_trivially_copyable_v<T>) {
      for (auto& slot : slots_) slot = T{};
    }
    write_index_ = read_index_;
    full_ = false;
    PublishCountLocked();
  }

 private:
  static std::int32_t Next(std::int32_t index) { return (index + 1) % N; }
  bool IsEmptyLocked() const { return !full_ && read_index_ == write_index_; }
  // After a record was written at write_index_: the slot held the oldest record when the ring was
  // full, which is gone, so reading starts one later.
  void AdvanceWriteLocked() {
    if (full_) read_index_ = Next(read_index_);
    write_index_ = Next(write_index_);
    full_ = (write_index_ == read_index_);
    PublishCountLocked();
  }
  // Moves the oldest record out; the ring is not empty.
  void TakeLocked(T& out) {
    out = std::move(slots_[static_cast<std::size_t>(read_index_)]);
    read_index_ = Next(read_index_);
    full_ = false;
    PublishCountLocked();
  }
  void PublishCountLocked() {
    count_.store(full_ ? N : (write_index_ - read_index_ + N) % N, std::memory_order_release);
  }

  mutable std::mutex mutex_;
  std::array<T, static_cast<std::size_t>(N)> slots_{};
  std::int32_t write_index_ = 0;
  std::int32_t read_index_ = 0;
  bool full_ = false;
  // The records waiting, written under the lock and read without it (HasRecordHint).
  std::atomic<std::int32_t> count_{0};
  std::condition_variable not_empty_;
};

}  // namespace tovik::lt
