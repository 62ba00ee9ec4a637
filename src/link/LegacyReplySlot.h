// Reply slot of the legacy link: holds one answer from the reader thread for the command waiting on
// it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace tovik::lt {

// One answer at a time: the reader thread fills the slot, a command takes the value. A value that
// nobody has taken yet stays, and later answers are dropped, so an unrequested or late answer is
// what the next command on the slot receives (unless it renews the slot first).
//
// Thread: Fulfil on the reader thread, Take and Renew on the command's thread, Cancel from any;
// all serialise on the slot's lock, so an answer never meets a slot half replaced.
template <typename T>
class LegacyReplySlot {
 public:
  // Stores the value; false (value dropped) when an untaken value is already there.
  bool Fulfil(const T& value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (value_.has_value()) return false;
      value_ = value;
    }
    ready_.notify_all();
    return true;
  }

  // Waits up to `timeout` for a value and takes it; the slot is empty (fresh) afterwards in every
  // case. False on time-out or when Cancel woke the wait.
  bool Take(T& value, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t generation = generation_;
    ready_.wait_for(lock, timeout, [&] { return value_.has_value() || generation_ != generation; });
    if (!value_.has_value()) return false;
    value = *value_;
    value_.reset();
    return true;
  }

  // Drops an untaken value, so an older answer cannot be taken for a new request.
  void Renew() {
    std::lock_guard<std::mutex> lock(mutex_);
    value_.reset();
  }

  // Wakes every waiting Take, which then reports a time-out (shut-down of the link).
  void Cancel() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++generation_;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_;
  std::uint64_t generation_ = 0;
};

}  // namespace tovik::lt
