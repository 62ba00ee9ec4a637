// Publisher template: hands each record to every subscribed observer, synchronously or through a
// gated asynchronous call per observer.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "BeamhostExport.h"
#include "Observer.h"
#include "core/AsymmetricFence.h"
#include "core/LogMacros.h"

namespace tovik::common {

// A delivery of a publisher to one observer, running on this thread; deliveries nest when an
// Update notifies another publisher synchronously.
struct PublisherDelivery {
  const void* publisher;
  const void* observer;
  const PublisherDelivery* outer;
};

// The innermost delivery running on the calling thread (null when none); one per thread for
// every publisher of the process.
// Thread: any; each thread sees its own.
BEAMHOST_API const PublisherDelivery*& InnermostPublisherDelivery();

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
// Unsubscribe are rare. A thread that publishes a stream may claim the publisher for the stream's
// duration (PublishingThread); its Notify then only marks itself busy (plain stores, no
// read-modify-write), and every other holder of the gate also closes that thread's path, makes
// every thread pass a fence and waits until its running Notify has returned (microseconds, on the
// rare side). The exclusion is the same as the lock's: one Notify at a time, and no Subscribe or
// Unsubscribe while a Notify runs. Should the system refuse that fence (see HeavyFence), the
// publisher falls back for good to a full fence on both sides, as on a system without it; the
// gate holder that met the refusal cannot tell whether a Notify of the claiming thread, begun
// with the light fence, is running unseen, so it waits until that thread shows that it has left
// the light fence: at its next Notify, its next Idle or the end of its claim (once per publisher;
// a claiming thread that may go long without a Notify calls Idle where it waits). The refusal is
// logged once per process (through FenceLog). The owner ensures none of them runs while the
// publisher is destroyed.
//
// An Update may subscribe and remove observers of its own publisher, itself included: what would
// wait for the delivery it runs in (the gate its Notify holds, its own asynchronous call) is not
// waited for but settled after it (see Subscribe and Unsubscribe).
template <typename T>
class BEAMHOST_API Publisher {
 public:
  // timeout_ms: how long Notify waits for an observer's previous asynchronous delivery;
  // negative selects synchronous delivery.
  explicit Publisher(std::int32_t timeout_ms)
      : timeout_ms_(timeout_ms), light_fence_(AsymmetricFenceAvailable()) {}

  // Waits for every asynchronous delivery still running, without the lock: dropping the last
  // handle of a running delivery joins it, and that delivery may be waiting for the lock.
  virtual ~Publisher() {
    std::unordered_map<Observer<T>*, DeliveryState> entries;
    std::lock_guard<std::mutex> lock(mutex_);
    entries.swap(observers_);
  }

  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

 protected:
  // Where a refused fence is reported; none by default. An owner with a log returns it.
  // Thread: called inside Subscribe, Unsubscribe or a Notify; must not call into this publisher.
  virtual LoggerHandle FenceLog() const { return nullptr; }

  // True while an asynchronous delivery to the observer has not returned. An owner that makes an
  // observer per subscription and removes it from inside its own delivery frees it only after
  // that, so that no new observer is made at its address meanwhile (see Unsubscribe).
  // Thread: any; takes the lock for a moment.
  bool DeliveryRunning(Observer<T>* observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = observers_.find(observer);
    return it != observers_.end() && it->second.delivery.valid() &&
           !IsFinished(it->second.delivery, std::chrono::milliseconds(0));
  }

 public:
  // Adds the observer. An observer already subscribed keeps its state (its pending delivery and
  // busy mark stay); a null pointer is ignored. From inside a synchronous delivery of this
  // publisher an observer not subscribed, or removed in the running Notify (the one delivering),
  // gets the records after that Notify.
  // Thread: any; waits while a Notify of this publisher runs on another thread.
  virtual void Subscribe(Observer<T>* observer) {
    if (observer == nullptr) return;
    if (ChangeInsideOwnNotify(observer, true)) return;
    MarkOwnerWaiting();
    std::lock_guard<std::mutex> lock(mutex_);
    const Gate gate(*this);
    DeliveryState& state = observers_[observer];
    state.leaving = false;
    state.left_inside = false;
  }

  // Removes the observer. When a delivery to it is running, waits until that Update has returned
  // (in synchronous delivery: until the running Notify has returned), so the caller may destroy
  // the observer as soon as this returns. An observer that
  // is not subscribed is ignored. The wait holds no lock of the publisher, so the running Update
  // may subscribe or remove other observers meanwhile.
  // From inside a delivery that this would wait for (the observer's own asynchronous delivery, or
  // any Update of a synchronous Notify of this publisher) it does not wait: the observer gets no
  // further record, and may be destroyed once the Update it is called from has returned; its entry
  // goes when that delivery has ended. Until then a Subscribe of the same address takes the entry
  // back with its running delivery: a new object made there would miss the records meanwhile.
  // Thread: any.
  virtual void Unsubscribe(Observer<T>* observer) {
    if (ChangeInsideOwnNotify(observer, false)) return;
    // Declared before the lock, so that the handle is dropped only after the lock is released.
    std::shared_future<void> running;
    std::uint64_t waited = 0;
    {
      MarkOwnerWaiting();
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
      if (DeliveringHere(observer)) {
        // Called from inside its own delivery: waiting would wait for this thread, and dropping
        // the entry's handle would join it. Notify drops the entry once the delivery has ended.
        it->second.left_inside = true;
        return;
      }
      running = it->second.delivery;
      waited = it->second.delivery_id;
    }
    // No deadline on purpose: returning earlier would let the caller destroy an observer that is
    // still in use.
    if (running.valid()) running.wait();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = observers_.find(observer);
    // A Subscribe that came during the wait has taken the entry back; the later call wins. The
    // entry goes only while it still holds the delivery waited for, which has ended: a newer one
    // belongs to that later Subscribe (its own removal from inside, or another Unsubscribe, settles
    // it), and erasing it here would join it under the lock it may be waiting for.
    if (it != observers_.end() && it->second.leaving && it->second.delivery_id == waited) {
      observers_.erase(it);
    }
  }

  // Claims a publisher of synchronous delivery for the thread that constructs it, until it is
  // destroyed on that thread: that thread's Notify takes the fast path. At most one thread holds a
  // publisher at a time; a second claim, or a claim on asynchronous delivery, has no effect.
  // Thread: the publishing thread, which must not hold the claim while it is inside an Update of
  // this publisher.
  class PublishingThread {
   public:
    explicit PublishingThread(Publisher& publisher) : publisher_(publisher) {
      if (publisher.timeout_ms_ >= 0) return;
      std::lock_guard<std::mutex> lock(publisher.mutex_);
      const Gate gate(publisher);
      if (publisher.owner_.load(std::memory_order_relaxed) != std::thread::id()) return;
      publisher.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
      claimed_ = true;
    }
    ~PublishingThread() {
      if (!claimed_) return;
      publisher_.MarkOwnerWaiting();
      std::lock_guard<std::mutex> lock(publisher_.mutex_);
      const Gate gate(publisher_);
      publisher_.owner_.store(std::thread::id(), std::memory_order_relaxed);
    }
    PublishingThread(const PublishingThread&) = delete;
    PublishingThread& operator=(const PublishingThread&) = delete;

    // Tells a gate holder that met a refused fence that this thread is not inside a Notify (see
    // the class comment). Costs one relaxed load otherwise. Thread: the claiming thread, outside
    // a Notify of this publisher.
    void Idle() const {
      if (claimed_) publisher_.LeaveLightFenceIfRefused();
    }

   private:
    Publisher& publisher_;
    bool claimed_ = false;
  };

  // Hands the record to every subscribed observer, in no promised order. Never queues a record.
  // Thread: any; synchronous delivery runs each Update on this thread, excluded as described above.
  virtual void Notify(const T& record) {
    if (timeout_ms_ < 0) {
      // Only the claiming thread ever finds itself the owner: it set the owner itself, and the
      // owner changes only on that thread.
      if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id() &&
          NotifyOnPublishingThread(record)) {
        return;
      }
      const Gate gate(*this);
      DeliverToAll(record);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    DropEntriesLeftInside();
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
    std::uint64_t delivery_id = 0;  // which delivery `delivery` holds (0: none); see Unsubscribe
    bool busy = false;              // missed a record because the last delivery was still running
    bool leaving = false;           // an Unsubscribe waits for its running delivery; no new ones
    // Removed from inside a delivery that was not waited for (see Unsubscribe): in asynchronous
    // delivery, the entry goes once its delivery has ended; in synchronous delivery, leaving alone
    // says that, and the entry goes as the running Notify ends.
    bool left_inside = false;
  };

  static bool IsFinished(const std::shared_future<void>& delivery, std::chrono::milliseconds wait) {
    return delivery.wait_for(wait) == std::future_status::ready;
  }

  // An observer's exception must not end the publishing thread or reach the publisher's caller.
  // The delivery is marked on this thread while the Update runs (see DeliveringHere).
  void DeliverNow(Observer<T>* observer, const T& record) const noexcept {
    const PublisherDelivery delivery{this, observer, InnermostPublisherDelivery()};
    InnermostPublisherDelivery() = &delivery;
    try {
      observer->Update(record);
    } catch (...) {
    }
    InnermostPublisherDelivery() = delivery.outer;
  }

  // Entries removed from inside their own asynchronous delivery go once it has ended: a delivery
  // that has ended runs no code of its thread any more, so the join of its handle is immediate.
  // Caller holds mutex_.
  void DropEntriesLeftInside() {
    for (auto it = observers_.begin(); it != observers_.end();) {
      const DeliveryState& state = it->second;
      const bool ended = state.left_inside && state.leaving &&
                         IsFinished(state.delivery, std::chrono::milliseconds(0));
      it = ended ? observers_.erase(it) : std::next(it);
    }
  }

  // True when this thread is inside an Update of this publisher: to `observer`, or to any when
  // `observer` is null.
  bool DeliveringHere(const Observer<T>* observer) const {
    for (const PublisherDelivery* d = InnermostPublisherDelivery(); d != nullptr; d = d->outer) {
      if (d->publisher == this && (observer == nullptr || d->observer == observer)) return true;
    }
    return false;
  }

  // A synchronous Notify's deliveries, with the gate held or on the claiming thread's open path:
  // no other thread changes the table meanwhile. An Update's Subscribe and Unsubscribe of this
  // publisher change only the entries' marks (see ChangeInsideOwnNotify); the table is settled
  // after the last Update.
  void DeliverToAll(const T& record) {
    for (auto& entry : observers_) {
      if (!entry.second.leaving) DeliverNow(entry.first, record);
    }
    if (!changed_inside_) return;
    changed_inside_ = false;
    for (auto it = observers_.begin(); it != observers_.end();) {
      it = it->second.leaving ? observers_.erase(it) : std::next(it);
    }
    for (Observer<T>* observer : joining_) observers_[observer];
    joining_.clear();
  }

  // Subscribe (`subscribing`) or Unsubscribe called from inside a synchronous delivery of this
  // publisher on this thread, whose Notify holds the gate they would wait for: the change is
  // marked and settled as that Notify ends, and true is returned. False anywhere else.
  bool ChangeInsideOwnNotify(Observer<T>* observer, bool subscribing) {
    if (timeout_ms_ >= 0 || !DeliveringHere(nullptr)) return false;
    changed_inside_ = true;
    const auto joining = std::find(joining_.begin(), joining_.end(), observer);
    const auto it = observers_.find(observer);
    if (subscribing) {
      // An entry removed in this Notify stays removed and the observer joins afresh: it may be a
      // new object at the old one's address, and its turn in this Notify may still be to come.
      const bool subscribed = it != observers_.end() && !it->second.leaving;
      if (!subscribed && joining == joining_.end()) joining_.push_back(observer);
    } else {
      if (it != observers_.end()) it->second.leaving = true;
      if (joining != joining_.end()) joining_.erase(joining);
    }
    return true;
  }

  void StartDelivery(Observer<T>* observer, DeliveryState& state, const T& record) {
    try {
      // The launch policy is explicit: a deferred call would run only when someone waits for it,
      // which would turn the gate into a synchronous delivery.
      state.delivery =
          std::async(std::launch::async, [this, observer, copy = T(record)]() noexcept {
            DeliverNow(observer, copy);
          }).share();
      state.delivery_id = ++last_delivery_id_;
    } catch (...) {
      // No thread or no memory for the copy: this observer misses the record. The previous
      // delivery has finished, so dropping its handle waits for nothing.
      state.delivery = std::shared_future<void>();
      state.delivery_id = 0;
    }
  }

  // The claiming thread's Notify: marks the publisher busy, and delivers only while the path is
  // open; returns false (nothing delivered) otherwise. The mark is stored before the path is read,
  // and a gate holder makes every thread pass a fence after closing it, so that either this call
  // sees the path closed or the gate holder sees the mark and waits.
  bool NotifyOnPublishingThread(const T& record) {
    const bool light = light_fence_.load(std::memory_order_relaxed);
    busy_.store(true, std::memory_order_relaxed);
    LightFence(light);
    // Seen after a refused fence: every earlier Notify of this thread has returned, and this one
    // and the later ones order their mark with a full fence. Said before the path is read, as the
    // gate holder that waits for it holds the gate this call may go on to wait for.
    if (!light) LeaveLightFenceIfRefused();
    if (closed_.load(std::memory_order_acquire)) {
      busy_.store(false, std::memory_order_release);
      return false;
    }
    DeliverToAll(record);
    busy_.store(false, std::memory_order_release);
    return true;
  }

  // On the claiming thread, before it waits for the lock or the gate: says that it is in no Notify
  // to a gate holder that met a refused fence and may hold them (see FenceRefused). The gate, once
  // taken, takes the mark back.
  void MarkOwnerWaiting() {
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
      owner_waiting_.store(true, std::memory_order_release);
    }
  }

  // Called on the claiming thread outside its Notify: once it has seen the light fence given up,
  // says so to a gate holder that waits for it (see FenceRefused).
  void LeaveLightFenceIfRefused() {
    if (!light_fence_.load(std::memory_order_relaxed) &&
        !light_fence_left_.load(std::memory_order_relaxed)) {
      light_fence_left_.store(true, std::memory_order_release);
    }
  }

  // The fence did not reach the claiming thread, whose Notify may have used the light fence and
  // looked past the closed path with its busy mark not yet seen here. From now on that thread
  // uses the full fence (as a gate holder does); the gate holder waits until the thread has seen
  // that, which it says only outside a Notify begun with the light fence, or until the thread waits
  // for the lock or the gate (its next Notify then follows this holder's release of them, and sees
  // the full fence chosen). Its busy mark is read after that, so that the fences on both sides
  // order it against the closed path. The gate holder on the claiming thread itself is in no
  // Notify of it.
  void FenceRefused() {
    light_fence_.store(false, std::memory_order_relaxed);
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
      light_fence_left_.store(true, std::memory_order_relaxed);
    }
    // No deadline on purpose, as in Unsubscribe: going on earlier could let the caller change the
    // observers under a running delivery.
    Gate::Wait([this] {
      return !light_fence_left_.load(std::memory_order_acquire) &&
             !owner_waiting_.load(std::memory_order_acquire);
    });
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (const LoggerHandle log = FenceLog()) {
      if (TakeFenceRefusalReport()) {
        BEAMHOST_LOG_WARN(log,
                          "The system refused the process-wide memory fence; publishers use full "
                          "fences from now on");
      }
    }
  }

  // The gate of synchronous delivery, held by Notify for its deliveries and by Subscribe and
  // Unsubscribe (inside the lock) for their change of the table; a no-op in asynchronous delivery,
  // where the lock alone guards the table. While a thread has claimed the publisher, the holder
  // also closes that thread's path and waits for its running Notify; the claim changes only with
  // the gate held, so it is stable here. A waiter yields and then sleeps in short steps, so that
  // waiting for a long Update costs little.
  class Gate {
   public:
    explicit Gate(Publisher& publisher)
        : publisher_(publisher.timeout_ms_ < 0 ? &publisher : nullptr) {
      if (publisher_ == nullptr) return;
      publisher_->MarkOwnerWaiting();
      Wait([this] { return publisher_->delivering_.exchange(true, std::memory_order_acquire); });
      const std::thread::id owner = publisher_->owner_.load(std::memory_order_relaxed);
      // The claiming thread takes its mark back before it releases the gate, so that no later
      // holder finds it stale.
      if (owner == std::this_thread::get_id()) {
        publisher_->owner_waiting_.store(false, std::memory_order_relaxed);
      }
      if (owner == std::thread::id()) return;
      closing_ = true;
      publisher_->closed_.store(true, std::memory_order_relaxed);
      if (!HeavyFence(publisher_->light_fence_.load(std::memory_order_relaxed))) {
        publisher_->FenceRefused();
      }
      Wait([this] { return publisher_->busy_.load(std::memory_order_acquire); });
    }
    ~Gate() {
      if (publisher_ == nullptr) return;
      if (closing_) publisher_->closed_.store(false, std::memory_order_release);
      publisher_->delivering_.store(false, std::memory_order_release);
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    template <typename Busy>
    static void Wait(Busy busy) {
      for (unsigned round = 0; busy(); ++round) {
        if (round < 64) {
          std::this_thread::yield();
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      }
    }

   private:
    Publisher* publisher_;
    bool closing_ = false;
  };

  std::mutex mutex_;
  std::atomic<bool> delivering_{false};
  // The thread that claimed the publisher (none by default), its Notify running, its path closed.
  std::atomic<std::thread::id> owner_{};
  std::atomic<bool> busy_{false};
  std::atomic<bool> closed_{false};
  std::unordered_map<Observer<T>*, DeliveryState> observers_;
  std::uint64_t last_delivery_id_ = 0;  // asynchronous deliveries started; guarded by mutex_
  // Observers subscribed from inside a synchronous Notify, and whether an Update of that Notify
  // changed the table; both only touched by the delivering thread (see DeliverToAll).
  std::vector<Observer<T>*> joining_;
  bool changed_inside_ = false;
  std::int32_t timeout_ms_;
  // The result of AsymmetricFenceAvailable, turned false by a refused fence; changes only with the
  // gate held, read by the claiming thread's Notify.
  std::atomic<bool> light_fence_;
  // Set by the claiming thread once it has seen light_fence_ turned false, and while it waits for
  // the lock or the gate (see FenceRefused).
  std::atomic<bool> light_fence_left_{false};
  std::atomic<bool> owner_waiting_{false};
};

}  // namespace tovik::common
