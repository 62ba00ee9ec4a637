// Tests of the task engine on its own: assignment, abort, fresh samples and the stability wait.
#include "device/TaskManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/Logger.h"
#include "link/CommunicationLegacy.h"
#include "sampling/DataSampler.h"
#include "support/DeviceFixture.h"
#include "support/TaskEngineWiring.h"
#include "support/WaitUntil.h"
#include "tracker_sim/TrackerSimulator.h"

namespace tovik::testing {
namespace {

using lt::ErrorType;
using lt::TaskMode;

// While armed on a thread, the blocks that thread frees are kept and handed out again, oldest
// first, to its next allocations of the same size: an allocator reusing a freed address at once,
// which the system's may or may not do.
struct RecycledBlocks {
  static constexpr int kCapacity = 16;
  bool armed = false;
  int count = 0;
  void* blocks[kCapacity] = {};
  std::size_t sizes[kCapacity] = {};
};
thread_local RecycledBlocks t_recycled;

class RecycleFreedBlocks {
 public:
  RecycleFreedBlocks() { t_recycled.armed = true; }
  ~RecycleFreedBlocks() {
    t_recycled.armed = false;
    for (int i = 0; i < t_recycled.count; ++i) std::free(t_recycled.blocks[i]);
    t_recycled.count = 0;
  }
  RecycleFreedBlocks(const RecycleFreedBlocks&) = delete;
  RecycleFreedBlocks& operator=(const RecycleFreedBlocks&) = delete;
};

}  // namespace
}  // namespace tovik::testing

void* operator new(std::size_t size) {
  auto& recycled = tovik::testing::t_recycled;
  if (recycled.armed) {
    for (int i = 0; i < recycled.count; ++i) {
      if (recycled.sizes[i] != size) continue;
      void* block = recycled.blocks[i];
      for (int j = i + 1; j < recycled.count; ++j) {
        recycled.blocks[j - 1] = recycled.blocks[j];
        recycled.sizes[j - 1] = recycled.sizes[j];
      }
      --recycled.count;
      return block;
    }
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void operator delete(void* block) noexcept { std::free(block); }

void operator delete(void* block, std::size_t size) noexcept {
  auto& recycled = tovik::testing::t_recycled;
  if (block != nullptr && recycled.armed && recycled.count < recycled.kCapacity) {
    recycled.blocks[recycled.count] = block;
    recycled.sizes[recycled.count] = size;
    ++recycled.count;
    return;
  }
  std::free(block);
}

namespace tovik::testing {
namespace {

bool WaitUntilCalls(const std::atomic<int>& calls, int count) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (calls.load() < count) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// An engine wired like the device's, with nothing connected.
class TaskManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TaskEngineWiring wiring = WireTaskEngine(std::make_shared<lt::CommunicationLegacy>(nullptr));
    sampler_ = wiring.sampler;
    engine_ = std::move(wiring.engine);
    engine_->SetTaskResultCallback(&TaskResultLog::Callback, &results_);
  }

  void TearDown() override {
    stop_feed_.store(true);
    if (feeder_.joinable()) feeder_.join();
    engine_.reset();
  }

  // Feeds samples with fresh time stamps, as the sampler's publisher would.
  void Feed(float az, float el, float six_dof_az = 0.0f) {
    feeder_ = std::thread([this, az, el, six_dof_az] {
      std::uint32_t stamp = 1;
      while (!stop_feed_.load()) {
        lt::RealTimeInfo info;
        info.time_stamp = stamp++;
        info.az = az;
        info.el = el;
        info.six_dof_az = six_dof_az;
        info.six_dof_el = el;
        engine_->Update(info);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }

  // A simulated model-100 tracker on loopback.
  static bool StartTracker(sim::TrackerSimulator& simulator) {
    sim::TrackerState state;
    state.model_number = 100;
    state.serial_number = "SIM4242";
    state.firmware_version = "3.1.4";
    state.op_mode = LaserTrackerCommunication::Position;
    simulator.SetState(state);
    return simulator.Start();
  }

  // The connect task stops at its last step (reached) until released.
  struct ConnectGate {
    std::promise<void> reached;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  std::shared_ptr<ConnectGate> HoldConnectAtItsLastStep() {
    auto gate = std::make_shared<ConnectGate>();
    engine_->SetConnectPause([gate] {
      gate->reached.set_value();
      gate->released.wait_for(std::chrono::seconds(20));
    });
    return gate;
  }

  // Until the running task's result has been handed out and the engine is idle (20 s at most).
  void WaitUntilResultHandedOut() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (engine_->IsTaskRunning() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::shared_ptr<lt::DataSampler> sampler_;
  std::unique_ptr<lt::TaskManager> engine_;
  TaskResultLog results_;
  std::thread feeder_;
  std::atomic<bool> stop_feed_{false};
};

TEST_F(TaskManagerTest, NothingButConnectIsAssignedUnconnectedAndNoThreadStarts) {
  const std::size_t threads = ThreadCount();
  EXPECT_EQ(engine_->AssignTask(TaskMode::Home, lt::HomeParams{}), ErrorType::DeviceNotConnected);
  EXPECT_EQ(engine_->AssignTask(TaskMode::JogTo, lt::JogParams{}), ErrorType::DeviceNotConnected);
  EXPECT_EQ(engine_->AssignTask(TaskMode::VirtualLevel, nullptr), ErrorType::DeviceNotConnected);
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(engine_->Disconnect(), ErrorType::Success);
  EXPECT_EQ(engine_->Disconnect(), ErrorType::Success);
  lt::RealTimeInfo info;
  info.az = 5.0f;
  EXPECT_EQ(engine_->GetRealTimeData(info), ErrorType::Success);
  EXPECT_EQ(info.time_stamp, 0u);
  EXPECT_EQ(info.az, 0.0f);
}

TEST_F(TaskManagerTest, WrongParameterRecordEndsWithInternalError) {
  ASSERT_EQ(engine_->AssignTask(TaskMode::Connect, 42), ErrorType::Success);
  EXPECT_EQ(results_.ErrorOf(TaskMode::Connect), ErrorType::InternalError);
}

TEST_F(TaskManagerTest, AbortRightAfterAssignmentIsNotLost) {
  // Discovery with nobody answering would take seconds; the abort must end the task instead, and
  // an aborted connect never reports anything but TaskAborted.
  ASSERT_EQ(engine_->AssignTask(TaskMode::Connect, lt::IpAddress{}), ErrorType::Success);
  EXPECT_EQ(engine_->AbortProcedure(), ErrorType::Success);
  EXPECT_EQ(results_.ErrorOf(TaskMode::Connect), ErrorType::TaskAborted);
  EXPECT_FALSE(engine_->IsConnected());
  // A second assignment while one is pending is refused. The first one's result is held in the
  // callback until then: a loaded machine may run the whole task between the two calls.
  struct Held {
    TaskResultLog* log = nullptr;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    static void Callback(const lt::TaskResult& result, void* self) {
      auto* held = static_cast<Held*>(self);
      held->released.wait_for(std::chrono::seconds(20));
      held->log->Add(result);
    }
  } held;
  held.log = &results_;
  engine_->SetTaskResultCallback(&Held::Callback, &held);
  ASSERT_EQ(AssignWhenIdle([&] { return engine_->AssignTask(TaskMode::Connect, 7); }),
            ErrorType::Success);
  EXPECT_EQ(engine_->AssignTask(TaskMode::Connect, lt::IpAddress{}), ErrorType::OtherTaskOnGoing);
  held.release.set_value();
  EXPECT_EQ(results_.ErrorOf(TaskMode::Connect), ErrorType::InternalError);
  engine_->Disconnect();
}

// While a task's result is handed out, the engine is still claimed: the callback itself and a host
// thread it wakes are both refused at once, and the host's next try after the callback has
// returned is accepted.
TEST_F(TaskManagerTest, AssignmentDuringTheCallbackIsRefusedAtOnce) {
  struct Host {
    lt::TaskManager* engine = nullptr;
    std::atomic<int> calls{0};
    std::atomic<ErrorType> inside{ErrorType::InternalError};
    std::promise<void> woken;
    std::future<void> answered;
    static void Callback(const lt::TaskResult&, void* self) {
      auto* host = static_cast<Host*>(self);
      if (host->calls.fetch_add(1) != 0) return;
      host->inside.store(host->engine->AssignTask(TaskMode::Connect, 7));
      host->woken.set_value();
      // Stays in the callback until the host thread has had its answer.
      host->answered.wait_for(std::chrono::seconds(20));
    }
  } host;
  host.engine = engine_.get();
  std::promise<void> answered;
  host.answered = answered.get_future();
  engine_->SetTaskResultCallback(&Host::Callback, &host);

  ErrorType outside = ErrorType::InternalError;
  std::chrono::steady_clock::duration took{};
  std::thread other([&] {
    host.woken.get_future().wait();
    const auto start = std::chrono::steady_clock::now();
    outside = engine_->AssignTask(TaskMode::Connect, 7);
    took = std::chrono::steady_clock::now() - start;
    answered.set_value();
  });
  ASSERT_EQ(engine_->AssignTask(TaskMode::Connect, 7), ErrorType::Success);
  other.join();
  EXPECT_EQ(host.inside.load(), ErrorType::OtherTaskOnGoing);
  EXPECT_EQ(outside, ErrorType::OtherTaskOnGoing);
  // At once, not after the callback: a GUI thread asking must never freeze.
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(AssignWhenIdle([&] { return engine_->AssignTask(TaskMode::Connect, 7); }),
            ErrorType::Success);
  EXPECT_TRUE(WaitUntilCalls(host.calls, 2));
}

// A task-result observer whose Update registers and removes other observers while a host thread
// removes it: both return, and the next result reaches the observer it registered.
TEST_F(TaskManagerTest, RemovingAnObserverWhoseUpdateRewiresOthersDoesNotDeadlock) {
  struct Counting : common::Observer<lt::TaskResult> {
    void Update(const lt::TaskResult&) override { calls.fetch_add(1); }
    std::atomic<int> calls{0};
  } added, removed;
  struct Rewiring : common::Observer<lt::TaskResult> {
    void Update(const lt::TaskResult&) override {
      started.set_value();
      removal_begun.wait_for(std::chrono::seconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      engine->RegisterTaskResultObserver(added);
      engine->RemoveTaskResultObserver(removed);
    }
    lt::TaskManager* engine = nullptr;
    common::Observer<lt::TaskResult>* added = nullptr;
    common::Observer<lt::TaskResult>* removed = nullptr;
    std::promise<void> started;
    std::shared_future<void> removal_begun;
  } rewiring;
  std::promise<void> removal_begun;
  rewiring.engine = engine_.get();
  rewiring.added = &added;
  rewiring.removed = &removed;
  rewiring.removal_begun = removal_begun.get_future().share();
  auto started = rewiring.started.get_future();
  engine_->RegisterTaskResultObserver(&rewiring);
  engine_->RegisterTaskResultObserver(&removed);

  ASSERT_EQ(engine_->AssignTask(TaskMode::Connect, 7), ErrorType::Success);
  ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto removal = std::async(std::launch::async, [&] {
    removal_begun.set_value();
    engine_->RemoveTaskResultObserver(&rewiring);
  });
  if (removal.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the removal and the observer's Update wait for each other";
    std::_Exit(1);  // the deadlocked threads cannot be joined
  }
  EXPECT_EQ(results_.ErrorOf(TaskMode::Connect), ErrorType::InternalError);
  ASSERT_EQ(AssignWhenIdle([&] { return engine_->AssignTask(TaskMode::Connect, 7); }),
            ErrorType::Success);
  EXPECT_EQ(results_.ErrorOf(TaskMode::Connect), ErrorType::InternalError);
  EXPECT_TRUE(WaitUntilCalls(added.calls, 1));
  EXPECT_EQ(removed.calls.load(), 1);
  engine_->RemoveTaskResultObserver(&added);
}

// A task-result observer that replaces itself from inside its Update (removes itself and
// registers a new observer) while freed memory is handed out again at once, then stays inside
// that Update until the next result reaches the new observer: a new adapter made at the address
// of the removed one, whose delivery still runs, would be taken for it and skipped.
TEST_F(TaskManagerTest, AnObserverRegisteredWhereOneWasRemovedInsideItsDeliveryGetsTheNextResult) {
  struct Counting : common::Observer<lt::TaskResult> {
    void Update(const lt::TaskResult&) override {
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
  } replacement;
  struct Replacing : common::Observer<lt::TaskResult> {
    void Update(const lt::TaskResult&) override {
      {
        const RecycleFreedBlocks recycling;
        engine->RemoveTaskResultObserver(this);
        engine->RegisterTaskResultObserver(replacement);
      }
      replaced.set_value();
      std::unique_lock<std::mutex> lock(replacement->mutex);
      reached = replacement->changed.wait_for(lock, std::chrono::seconds(10),
                                              [this] { return replacement->calls > 0; });
      finished.set_value();
    }
    lt::TaskManager* engine = nullptr;
    Counting* replacement = nullptr;
    std::promise<void> replaced;
    std::promise<void> finished;
    bool reached = false;
  } replacing;
  replacing.engine = engine_.get();
  replacing.replacement = &replacement;
  auto replaced = replacing.replaced.get_future();
  auto finished = replacing.finished.get_future();
  engine_->RegisterTaskResultObserver(&replacing);

  ASSERT_EQ(engine_->AssignTask(TaskMode::Connect, 7), ErrorType::Success);
  ASSERT_EQ(replaced.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(AssignWhenIdle([&] { return engine_->AssignTask(TaskMode::Connect, 7); }),
            ErrorType::Success);
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(replacing.reached);
  engine_->RemoveTaskResultObserver(&replacement);
  // The engine's end waits for every delivery, so that none still runs as the observers go.
  engine_.reset();
}

// How a new observer comes to the address of one that removed itself inside its Update: the
// allocator hands the freed block back (as glibc does at once on the freeing thread), or the new
// object is made in the old one's storage.
enum class SameAddress { kFreedBlock, kSameStorage };

const char* SameAddressName(SameAddress how) {
  return how == SameAddress::kFreedBlock ? "FreedBlockHandedBack" : "SameStorage";
}
void PrintTo(SameAddress how, std::ostream* os) { *os << SameAddressName(how); }

// Removes itself in its first Update, ends its life there and has a new object of its type made
// at its address, registers that one, and stays in the Update until released. Every Update at the
// address is counted, and two at once noted.
class ReplacedInItsUpdate : public common::Observer<lt::TaskResult> {
 public:
  struct Shared {
    lt::TaskManager* engine = nullptr;
    SameAddress how = SameAddress::kFreedBlock;
    alignas(std::max_align_t) unsigned char storage[64];
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> replacement_calls{0};
    ReplacedInItsUpdate* replacement = nullptr;
    bool same_address = false;
    std::promise<void> replaced;
    std::shared_future<void> release;
  };
  static_assert(sizeof(Shared::storage) >= 32);

  ReplacedInItsUpdate(Shared* shared, bool replaces) : shared_(shared), replaces_(replaces) {}

  void Update(const lt::TaskResult&) override {
    // Nothing of this object is used once it has gone.
    Shared* const shared = shared_;
    if (shared->inside.fetch_add(1) > 0) shared->overlapped.store(true);
    if (replaces_) {
      shared->engine->RemoveTaskResultObserver(this);
      const void* const address = this;
      ReplacedInItsUpdate* replacement = nullptr;
      if (shared->how == SameAddress::kFreedBlock) {
        delete this;
        replacement = new ReplacedInItsUpdate(shared, false);
      } else {
        this->~ReplacedInItsUpdate();
        replacement = new (shared->storage) ReplacedInItsUpdate(shared, false);
      }
      shared->same_address = replacement == address;
      shared->replacement = replacement;
      shared->engine->RegisterTaskResultObserver(replacement);
      shared->replaced.set_value();
      // Lingers until the results are out, well past the publisher's wait for a busy observer.
      shared->release.wait_for(std::chrono::seconds(20));
    } else {
      shared->replacement_calls.fetch_add(1);
    }
    shared->inside.fetch_sub(1);
  }

 private:
  Shared* shared_;
  bool replaces_;
};
static_assert(sizeof(ReplacedInItsUpdate) <= 64);

class ReplacedAtTheSameAddress : public TaskManagerTest,
                                 public ::testing::WithParamInterface<SameAddress> {};

// An observer replaced inside its own Update by a new object at the same address, while that
// Update goes on: the new object is a registration of its own and gets every result published
// after it, each once the old Update has returned, never two Updates at the address at once.
TEST_P(ReplacedAtTheSameAddress, TheNewObserverGetsEveryResultPublishedAfterItsRegistration) {
  const SameAddress how = GetParam();
  ReplacedInItsUpdate::Shared shared;
  shared.engine = engine_.get();
  shared.how = how;
  std::promise<void> release;
  shared.release = release.get_future().share();
  auto replaced = shared.replaced.get_future();
  // However the test ends, the old Update is let go and the engine waits for it before `shared`
  // goes.
  struct Ending {
    std::promise<void>& release;
    std::unique_ptr<lt::TaskManager>& engine;
    bool released = false;
    void Release() {
      if (!released) release.set_value();
      released = true;
    }
    ~Ending() {
      Release();
      engine.reset();
    }
  } ending{release, engine_};
  ReplacedInItsUpdate* const first = how == SameAddress::kFreedBlock
                                         ? new ReplacedInItsUpdate(&shared, true)
                                         : new (shared.storage) ReplacedInItsUpdate(&shared, true);
  engine_->RegisterTaskResultObserver(first);

  ASSERT_EQ(engine_->AssignTask(TaskMode::Connect, 7), ErrorType::Success);
  ASSERT_EQ(replaced.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto end_replacement = [&] {
    engine_->RemoveTaskResultObserver(shared.replacement);
    if (how == SameAddress::kFreedBlock) {
      delete shared.replacement;
    } else {
      shared.replacement->~ReplacedInItsUpdate();
    }
  };
  if (!shared.same_address) {
    ending.Release();
    end_replacement();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator kept the freed block back; the same storage case "
                    "shares the address here";
#else
    FAIL() << "the allocator did not hand the freed block back: nothing was tried";
#endif
  }
  // Results published while the old Update runs, each once the one before has been handed out.
  constexpr int kResults = 3;
  for (int i = 0; i < kResults; ++i) {
    ASSERT_EQ(AssignWhenIdle([&] { return engine_->AssignTask(TaskMode::Connect, 7); }),
              ErrorType::Success);
    WaitUntilResultHandedOut();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(shared.replacement_calls.load(), 0);
  ending.Release();
  EXPECT_TRUE(WaitUntilCalls(shared.replacement_calls, kResults))
      << shared.replacement_calls.load() << " of " << kResults << " results";
  // No result beyond them.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  end_replacement();
  EXPECT_EQ(shared.replacement_calls.load(), kResults);
  EXPECT_FALSE(shared.overlapped.load());
}

INSTANTIATE_TEST_SUITE_P(TaskManager, ReplacedAtTheSameAddress,
                         ::testing::Values(SameAddress::kFreedBlock, SameAddress::kSameStorage),
                         [](const auto& info) { return std::string(SameAddressName(info.param)); });

// Removes itself and registers itself again inside its first Update, then holds that Update until
// released; counts its Updates and notes two at once.
struct RejoiningObserver : common::Observer<lt::TaskResult> {
  void Update(const lt::TaskResult&) override {
    if (inside.fetch_add(1) > 0) overlapped.store(true);
    if (calls.fetch_add(1) == 0) {
      if (before_rejoining) before_rejoining();
      engine->RemoveTaskResultObserver(this);
      engine->RegisterTaskResultObserver(this);
      rejoined.set_value();
      release.wait_for(std::chrono::seconds(20));
    }
    inside.fetch_sub(1);
  }
  lt::TaskManager* engine = nullptr;
  std::function<void()> before_rejoining;
  std::atomic<int> inside{0};
  std::atomic<int> calls{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> rejoined;
  std::shared_future<void> release;
};

// An observer that removes itself and registers itself again from inside its Update is never
// called twice at once: a result published while that Update still runs waits for it, and is
// handed over once it has returned.
TEST_F(TaskManagerTest, AnObserverRegisteredAgainInsideItsUpdateIsNeverCalledTwiceAtOnce) {
  RejoiningObserver rejoining;
  std::promise<void> release;
  rejoining.engine = engine_.get();
  rejoining.release = release.get_future().share();
  auto rejoined = rejoining.rejoined.get_future();
  engine_->RegisterTaskResultObserver(&rejoining);

  ASSERT_EQ(engine_->AssignTask(TaskMode::Connect, 7), ErrorType::Success);
  ASSERT_EQ(rejoined.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // A second result, handed out while the first Update still runs.
  ASSERT_EQ(AssignWhenIdle([&] { return engine_->AssignTask(TaskMode::Connect, 7); }),
            ErrorType::Success);
  WaitUntilResultHandedOut();
  // Time for a second delivery, were there one beside the first, to enter the Update.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rejoining.calls.load(), 1);
  release.set_value();
  EXPECT_TRUE(WaitUntilCalls(rejoining.calls, 2));
  engine_->RemoveTaskResultObserver(&rejoining);
  EXPECT_FALSE(rejoining.overlapped.load());
  EXPECT_EQ(rejoining.calls.load(), 2);
}

// An observer that removes itself from inside its Update while a host thread removes it too, and
// then destroys it: that removal waits until the Update has returned, as any removal of an observer
// whose delivery runs does.
TEST_F(TaskManagerTest, ARemovalWaitsForTheUpdateInWhichTheObserverRemovedItself) {
  struct Leaving : common::Observer<lt::TaskResult> {
    void Update(const lt::TaskResult&) override {
      engine->RemoveTaskResultObserver(this);
      removed.set_value();
      release.wait_for(std::chrono::seconds(20));
      returned.store(true);
    }
    lt::TaskManager* engine = nullptr;
    std::promise<void> removed;
    std::shared_future<void> release;
    std::atomic<bool> returned{false};
  } leaving;
  std::promise<void> release;
  leaving.engine = engine_.get();
  leaving.release = release.get_future().share();
  auto removed = leaving.removed.get_future();
  engine_->RegisterTaskResultObserver(&leaving);

  ASSERT_EQ(engine_->AssignTask(TaskMode::Connect, 7), ErrorType::Success);
  ASSERT_EQ(removed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto removal = std::async(std::launch::async, [&] {
    engine_->RemoveTaskResultObserver(&leaving);
    return leaving.returned.load();
  });
  // A removal that does not wait returns meanwhile.
  removal.wait_for(std::chrono::milliseconds(300));
  release.set_value();
  ASSERT_EQ(removal.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(removal.get());
}

// An observer that removes and registers itself again from inside its Update while a host thread
// is removing it (waiting for that Update): it registers last, so it stays, and it is still the
// same observer, never called twice at once.
TEST_F(TaskManagerTest,
       AnObserverRegisteredAgainInsideItsUpdateDuringAnOutsideRemovalIsCalledOnce) {
  RejoiningObserver rejoining;
  std::promise<void> release;
  std::promise<void> started_promise;
  std::promise<void> removal_begun;
  rejoining.before_rejoining = [&, begun = removal_begun.get_future().share()] {
    started_promise.set_value();
    begun.wait_for(std::chrono::seconds(20));
    // The host thread's removal then waits for this Update.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  rejoining.engine = engine_.get();
  rejoining.release = release.get_future().share();
  auto started = started_promise.get_future();
  auto rejoined = rejoining.rejoined.get_future();
  engine_->RegisterTaskResultObserver(&rejoining);

  ASSERT_EQ(engine_->AssignTask(TaskMode::Connect, 7), ErrorType::Success);
  ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto removal = std::async(std::launch::async, [&] {
    removal_begun.set_value();
    engine_->RemoveTaskResultObserver(&rejoining);
  });
  ASSERT_EQ(rejoined.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(AssignWhenIdle([&] { return engine_->AssignTask(TaskMode::Connect, 7); }),
            ErrorType::Success);
  WaitUntilResultHandedOut();
  // Time for a second adapter's delivery, were there one, to enter the Update.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release.set_value();
  if (removal.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the removal and the observer's Update wait for each other";
    std::_Exit(1);  // the waiting threads cannot be joined
  }
  engine_->RemoveTaskResultObserver(&rejoining);
  EXPECT_FALSE(rejoining.overlapped.load());
}

// Six task-result observers that remove and register themselves and each other from inside their
// Updates while a host thread removes and registers them and tasks end one after another: every
// call returns, and no observer ever has two Updates at once. An observer removes only those after
// it in the row: two Updates that each remove the other would wait for each other for ever.
TEST_F(TaskManagerTest, ObserverChurnFromInsideAndOutsideTheUpdatesNeverOverlapsOrHangs) {
  struct Churning : common::Observer<lt::TaskResult> {
    void Update(const lt::TaskResult&) override {
      if (inside.exchange(true)) overlaps.fetch_add(1);
      std::uint32_t r = draws.fetch_add(1) * 2654435761u + 977u * index;
      r ^= r >> 13;
      if (!quiet.load()) {
        if (r & 1u) engine->RemoveTaskResultObserver(this);
        engine->RegisterTaskResultObserver((*row)[(r >> 2) % row->size()].get());
        if ((r & 2u) && index + 1 < row->size()) {
          engine->RemoveTaskResultObserver(
              (*row)[index + 1 + (r >> 8) % (row->size() - index - 1)].get());
        }
        if (r & 4u) engine->RegisterTaskResultObserver(this);
      }
      inside.store(false);
    }
    lt::TaskManager* engine = nullptr;
    std::vector<std::unique_ptr<Churning>>* row = nullptr;
    std::size_t index = 0;
    std::atomic<std::uint32_t> draws{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> quiet{false};
    std::atomic<int> overlaps{0};
  };
  std::vector<std::unique_ptr<Churning>> row;
  for (std::size_t i = 0; i < 6; ++i) {
    row.push_back(std::make_unique<Churning>());
    row[i]->engine = engine_.get();
    row[i]->row = &row;
    row[i]->index = i;
    engine_->RegisterTaskResultObserver(row[i].get());
  }
  auto churn = std::async(std::launch::async, [&] {
    std::atomic<bool> stop{false};
    std::thread tasks([&] {
      while (!stop.load()) {
        if (engine_->AssignTask(TaskMode::Connect, 7) != ErrorType::Success) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
      auto* o = row[static_cast<std::size_t>(round) % row.size()].get();
      engine_->RemoveTaskResultObserver(o);
      engine_->RegisterTaskResultObserver(o);
    }
    stop.store(true);
    tasks.join();
    for (auto& o : row) o->quiet.store(true);
    // No result is handed out any more: once each removal has returned, no Update runs.
    for (auto& o : row) engine_->RemoveTaskResultObserver(o.get());
    for (auto& o : row) EXPECT_FALSE(o->inside.load());
  });
  if (churn.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "a removal and a delivery wait for each other";
    std::_Exit(1);  // the waiting threads cannot be joined
  }
  for (const auto& o : row) EXPECT_EQ(o->overlaps.load(), 0);
  // An Update that was still running may have registered some again: the engine goes first.
  engine_.reset();
}

TEST_F(TaskManagerTest, DisconnectDuringAConnectIsBounded) {
  ASSERT_EQ(engine_->AssignTask(TaskMode::Connect, lt::IpAddress{}), ErrorType::Success);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(engine_->Disconnect(), ErrorType::Success);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  const ErrorType result = results_.ErrorOf(TaskMode::Connect, std::chrono::seconds(1));
  EXPECT_NE(result, ErrorType::Success);
  EXPECT_NE(result, ErrorType::InternalError);  // a result did arrive
  EXPECT_FALSE(engine_->IsConnected());
}

// A Disconnect, or the engine's destruction, that begins while the connect task makes its last
// step wins: the connect ends TaskAborted rather than telling the host it connected during the
// shut-down, the engine stays disconnected, and the next connect succeeds.
class ShutDownAtTheConnectsEnd : public TaskManagerTest,
                                 public ::testing::WithParamInterface<bool> {};

TEST_P(ShutDownAtTheConnectsEnd, AbortsTheConnect) {
  const bool destroy = GetParam();
  sim::TrackerSimulator simulator;
  ASSERT_TRUE(StartTracker(simulator));

  // The connect task waits at its last step until the shut-down has stopped it.
  auto gate = HoldConnectAtItsLastStep();
  auto reached = gate->reached.get_future();
  const lt::IpAddress address{"127.0.0.1", ""};
  ASSERT_EQ(engine_->AssignTask(TaskMode::Connect, address), ErrorType::Success);
  ASSERT_EQ(reached.wait_for(std::chrono::seconds(20)), std::future_status::ready);

  std::unique_ptr<lt::TaskManager> doomed = destroy ? std::move(engine_) : nullptr;
  auto shut_down = std::async(std::launch::async, [&] {
    if (doomed) {
      doomed.reset();
    } else {
      engine_->Disconnect();
    }
  });
  // The tracker has its abort once the shut-down has stopped the task.
  const bool stopped = WaitUntil(
      [&] { return !simulator.RequestsFor(LaserTrackerCommunication::AbortProcedure).empty(); });
  gate->release.set_value();
  ASSERT_TRUE(stopped);
  ASSERT_EQ(shut_down.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(results_.ErrorOf(TaskMode::Connect), ErrorType::TaskAborted);
  if (destroy) return;

  EXPECT_FALSE(engine_->IsConnected());
  engine_->SetConnectPause(nullptr);
  ASSERT_EQ(AssignWhenIdle([&] { return engine_->AssignTask(TaskMode::Connect, address); }),
            ErrorType::Success);
  EXPECT_EQ(results_.ErrorOf(TaskMode::Connect), ErrorType::Success);
  EXPECT_TRUE(engine_->IsConnected());
  engine_->Disconnect();
}

INSTANTIATE_TEST_SUITE_P(TaskManager, ShutDownAtTheConnectsEnd, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Destroy" : "Disconnect"; });

// A second connect while the first is running is refused, and the first one's result (and every
// later task's) still reaches the first host's callback.
TEST_F(TaskManagerTest, ARefusedConnectKeepsTheRunningConnectsCallback) {
  sim::TrackerSimulator simulator;
  ASSERT_TRUE(StartTracker(simulator));

  auto gate = HoldConnectAtItsLastStep();
  std::future<void> at_pause = gate->reached.get_future();
  const lt::IpAddress address{"127.0.0.1", ""};
  TaskResultLog first;
  TaskResultLog second;
  ASSERT_EQ(engine_->AssignConnect(address, &TaskResultLog::Callback, &first), ErrorType::Success);
  ASSERT_EQ(at_pause.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(engine_->AssignConnect(address, &TaskResultLog::Callback, &second),
            ErrorType::OtherTaskOnGoing);
  gate->release.set_value();

  EXPECT_EQ(first.ErrorOf(TaskMode::Connect), ErrorType::Success);
  engine_->SetConnectPause(nullptr);
  EXPECT_EQ(AssignWhenIdle([&] { return engine_->AssignTask(TaskMode::Home, lt::HomeParams{}); }),
            ErrorType::Success);
  first.ErrorOf(TaskMode::Home);
  EXPECT_EQ(second.Count(), 0u);
  EXPECT_EQ(results_.Count(), 0u);
  engine_->Disconnect();
}

// A Disconnect while a move is under way: the closing link cuts the task's wait for the move's
// end, and the task may end before the Disconnect looks any further (here it is held until the
// engine is idle again). The move it began still goes on, so the closing abort is written all
// the same and the tracker stands still.
TEST_F(TaskManagerTest, DisconnectWritesTheAbortForAMoveWhoseTaskTheClosingEnded) {
  sim::TrackerSimulator simulator;
  ASSERT_TRUE(StartTracker(simulator));
  simulator.SetAngularSpeed(5.0);  // 60 degrees: 12 s
  ASSERT_EQ(engine_->AssignTask(TaskMode::Connect, lt::IpAddress{"127.0.0.1", ""}),
            ErrorType::Success);
  ASSERT_EQ(results_.ErrorOf(TaskMode::Connect), ErrorType::Success);
  ASSERT_EQ(AssignWhenIdle([&] {
              return engine_->AssignTask(TaskMode::JogTo, lt::JogParams{60.0f, 0.0f, true});
            }),
            ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return simulator.IsMoving(); }));
  ErrorType jog = ErrorType::InternalError;
  bool idle = false;
  engine_->SetClosingPause([&] {
    jog = results_.ErrorOf(TaskMode::JogTo);
    idle = WaitUntil([&] { return !engine_->IsTaskRunning(); });
  });
  EXPECT_EQ(engine_->Disconnect(), ErrorType::Success);
  engine_->SetClosingPause(nullptr);
  EXPECT_EQ(jog, ErrorType::TaskAborted);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(WaitUntil([&] { return !simulator.IsMoving(); }, std::chrono::seconds(2)));
  EXPECT_EQ(simulator.RequestsFor(LaserTrackerCommunication::AbortProcedure).size(), 1u);
}

TEST_F(TaskManagerTest, FreshSampleIsHandedOutOnceAndZeroStampNeverCounts) {
  lt::RealTimeInfo info;
  lt::RealTimeInfo sample;
  sample.time_stamp = 0;
  engine_->Update(sample);
  EXPECT_FALSE(engine_->WaitForNewRealTimeData(info, std::chrono::milliseconds(50)));
  sample.time_stamp = 9;
  sample.az = 1.5f;
  engine_->Update(sample);
  ASSERT_TRUE(engine_->WaitForNewRealTimeData(info, std::chrono::milliseconds(50)));
  EXPECT_EQ(info.az, 1.5f);
  engine_->Update(sample);
  EXPECT_FALSE(engine_->WaitForNewRealTimeData(info, std::chrono::milliseconds(50)));
  sample.time_stamp = 10;
  engine_->Update(sample);
  EXPECT_TRUE(engine_->WaitForNewRealTimeData(info, std::chrono::milliseconds(50)));
}

TEST_F(TaskManagerTest, StabilityWaitComparesAzimuthsAcrossTheSeam) {
  // 180.0 and -179.999 are 0.001 apart.
  Feed(-179.999f, 45.0f);
  EXPECT_EQ(engine_->WaitForEncoderStability(180.0f, 45.0f, 0), ErrorType::Success);
}

TEST_F(TaskManagerTest, StabilityWaitOnSensorAnglesWrapsToo) {
  Feed(0.0f, 10.0f, -0.005f);
  EXPECT_EQ(engine_->WaitForEncoderStability(359.99f, 10.0f, 1), ErrorType::Success);
}

TEST_F(TaskManagerTest, StabilityWaitEndsPromptlyOnAbort) {
  Feed(10.0f, 10.0f);  // far from the target: never settles
  std::thread aborter([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    engine_->AbortProcedure();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(engine_->WaitForEncoderStability(50.0f, 10.0f, 0), ErrorType::TaskAborted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  aborter.join();
}

TEST_F(TaskManagerTest, StabilityWaitWithoutSamplesEndsOnAbort) {
  std::thread aborter([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    engine_->AbortProcedure();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(engine_->WaitForEncoderStability(0.0f, 0.0f, 0), ErrorType::TaskAborted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  aborter.join();
}

TEST_F(TaskManagerTest, LegacyHomeStopsWithoutTheParameterFileAndChecksTheSize) {
  // Not on the protobuf link: the legacy path. Its home angles come from the parameter file,
  // which is not read, so it stops there before anything moves.
  EXPECT_EQ(engine_->Home(std::any(lt::HomeParams{lt::SmrSize::HalfInch, 0.0f})),
            ErrorType::PRMFileNotRead);
  EXPECT_EQ(engine_->Home(std::any(lt::HomeParams{static_cast<lt::SmrSize>(3), 0.0f})),
            ErrorType::InvalidInputParameter);
  // An abort before the task starts leaves it before its first step.
  engine_->AbortProcedure();
  EXPECT_EQ(engine_->Home(std::any(lt::HomeParams{})), ErrorType::TaskAborted);
}

}  // namespace
}  // namespace tovik::testing
