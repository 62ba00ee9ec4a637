// Tests of the publisher and observer templates: synchronous delivery, the gate of asynchronous
// delivery, Unsubscribe waiting for a running delivery, and observers that throw.
#include "core/Publisher.h"

#include <gtest/gtest.h>
#include <linux/membarrier.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using tovik::common::Observer;
using tovik::common::Publisher;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kNoHang = std::chrono::seconds(10);

// Records what it receives. While held, each Update blocks until Release, which stands in for a
// slow observer without relying on how long a sleep lasts on a loaded machine.
class GatedObserver : public Observer<int> {
 public:
  void Update(const int& record) override {
    std::unique_lock<std::mutex> lock(mutex_);
    received_.push_back(record);
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
    changed_.wait_for(lock, kNoHang, [this] { return !held_; });
    ++finished_;
    changed_.notify_all();
    if (throw_) throw std::runtime_error("observer failure");
  }

  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  void ThrowFromUpdate() {
    std::lock_guard<std::mutex> lock(mutex_);
    throw_ = true;
  }
  bool WaitReceived(std::size_t count, Clock::duration limit = kNoHang) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
  }
  bool WaitFinished(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kNoHang, [&] { return finished_ >= count; });
  }
  std::vector<int> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  int Finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> received_;
  std::vector<std::thread::id> threads_;
  int finished_ = 0;
  bool held_ = false;
  bool throw_ = false;
};

Clock::duration TimeNotify(Publisher<int>& publisher, int record) {
  const auto start = Clock::now();
  publisher.Notify(record);
  return Clock::now() - start;
}

// Once a slow observer has finished, the publisher lets it back in at the next record; the
// delivery thread may need a moment after Update returns before its handle reads as finished, so
// the record is offered again until it arrives. Each offer is given a generous time to arrive: an
// offer repeated while a started delivery is still on its way would meet that delivery running
// (held, or not yet begun), cost a wait and mark the observer busy, which is not what the callers
// go on to measure.
bool NotifyUntilDelivered(Publisher<int>& publisher, GatedObserver& observer, int record) {
  const std::size_t before = observer.Received().size();
  const auto deadline = Clock::now() + kNoHang;
  while (Clock::now() < deadline) {
    publisher.Notify(record);
    if (observer.WaitReceived(before + 1, std::chrono::seconds(2))) return true;
  }
  return false;
}

TEST(PublisherTest, SynchronousDeliveryRunsOnCallerOncePerObserver) {
  Publisher<int> publisher(-1);
  publisher.Notify(0);  // no observers: nothing to do

  GatedObserver first;
  GatedObserver second;
  GatedObserver never_subscribed;
  publisher.Subscribe(&first);
  publisher.Subscribe(&first);  // a second Subscribe must not make a second entry
  publisher.Subscribe(&second);
  publisher.Unsubscribe(&never_subscribed);

  publisher.Notify(7);
  // Every Update has returned before Notify returns, on the calling thread.
  EXPECT_EQ(first.Finished(), 1);
  EXPECT_EQ(second.Finished(), 1);
  EXPECT_EQ(first.Received(), std::vector<int>{7});
  EXPECT_EQ(first.Threads(), std::vector<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(second.Received(), std::vector<int>{7});

  publisher.Unsubscribe(&first);
  publisher.Notify(8);
  EXPECT_EQ(first.Received(), std::vector<int>{7});
  EXPECT_EQ(second.Received(), (std::vector<int>{7, 8}));
  EXPECT_TRUE(never_subscribed.Received().empty());
}

TEST(PublisherTest, AsynchronousDuplicateSubscribeDeliversOnce) {
  Publisher<int> publisher(10);
  GatedObserver observer;
  publisher.Subscribe(&observer);
  publisher.Subscribe(&observer);
  publisher.Notify(1);
  ASSERT_TRUE(observer.WaitFinished(1));
  publisher.Unsubscribe(&observer);
  EXPECT_EQ(observer.Received(), std::vector<int>{1});
  EXPECT_NE(observer.Threads().front(), std::this_thread::get_id());
}

// An observer still busy with the first of three records sent in a row: the second costs one wait
// of the time-out (none at time-out 0) and is dropped, the third is dropped too, and a record after
// the first delivery has ended arrives.
class GateWhileObserverIsBusy : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(GateWhileObserverIsBusy, DropsRecordsUntilThePreviousDeliveryFinished) {
  const std::int32_t timeout_ms = GetParam();
  Publisher<int> publisher(timeout_ms);
  GatedObserver observer;
  publisher.Subscribe(&observer);
  observer.Hold();

  publisher.Notify(1);
  ASSERT_TRUE(observer.WaitReceived(1));
  EXPECT_GE(TimeNotify(publisher, 2), milliseconds(timeout_ms));
  publisher.Notify(3);
  EXPECT_EQ(observer.Received(), std::vector<int>{1});

  observer.Release();
  ASSERT_TRUE(observer.WaitFinished(1));
  ASSERT_TRUE(NotifyUntilDelivered(publisher, observer, 4));
  ASSERT_TRUE(observer.WaitFinished(2));
  EXPECT_EQ(observer.Received(), (std::vector<int>{1, 4}));
  publisher.Unsubscribe(&observer);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, GateWhileObserverIsBusy, ::testing::Values(10, 0),
                         [](const auto& info) {
                           return "timeout_" + std::to_string(info.param) + "ms";
                         });

// The same sequence with a long time-out makes the cost of each record measurable: only the first
// record after the observer fell behind waits; once it is back in, it is no longer marked busy, so
// the next record while it is slow waits again.
TEST(PublisherTest, BusyObserverCostsOneWaitUntilItCatchesUp) {
  // Long enough that a Notify that does not wait stays well below half of it on a loaded machine.
  constexpr milliseconds kTimeout(1000);
  Publisher<int> publisher(static_cast<std::int32_t>(kTimeout.count()));
  GatedObserver observer;
  publisher.Subscribe(&observer);
  observer.Hold();

  publisher.Notify(1);
  ASSERT_TRUE(observer.WaitReceived(1));
  EXPECT_GE(TimeNotify(publisher, 2), kTimeout);
  EXPECT_LT(TimeNotify(publisher, 3), kTimeout / 2);
  EXPECT_LT(TimeNotify(publisher, 4), kTimeout / 2);

  observer.Release();
  ASSERT_TRUE(observer.WaitFinished(1));
  observer.Hold();
  ASSERT_TRUE(NotifyUntilDelivered(publisher, observer, 5));
  EXPECT_GE(TimeNotify(publisher, 6), kTimeout);
  EXPECT_EQ(observer.Received(), (std::vector<int>{1, 5}));

  observer.Release();
  publisher.Unsubscribe(&observer);
}

TEST(PublisherTest, UnsubscribeWaitsForRunningDelivery) {
  Publisher<int> publisher(10);
  GatedObserver observer;
  publisher.Subscribe(&observer);
  observer.Hold();
  publisher.Notify(1);
  ASSERT_TRUE(observer.WaitReceived(1));

  auto unsubscribed = std::async(std::launch::async, [&] {
    publisher.Unsubscribe(&observer);
    return observer.Finished();  // how many Updates had returned when Unsubscribe returned
  });
  EXPECT_EQ(unsubscribed.wait_for(milliseconds(100)), std::future_status::timeout);

  observer.Release();
  ASSERT_EQ(unsubscribed.wait_for(kNoHang), std::future_status::ready);
  EXPECT_EQ(unsubscribed.get(), 1);

  publisher.Notify(2);
  EXPECT_EQ(observer.Received(), std::vector<int>{1});
}

// Synchronous delivery on a publishing thread of its own, as the links do it: Subscribe and
// Unsubscribe from another thread wait until the running Notify has returned, and a removed
// observer gets nothing further.
TEST(PublisherTest, SynchronousUnsubscribeWaitsForTheRunningNotify) {
  Publisher<int> publisher(-1);
  GatedObserver observer;
  GatedObserver late;
  publisher.Subscribe(&observer);
  observer.Hold();
  std::thread publishing([&] { publisher.Notify(1); });
  ASSERT_TRUE(observer.WaitReceived(1));

  auto subscribed = std::async(std::launch::async, [&] { publisher.Subscribe(&late); });
  auto unsubscribed = std::async(std::launch::async, [&] {
    publisher.Unsubscribe(&observer);
    return observer.Finished();
  });
  EXPECT_EQ(unsubscribed.wait_for(milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(subscribed.wait_for(milliseconds(0)), std::future_status::timeout);

  observer.Release();
  ASSERT_EQ(unsubscribed.wait_for(kNoHang), std::future_status::ready);
  EXPECT_EQ(unsubscribed.get(), 1);
  ASSERT_EQ(subscribed.wait_for(kNoHang), std::future_status::ready);
  publishing.join();

  publisher.Notify(2);
  EXPECT_EQ(observer.Received(), std::vector<int>{1});
  EXPECT_EQ(late.Received(), std::vector<int>{2});
  publisher.Unsubscribe(&late);
}

// Counts the deliveries that began while another was still running.
class OverlapObserver : public Observer<int> {
 public:
  void Update(const int&) override {
    if (inside_.exchange(true)) overlaps_.fetch_add(1);
    std::this_thread::yield();
    inside_.store(false);
    calls_.fetch_add(1);
  }
  std::atomic<bool> inside_{false};
  std::atomic<int> overlaps_{0};
  std::atomic<int> calls_{0};
};

// Notify from two threads at once, the first of them either a plain thread or one that claimed
// the publisher (so it notifies by its fast path while the other goes through the gate): the
// deliveries to one observer never overlap, and none is lost.
class TwoNotifyingThreads : public ::testing::TestWithParam<bool> {};

TEST_P(TwoNotifyingThreads, SynchronousNotifyNeverOverlaps) {
  const bool first_claims = GetParam();
  Publisher<int> publisher(-1);
  OverlapObserver observer;
  publisher.Subscribe(&observer);
  constexpr int kEach = 20000;
  auto notify = [&] {
    for (int i = 0; i < kEach; ++i) publisher.Notify(i);
  };
  std::thread first([&] {
    std::optional<Publisher<int>::PublishingThread> publishing;
    if (first_claims) publishing.emplace(publisher);
    notify();
  });
  std::thread second(notify);
  first.join();
  second.join();
  publisher.Unsubscribe(&observer);
  EXPECT_EQ(observer.overlaps_.load(), 0);
  EXPECT_EQ(observer.calls_.load(), 2 * kEach);
}

INSTANTIATE_TEST_SUITE_P(FirstThread, TwoNotifyingThreads, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "BesideThePublishingThread" : "FromTwoPlainThreads";
                         });

// Names a case after its parameter as PrintTo prints it.
struct PrintedName {
  template <typename Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    std::ostringstream name;
    PrintTo(info.param, &name);
    return name.str();
  }
};

// What another thread does while the publishing thread's Update runs.
enum class RivalCall { kSubscribe, kUnsubscribe, kNotify };

void PrintTo(RivalCall call, std::ostream* os) {
  *os << (call == RivalCall::kSubscribe     ? "Subscribe"
          : call == RivalCall::kUnsubscribe ? "Unsubscribe"
                                            : "Notify");
}

class WhilePublishingThreadDelivers : public ::testing::TestWithParam<RivalCall> {};

// The claiming thread's Notify, which takes no lock, still excludes every other call: each waits
// until that Update has returned, and afterwards the thread's fast path delivers again.
TEST_P(WhilePublishingThreadDelivers, OtherCallsWaitForIt) {
  Publisher<int> publisher(-1);
  GatedObserver observer;
  GatedObserver other;
  publisher.Subscribe(&observer);
  if (GetParam() == RivalCall::kUnsubscribe) publisher.Subscribe(&other);
  observer.Hold();
  std::promise<void> rival_done;
  std::thread publishing([&] {
    const Publisher<int>::PublishingThread claim(publisher);
    publisher.Notify(1);
    rival_done.get_future().wait_for(kNoHang);
    publisher.Notify(3);
  });
  ASSERT_TRUE(observer.WaitReceived(1));

  auto rival = std::async(std::launch::async, [&] {
    switch (GetParam()) {
      case RivalCall::kSubscribe: publisher.Subscribe(&other); break;
      case RivalCall::kUnsubscribe: publisher.Unsubscribe(&other); break;
      case RivalCall::kNotify: publisher.Notify(2); break;
    }
    return observer.Finished();
  });
  EXPECT_EQ(rival.wait_for(milliseconds(100)), std::future_status::timeout);
  observer.Release();
  ASSERT_EQ(rival.wait_for(kNoHang), std::future_status::ready);
  // The held Update had finished before the rival call returned (a rival Notify's own delivery
  // follows it).
  const bool notify = GetParam() == RivalCall::kNotify;
  EXPECT_EQ(rival.get(), notify ? 2 : 1);
  rival_done.set_value();
  publishing.join();

  const std::vector<int> to_observer = notify ? std::vector<int>{1, 2, 3} : std::vector<int>{1, 3};
  EXPECT_EQ(observer.Received(), to_observer);
  EXPECT_EQ(observer.Threads().back(), observer.Threads().front());
  const std::vector<int> to_other = GetParam() == RivalCall::kSubscribe     ? std::vector<int>{3}
                                    : GetParam() == RivalCall::kUnsubscribe ? std::vector<int>{1}
                                                                            : std::vector<int>{};
  EXPECT_EQ(other.Received(), to_other);
  publisher.Unsubscribe(&observer);
  publisher.Unsubscribe(&other);
}

INSTANTIATE_TEST_SUITE_P(Calls, WhilePublishingThreadDelivers,
                         ::testing::Values(RivalCall::kSubscribe, RivalCall::kUnsubscribe,
                                           RivalCall::kNotify),
                         PrintedName());

// How an observer's Update reaches its publisher: on the notifying thread, on the claiming
// thread's fast path, or on a delivery thread of its own.
enum class Delivery { kSynchronous, kClaimingThread, kAsynchronous };

void PrintTo(Delivery delivery, std::ostream* os) {
  *os << (delivery == Delivery::kSynchronous      ? "Synchronous"
          : delivery == Delivery::kClaimingThread ? "ClaimingThread"
                                                  : "Asynchronous");
}

// Removes itself from inside its Update, subscribes `joining` there and removes `leaving`, then
// frees itself, as an observer does whose owner ends in its callback. Counts its Updates where the
// test can read them after it has gone.
class SelfRemovingObserver : public Observer<int> {
 public:
  SelfRemovingObserver(Publisher<int>& publisher, Observer<int>& joining, Observer<int>& leaving,
                       std::atomic<int>& updates)
      : publisher_(publisher), joining_(joining), leaving_(leaving), updates_(updates) {}
  void Update(const int&) override {
    ++updates_;
    publisher_.Unsubscribe(this);
    publisher_.Subscribe(&joining_);
    publisher_.Unsubscribe(&leaving_);
    delete this;
  }

 private:
  Publisher<int>& publisher_;
  Observer<int>& joining_;
  Observer<int>& leaving_;
  std::atomic<int>& updates_;
};

class ChangesFromInsideAnUpdate : public ::testing::TestWithParam<Delivery> {};

// Every removal and subscription from inside an Update returns at once, whatever delivery would
// be waited for: a removed observer gets nothing more (it is freed; AddressSanitizer reports a
// delivery to it), one removed before its turn in the same Notify gets nothing of it, and one
// subscribed there gets the records after it.
TEST_P(ChangesFromInsideAnUpdate, DoNotWaitForTheRunningDelivery) {
  const bool asynchronous = GetParam() == Delivery::kAsynchronous;
  Publisher<int> publisher(asynchronous ? 1000 : -1);
  GatedObserver joining;
  GatedObserver leaving;
  std::atomic<int> updates{0};
  publisher.Subscribe(new SelfRemovingObserver(publisher, joining, leaving, updates));
  publisher.Subscribe(&leaving);
  auto done = std::async(std::launch::async, [&] {
    std::optional<Publisher<int>::PublishingThread> claim;
    if (GetParam() == Delivery::kClaimingThread) claim.emplace(publisher);
    publisher.Notify(1);
    if (asynchronous) {
      // The self-removing observer's delivery runs beside; the next record must find it removed.
      const auto limit = Clock::now() + kNoHang;
      while (updates.load() == 0 && Clock::now() < limit) {
        std::this_thread::sleep_for(milliseconds(1));
      }
      // Until the delivery thread has ended, its handle stays; records meanwhile skip it.
      std::this_thread::sleep_for(milliseconds(50));
    }
    publisher.Notify(2);
    publisher.Notify(3);
  });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "a change from inside an Update waits for the delivery it runs in";
    std::_Exit(1);  // the waiting thread cannot be joined
  }
  EXPECT_EQ(updates.load(), 1);
  ASSERT_TRUE(joining.WaitReceived(1));
  // The joining observer starts with the record after the Update that subscribed it (in
  // asynchronous delivery a busy record may be missed, never an earlier one received).
  EXPECT_EQ(joining.Received().front(), 2);
  // Left before its turn, or after it: never anything after record 1.
  for (const int record : leaving.Received()) EXPECT_EQ(record, 1);
  publisher.Unsubscribe(&joining);
  publisher.Unsubscribe(&leaving);
}

INSTANTIATE_TEST_SUITE_P(Deliveries, ChangesFromInsideAnUpdate,
                         ::testing::Values(Delivery::kSynchronous, Delivery::kClaimingThread,
                                           Delivery::kAsynchronous),
                         PrintedName());

// Removes its partner from inside its Update, unless the partner has removed it first, as a host
// ends one of two facades of a device from the other's callback. An Update after its own removal
// is counted where the test reads it.
class PartnerRemovingObserver : public Observer<int> {
 public:
  PartnerRemovingObserver(Publisher<int>& publisher, std::atomic<int>& late)
      : publisher_(publisher), late_(late) {}
  void Pair(PartnerRemovingObserver& partner) { partner_ = &partner; }
  void Update(const int&) override {
    if (removed_) {
      ++late_;
      return;
    }
    partner_->removed_ = true;
    publisher_.Unsubscribe(partner_);
  }

 private:
  Publisher<int>& publisher_;
  std::atomic<int>& late_;
  PartnerRemovingObserver* partner_ = nullptr;
  bool removed_ = false;  // synchronous delivery: read and written on the notifying thread only
};

class RemovedInsideASynchronousNotify : public ::testing::TestWithParam<Delivery> {};

// An observer removed from inside another's Update gets nothing more, not even the record of the
// running Notify when its turn comes after the remover's (so it may be freed at once). Several
// pairs, so that the order of their turns varies.
TEST_P(RemovedInsideASynchronousNotify, GetsNothingOfTheRunningNotify) {
  Publisher<int> publisher(-1);
  std::atomic<int> late{0};
  std::vector<std::unique_ptr<PartnerRemovingObserver>> observers;
  for (int i = 0; i < 16; ++i) {
    observers.push_back(std::make_unique<PartnerRemovingObserver>(publisher, late));
    observers.push_back(std::make_unique<PartnerRemovingObserver>(publisher, late));
    observers[observers.size() - 2]->Pair(*observers.back());
    observers.back()->Pair(*observers[observers.size() - 2]);
  }
  for (const auto& observer : observers) publisher.Subscribe(observer.get());
  auto done = std::async(std::launch::async, [&] {
    std::optional<Publisher<int>::PublishingThread> claim;
    if (GetParam() == Delivery::kClaimingThread) claim.emplace(publisher);
    publisher.Notify(1);
    publisher.Notify(2);
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(late.load(), 0);
  for (const auto& observer : observers) publisher.Unsubscribe(observer.get());
}

INSTANTIATE_TEST_SUITE_P(Deliveries, RemovedInsideASynchronousNotify,
                         ::testing::Values(Delivery::kSynchronous, Delivery::kClaimingThread),
                         PrintedName());

// In its Update of the first record, the first of a pair to run removes its partner and subscribes
// a new observer that it builds at the partner's address, as a host replaces an observer from
// inside a callback. The new observer counts where the test reads it a record from before it was
// made.
class ReplacingObserver : public Observer<int> {
 public:
  ReplacingObserver(Publisher<int>& publisher, std::atomic<int>& early, int made_after)
      : publisher_(publisher), early_(early), made_after_(made_after) {}
  void Pair(ReplacingObserver& partner) { partner_ = &partner; }
  void Update(const int& record) override {
    if (record <= made_after_) ++early_;
    last_ = record;
    ReplacingObserver* partner = partner_;
    if (partner == nullptr) return;
    partner_ = nullptr;
    publisher_.Unsubscribe(partner);
    partner->~ReplacingObserver();
    new (partner) ReplacingObserver(publisher_, early_, record);
    publisher_.Subscribe(partner);
  }
  int last_ = 0;  // synchronous delivery: read and written on the notifying thread only

 private:
  Publisher<int>& publisher_;
  std::atomic<int>& early_;
  int made_after_;
  ReplacingObserver* partner_ = nullptr;
};

class ReplacedInsideASynchronousNotify : public ::testing::TestWithParam<Delivery> {};

// The new observer gets the records after the running Notify, also when the old one's turn in it
// was still to come. Several pairs, so that the order of their turns varies.
TEST_P(ReplacedInsideASynchronousNotify, GetsOnlyTheRecordsAfterIt) {
  Publisher<int> publisher(-1);
  std::atomic<int> early{0};
  std::vector<std::unique_ptr<ReplacingObserver>> observers;
  for (int i = 0; i < 16; ++i) {
    observers.push_back(std::make_unique<ReplacingObserver>(publisher, early, 0));
    observers.push_back(std::make_unique<ReplacingObserver>(publisher, early, 0));
    observers[observers.size() - 2]->Pair(*observers.back());
    observers.back()->Pair(*observers[observers.size() - 2]);
  }
  for (const auto& observer : observers) publisher.Subscribe(observer.get());
  auto done = std::async(std::launch::async, [&] {
    std::optional<Publisher<int>::PublishingThread> claim;
    if (GetParam() == Delivery::kClaimingThread) claim.emplace(publisher);
    publisher.Notify(1);
    publisher.Notify(2);
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(early.load(), 0);
  for (const auto& observer : observers) EXPECT_EQ(observer->last_, 2);
  for (const auto& observer : observers) publisher.Unsubscribe(observer.get());
}

INSTANTIATE_TEST_SUITE_P(Deliveries, ReplacedInsideASynchronousNotify,
                         ::testing::Values(Delivery::kSynchronous, Delivery::kClaimingThread),
                         PrintedName());

// An observer whose Update subscribes and removes others while a host thread removes it: the
// removal waits for that Update without holding the publisher, so both return, and the next
// record reaches the observer it subscribed.
class RewiringObserver : public Observer<int> {
 public:
  RewiringObserver(Publisher<int>& publisher, Observer<int>& added, Observer<int>& removed)
      : publisher_(publisher), added_(added), removed_(removed) {}
  void Update(const int&) override {
    started_.set_value();
    // Rewires only once the host's removal has begun, which is where a lock held by the removal
    // would make both wait for ever.
    removal_begun_.wait_for(kNoHang);
    std::this_thread::sleep_for(milliseconds(50));
    publisher_.Subscribe(&added_);
    publisher_.Unsubscribe(&removed_);
  }
  std::promise<void> started_;
  std::shared_future<void> removal_begun_;

 private:
  Publisher<int>& publisher_;
  Observer<int>& added_;
  Observer<int>& removed_;
};

TEST(PublisherTest, RemovalDuringAnUpdateThatRewiresOthersDoesNotDeadlock) {
  Publisher<int> publisher(10);
  GatedObserver added;
  GatedObserver removed;
  RewiringObserver rewiring(publisher, added, removed);
  std::promise<void> removal_begun;
  rewiring.removal_begun_ = removal_begun.get_future().share();
  auto started = rewiring.started_.get_future();
  publisher.Subscribe(&rewiring);
  publisher.Subscribe(&removed);
  publisher.Notify(1);
  ASSERT_EQ(started.wait_for(kNoHang), std::future_status::ready);
  auto removal = std::async(std::launch::async, [&] {
    removal_begun.set_value();
    publisher.Unsubscribe(&rewiring);
  });
  if (removal.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "Unsubscribe and the observer's Update wait for each other";
    std::_Exit(1);  // the deadlocked threads cannot be joined
  }
  ASSERT_TRUE(removed.WaitReceived(1));
  EXPECT_TRUE(NotifyUntilDelivered(publisher, added, 2));
  EXPECT_EQ(removed.Received(), std::vector<int>{1});
}

// One of six observers that remove and subscribe themselves and each other from inside their
// Updates. It removes only observers after it in the row: two deliveries that each remove the
// other would wait for each other for ever, which the publisher leaves to its callers.
class ChurningObserver : public Observer<int> {
 public:
  void Join(Publisher<int>& publisher, std::vector<std::unique_ptr<ChurningObserver>>& row,
            std::size_t index) {
    publisher_ = &publisher;
    row_ = &row;
    index_ = index;
  }
  void Update(const int&) override {
    if (inside_.exchange(true)) overlaps_.fetch_add(1);
    if (!quiet_.load()) Churn(Mix(draws_.fetch_add(1) + 977u * index_));
    inside_.store(false);
  }
  std::atomic<bool> quiet_{false};
  std::atomic<int> overlaps_{0};

 private:
  static std::uint32_t Mix(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    return x ^ (x >> 16);
  }
  // Its own removal comes first and is followed by more calls into the publisher, which is where
  // a delivery that someone joins under the publisher's lock would wait for that lock.
  void Churn(std::uint32_t r) {
    auto& row = *row_;
    if (r & 1u) publisher_->Unsubscribe(this);
    publisher_->Subscribe(row[(r >> 2) % row.size()].get());
    if ((r & 2u) && index_ + 1 < row.size()) {
      publisher_->Unsubscribe(row[index_ + 1 + (r >> 8) % (row.size() - index_ - 1)].get());
    }
    if (r & 4u) publisher_->Subscribe(this);
  }

  Publisher<int>* publisher_ = nullptr;
  std::vector<std::unique_ptr<ChurningObserver>>* row_ = nullptr;
  std::size_t index_ = 0;
  std::atomic<std::uint32_t> draws_{0};
  std::atomic<bool> inside_{false};
};

// The churn above while one thread publishes and another removes and adds the observers: every
// call returns, and no observer ever has two deliveries at once. A removal from outside that waited
// for one delivery and wakes when the observer, subscribed again, is inside a newer one that
// removed it, must leave that newer delivery alone.
TEST(PublisherTest, ChurnFromInsideAndOutsideTheUpdatesNeverHangs) {
  constexpr int kRounds = 100000;
  constexpr auto kChurnFor = std::chrono::seconds(2);
  std::vector<std::unique_ptr<ChurningObserver>> row;
  for (int i = 0; i < 6; ++i) row.push_back(std::make_unique<ChurningObserver>());
  Publisher<int> publisher(1);
  for (std::size_t i = 0; i < row.size(); ++i) {
    row[i]->Join(publisher, row, i);
    publisher.Subscribe(row[i].get());
  }
  auto churn = std::async(std::launch::async, [&] {
    std::atomic<bool> stop{false};
    std::thread notifying([&] {
      for (int record = 0; !stop.load(); ++record) publisher.Notify(record);
    });
    const auto until = Clock::now() + kChurnFor;
    for (int round = 0; round < kRounds && Clock::now() < until; ++round) {
      ChurningObserver* observer = row[static_cast<std::size_t>(round) % row.size()].get();
      publisher.Unsubscribe(observer);
      publisher.Subscribe(observer);
    }
    stop.store(true);
    notifying.join();
    for (const auto& observer : row) observer->quiet_.store(true);
    // No record is published any more: once each removal has returned, no delivery runs.
    for (const auto& observer : row) publisher.Unsubscribe(observer.get());
  });
  if (churn.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "a removal and a delivery wait for each other";
    std::_Exit(1);  // the waiting threads cannot be joined
  }
  for (const auto& observer : row) EXPECT_EQ(observer->overlaps_.load(), 0);
}

TEST(PublisherTest, ThrowingObserverDoesNotStopDelivery) {
  // The asynchronous case uses a long gate so that the next record never misses the thrower
  // because its thread was slow to end.
  for (const std::int32_t timeout : {-1, 1000}) {
    SCOPED_TRACE(timeout);
    Publisher<int> publisher(timeout);
    GatedObserver thrower;
    GatedObserver other;
    thrower.ThrowFromUpdate();
    publisher.Subscribe(&thrower);
    publisher.Subscribe(&other);

    EXPECT_NO_THROW(publisher.Notify(1));
    ASSERT_TRUE(thrower.WaitFinished(1));
    EXPECT_NO_THROW(publisher.Notify(2));
    ASSERT_TRUE(thrower.WaitFinished(2));
    ASSERT_TRUE(other.WaitFinished(2));
    EXPECT_EQ(thrower.Received(), (std::vector<int>{1, 2}));
    EXPECT_EQ(other.Received(), (std::vector<int>{1, 2}));
    publisher.Unsubscribe(&thrower);
    publisher.Unsubscribe(&other);
  }
}

TEST(PublisherTest, DestructionWaitsForRunningDeliveries) {
  GatedObserver observer;
  auto publisher = std::make_unique<Publisher<int>>(10);
  publisher->Subscribe(&observer);
  observer.Hold();
  publisher->Notify(1);
  ASSERT_TRUE(observer.WaitReceived(1));
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(50));
    observer.Release();
  });
  publisher.reset();
  EXPECT_EQ(observer.Finished(), 1);
  releaser.join();
}

TEST(PublisherTest, ObserverEqualityIsByAddress) {
  GatedObserver a;
  GatedObserver b;
  const Observer<int>& as_base = a;
  EXPECT_TRUE(as_base == &a);
  EXPECT_FALSE(as_base == &b);
}

// A host that installs a system-call filter after the process registered for the process-wide
// fence makes the system refuse it. The publishers then fall back for good to a full fence on
// both sides (the system is not asked again, by them or by a publisher made later), the refusal
// is logged once, and a subscribe and unsubscribe storm beside a publishing thread never sees an
// observer updated after its removal returned.
std::atomic<int> g_refused_fences{0};

long RefuseTheFence(int command) {
  if (command == MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) return 0;
  ++g_refused_fences;
  errno = EPERM;
  return -1;
}

class LoggedPublisher : public Publisher<int> {
 public:
  explicit LoggedPublisher(const std::shared_ptr<spdlog::logger>& log)
      : Publisher<int>(-1), log_(log) {}

 protected:
  tovik::common::LoggerHandle FenceLog() const override { return log_; }

 private:
  std::shared_ptr<spdlog::logger> log_;
};

// Counts the records it gets while its owner does not count it as subscribed.
class WatchedObserver : public Observer<int> {
 public:
  void Update(const int&) override {
    ++updates;
    if (!subscribed.load()) ++late;
  }
  std::atomic<bool> subscribed{false};
  std::atomic<int> updates{0};
  std::atomic<int> late{0};
};

TEST(PublisherTest, RefusedFenceFallsBackForGoodAndIsLoggedOnce) {
  tovik::common::ReplaceFenceCallForTest(&RefuseTheFence);
  struct Restore {
    ~Restore() { tovik::common::ReplaceFenceCallForTest(nullptr); }
  } restore;
  g_refused_fences = 0;
  ASSERT_TRUE(tovik::common::AsymmetricFenceAvailable());

  std::ostringstream lines;
  const auto log = std::make_shared<spdlog::logger>(
      "fence", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
  LoggedPublisher first(log);
  LoggedPublisher second(log);
  std::atomic<bool> stop{false};
  std::promise<void> claimed;
  std::thread publishing([&] {
    const Publisher<int>::PublishingThread first_claim(first);
    const Publisher<int>::PublishingThread second_claim(second);
    claimed.set_value();
    for (int i = 0; !stop.load(); ++i) {
      first.Notify(i);
      second.Notify(i);
    }
  });
  ASSERT_EQ(claimed.get_future().wait_for(kNoHang), std::future_status::ready);

  std::array<WatchedObserver, 4> observers;
  constexpr int kRounds = 5000;
  for (int round = 0; round < kRounds; ++round) {
    WatchedObserver& o = observers[static_cast<std::size_t>(round) % observers.size()];
    o.subscribed = true;
    first.Subscribe(&o);
    second.Subscribe(&o);
    std::this_thread::yield();
    first.Unsubscribe(&o);
    second.Unsubscribe(&o);
    o.subscribed = false;
  }
  stop = true;
  publishing.join();

  LoggedPublisher later(log);
  WatchedObserver o;
  o.subscribed = true;
  later.Subscribe(&o);
  later.Notify(1);
  later.Unsubscribe(&o);
  EXPECT_EQ(o.updates.load(), 1);

  EXPECT_EQ(g_refused_fences.load(), 1);
  EXPECT_FALSE(tovik::common::AsymmetricFenceAvailable());
  log->flush();
  const std::string text = lines.str();
  std::size_t reports = 0;
  for (std::size_t at = text.find("refused"); at != std::string::npos;
       at = text.find("refused", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 1u) << text;
  int updates = 0;
  for (const WatchedObserver& w : observers) {
    updates += w.updates.load();
    EXPECT_EQ(w.late.load(), 0);
  }
  EXPECT_GT(updates, 0);
}

// Installs the refusing system call for one test and puts the system's back afterwards.
struct RefusedFence {
  RefusedFence() {
    tovik::common::ReplaceFenceCallForTest(&RefuseTheFence);
    g_refused_fences = 0;
  }
  ~RefusedFence() { tovik::common::ReplaceFenceCallForTest(nullptr); }
};

// How the claiming thread, idle between two records with the light fence, next shows that it is
// in no Notify.
enum class LeavesLightFence { kNotify, kIdle, kEndOfClaim };

void PrintTo(LeavesLightFence way, std::ostream* os) {
  *os << (way == LeavesLightFence::kNotify ? "ByItsNextNotify"
          : way == LeavesLightFence::kIdle ? "ByIdle"
                                           : "ByEndingItsClaim");
}

class RefusedFenceWhilePublishingThreadIsIdle : public ::testing::TestWithParam<LeavesLightFence> {
};

// The gate holder that meets the refusal cannot see whether the claiming thread's last store of
// its busy mark has reached it: it waits, however long, until that thread shows that it left the
// light fence, rather than trusting any time to have been enough. The publisher then delivers
// as before, with the full fence.
TEST_P(RefusedFenceWhilePublishingThreadIsIdle, SubscribeWaitsForTheClaimingThread) {
  const RefusedFence refused;
  ASSERT_TRUE(tovik::common::AsymmetricFenceAvailable());
  Publisher<int> publisher(-1);
  GatedObserver observer;
  std::promise<void> claimed;
  std::promise<void> go;
  std::thread publishing([&] {
    std::optional<Publisher<int>::PublishingThread> claim;
    claim.emplace(publisher);
    publisher.Notify(0);  // by the light fence: nobody is subscribed yet
    claimed.set_value();
    go.get_future().wait_for(kNoHang);
    switch (GetParam()) {
      case LeavesLightFence::kNotify: publisher.Notify(1); break;
      case LeavesLightFence::kIdle: claim->Idle(); break;
      case LeavesLightFence::kEndOfClaim: claim.reset(); break;
    }
  });
  ASSERT_EQ(claimed.get_future().wait_for(kNoHang), std::future_status::ready);

  auto subscribed = std::async(std::launch::async, [&] { publisher.Subscribe(&observer); });
  EXPECT_EQ(subscribed.wait_for(milliseconds(300)), std::future_status::timeout);
  go.set_value();
  EXPECT_EQ(subscribed.wait_for(kNoHang), std::future_status::ready);
  publishing.join();
  EXPECT_EQ(g_refused_fences.load(), 1);

  // A Notify of the claiming thread that found the path closed went through the gate after the
  // Subscribe, so its record reached the new observer.
  publisher.Notify(2);
  const bool notified = GetParam() == LeavesLightFence::kNotify;
  EXPECT_EQ(observer.Received(), notified ? (std::vector<int>{1, 2}) : std::vector<int>{2});
  publisher.Unsubscribe(&observer);
}

INSTANTIATE_TEST_SUITE_P(Ways, RefusedFenceWhilePublishingThreadIsIdle,
                         ::testing::Values(LeavesLightFence::kNotify, LeavesLightFence::kIdle,
                                           LeavesLightFence::kEndOfClaim),
                         PrintedName());

// The claiming thread that meets the refusal itself (its own Subscribe) is in no Notify: it does
// not wait for itself.
TEST(PublisherTest, RefusedFenceMetByTheClaimingThreadDoesNotWaitForItself) {
  const RefusedFence refused;
  ASSERT_TRUE(tovik::common::AsymmetricFenceAvailable());
  Publisher<int> publisher(-1);
  GatedObserver observer;
  auto done = std::async(std::launch::async, [&] {
    const Publisher<int>::PublishingThread claim(publisher);
    publisher.Notify(0);
    publisher.Subscribe(&observer);
    publisher.Notify(1);
  });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the claiming thread waits for itself";
    std::_Exit(1);  // the waiting thread cannot be joined
  }
  EXPECT_EQ(g_refused_fences.load(), 1);
  EXPECT_EQ(observer.Received(), std::vector<int>{1});
  publisher.Unsubscribe(&observer);
}

}  // namespace
