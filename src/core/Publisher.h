// Publisher template: hands each record to every subscribed observer, synchronously or through a
// gated asynchronous call per observer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "BeamhostExport.h"
#include "Observer.h"

namespace tovik::common {

// Keeps plain pointers to its observers and owns none of them. With a negative delivery time-out
// every Update runs on the calling thread inside Notify. With a time-out of zero or more, each
// observer gets its records through an asynchronous call of its own; at most one delivery per
// observer is in flight, and an observer that is still busy misses records (nothing is queued):
// the first record after it falls behind costs Notify one wait of the time-out, later ones none
// until it has caught up.
//
// Thread: Subscribe, Unsubscribe and Notify may be called from any thread; they serialise on one
// lock. In synchronous delivery Notify takes a light gate in place of that lock (one atomic
// exchange, no call into the system): it runs once per real-time sample, while Subscribe and
// Unsubscribe are rare. The gate excludes the same calls as the lock: one Notify at a time, and no
// Subscribe or Unsubscribe while a Notify runs. The owner ensures none of them runs while the
// publisher is destroyed.
template <typename T>
class BEAMHOST_API Publisher {
 public:
  // timeout_ms: how long Notify waits for an observer's previous asynchronous delivery;
  // negative selects synchronous delivery.
  explicit Publisher(std::int32_t timeout_ms) : timeout_ms_(timeout_ms) {}

  // Waits for every asynchronous delivery still running.
  virtual ~Publisher() {
    std::lock_guard<std::mutex> lock(mutex_);
    observers_.clear();
  }

  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Adds the observer. An observer already subscribed keeps its state (its pending delivery and
  // busy mark stay); a null pointer is ignored.
  // Thread: any; waits while a Notify of this publisher runs.
  virtual void Subscribe(Observer<T>* observer) {
    if (observer == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const Gate gate(*this);
    observers_[observer].leaving = false;
  }

  // Removes the observer. When a delivery to it is running, waits until that Update has returned
  // (in synchronous delivery: until the running Notify has returned), so the caller may destroy
  // the observer as soon as this returns. An observer that
  // is not subscribed is ignored. The wait holds no lock of the publisher, so the running Update
  // may subscribe or remove other observers meanwhile.
  // Thread: any but a delivery to this observer (that would wait for itself).
  virtual void Unsubscribe(Observer<T>* observer) {
    std::shared_future<void> running;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (timeout_ms_ < 0) {
        // Taking the gate waits for a synchronous delivery that is running.
        const Gate gate(*this);
        observers_.erase(observer);
        return;
      }
      auto it = observers_.find(observer);
      if (it == observers_.end()) return;
      // Marked as leaving, the entry gets no further delivery, and a Subscribe of the same
      // observer meanwhile cannot start a second delivery beside the running one.
      it->second.leaving = true;
      running = it->second.delivery;
    }
    // No deadline on purpose: returning earlier would let the caller destroy an observer that is
    // still in use.
    if (running.valid()) running.wait();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = observers_.find(observer);
    // A Subscribe that came during the wait has taken the entry back; the later call wins.
    if (it != observers_.end() && it->second.leaving) observers_.erase(it);
  }

  // Hands the record to every subscribed observer, in no promised order. Never queues a record.
  // Thread: any; synchronous delivery runs each Update on this thread with the gate held.
  virtual void Notify(const T& record) {
    if (timeout_ms_ < 0) {
      const Gate gate(*this);
      for (auto& entry : observers_) DeliverNow(entry.first, record);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (observers_.empty()) return;
    for (auto& [observer, state] : observers_) {
      if (state.leaving) continue;
      if (!state.delivery.valid()) {
        StartDelivery(observer, state, record);
      } else if (state.busy) {
        // A busy observer costs no wait: only a delivery that has already ended lets it back in.
        if (IsFinished(state.delivery, std::chrono::milliseconds(0))) {
          state.busy = false;
          StartDelivery(observer, state, record);
        }
      } else if (IsFinished(state.delivery, std::chrono::milliseconds(timeout_ms_))) {
        StartDelivery(observer, state, record);
      } else {
        state.busy = true;
      }
    }
  }

 private:
  struct DeliveryState {
    // Last asynchronous delivery; empty until the first. Shared, so that Unsubscribe can wait
    // for it without the lock while Notify may replace it.
    std::shared_future<void> delivery;
    bool busy = false;     // missed a record because the last delivery was still running
    bool leaving = false;  // an Unsubscribe waits for its running delivery; no new ones
  };

  static bool IsFinished(const std::shared_future<void>& delivery, std::chrono::milliseconds wait) {
    return delivery.wait_for(wait) == std::future_status::ready;
  }

  // An observer's exception must not end the publishing thread or reach the publisher's caller.
  static void DeliverNow(Observer<T>* observer, const T& record) noexcept {
    try {
      observer->Update(record);
    } catch (...) {
    }
  }

  static void StartDelivery(Observer<T>* observer, DeliveryState& state, const T& record) {
    try {
      // The launch policy is explicit: a deferred call would run only when someone waits for it,
      // which would turn the gate into a synchronous delivery.
      state.delivery = std::async(std::launch::async, [observer, copy = T(record)]() noexcept {
                         DeliverNow(observer, copy);
                       }).share();
    } catch (...) {
      // No thread or no memory for the copy: this observer misses the record. The previous
      // delivery has finished, so dropping its handle waits for nothing.
      state.delivery = std::shared_future<void>();
    }
  }

  // The gate of synchronous delivery, held by Notify for its deliveries and by Subscribe and
  // Unsubscribe (inside the lock) for their change of the table; a no-op in asynchronous delivery,
  // where the lock alone guards the table. A waiter yields and then sleeps in short steps, so that
  // an Unsubscribe waiting for a long Update costs little.
  class Gate {
   public:
    explicit Gate(Publisher& publisher)
        : closed_(publisher.timeout_ms_ < 0 ? &publisher.delivering_ : nullptr) {
      if (closed_ == nullptr) return;
      for (unsigned round = 0; closed_->exchange(true, std::memory_order_acquire); ++round) {
        if (round < 64) {
          std::this_thread::yield();
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      }
    }
    ~Gate() {
      if (closed_ != nullptr) closed_->store(false, std::memory_order_release);
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

   private:
    std::atomic<bool>* closed_;
  };

  std::mutex mutex_;
  std::atomic<bool> delivering_{false};
  std::unordered_map<Observer<T>*, DeliveryState> observers_;
  std::int32_t timeout_ms_;
};

}  // namespace tovik::common
