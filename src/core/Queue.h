// Bounded blocking first-in-first-out queue; the legacy link passes its received bytes through one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace tovik::common {

// Bounded FIFO with one lock and a condition per direction. For each direction the owner chooses
// at construction between failing at once and waiting with a time-out (microseconds; below 1 waits
// without limit). Empty, Size and At take the lock too, so the queue may be shared between threads.
//
// Thread: Push, Pop and Clear may run on different threads at once. The queue must outlive every
// call on it; its destructor wakes no waiter.
template <typename T>
class Queue {
 public:
  Queue(std::int32_t capacity, bool push_blocking, bool pop_blocking, std::int32_t push_timeout_us,
        std::int32_t pop_timeout_us)
      : capacity_(capacity),
        push_blocking_(push_blocking),
        pop_blocking_(pop_blocking),
        push_timeout_us_(push_timeout_us),
        pop_timeout_us_(pop_timeout_us) {}

  virtual ~Queue() {
    std::lock_guard<std::mutex> lock(mutex_);
    elements_.clear();
  }

  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends the element. False when the queue stays full: at once when push-blocking is off, else
  // after the push time-out (measured against one deadline, so spurious wake-ups cannot stretch
  // it).
  virtual bool Push(const T& element) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!WaitUntil(lock, not_full_, push_blocking_, push_timeout_us_,
                     [this] { return static_cast<std::int64_t>(elements_.size()) < capacity_; })) {
        return false;
      }
      elements_.push_back(element);
    }
    not_empty_.notify_one();
    return true;
  }

  // Takes the oldest element into `element`. False (element unchanged) when the queue stays empty.
  virtual bool Pop(T& element) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!WaitUntil(lock, not_empty_, pop_blocking_, pop_timeout_us_,
                     [this] { return !elements_.empty(); })) {
        return false;
      }
      element = elements_.front();
      elements_.pop_front();
    }
    not_full_.notify_one();
    return true;
  }

  // Removes every element and gives the storage back. Wakes a producer waiting on a full queue, so
  // it can store its element at once instead of waiting out its time-out.
  virtual void Clear() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::deque<T>().swap(elements_);
    }
    not_full_.notify_all();
  }

  virtual bool Empty() {
    std::lock_guard<std::mutex> lock(mutex_);
    return elements_.empty();
  }

  virtual std::uint64_t Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return elements_.size();
  }

  // The element at `index`, counted from the oldest (0); not removed. The caller keeps the index
  // below Size().
  virtual T At(std::int32_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return elements_[static_cast<std::size_t>(index)];
  }

 private:
  template <typename Ready>
  static bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                        bool blocking, std::int32_t timeout_us, Ready ready) {
    if (ready()) return true;
    if (!blocking) return false;
    if (timeout_us < 1) {
      condition.wait(lock, ready);
      return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout_us);
    return condition.wait_until(lock, deadline, ready);
  }

  std::deque<T> elements_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::mutex mutex_;
  std::int32_t capacity_;
  bool push_blocking_;
  bool pop_blocking_;
  std::int32_t push_timeout_us_;
  std::int32_t pop_timeout_us_;
};

extern template class Queue<unsigned char>;

}  // namespace tovik::common
