// The worker that keeps a window's waiting device calls off the GUI thread.
#include "DeviceCommandWorker.h"

#include <QCoreApplication>
#include <QEvent>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "QtHandOffScope.h"

namespace tovik::lt {

// The part of a worker its thread uses; it outlives the window while calls remain.
class DeviceCommandCore {
 public:
  struct Call {
    DeviceCommandWorker::CallId id;
    std::function<ErrorType()> call;
  };

  // The calls a window left to do as it closed: those numbered up to `through`, in the order
  // `order` among every closing of the process.
  struct Closing {
    std::uint64_t order;
    DeviceCommandWorker::CallId through;
  };

  DeviceCommandCore(const FacadeCore* facade_in, QObject* receiver_in)
      : facade(facade_in), receiver(receiver_in) {}

  void Proc();
  // Marks the calls queued or under way as what the window leaves to do as it closes, unless an
  // earlier mark covers them. Caller holds `mutex`.
  void MarkClosing();
  // False once the calls the closing `closing` covers have all been made or dropped. Caller
  // holds `mutex`.
  bool ClosingPending(const Closing& closing) const;
  // The closings that the call `id` of this worker must follow: every closing of the process so
  // far, or, for a call that is part of this worker's own closing, the closings before it.
  // Caller holds `mutex`.
  std::uint64_t ClosingsBefore(DeviceCommandWorker::CallId id) const;
  // Waits (at most kClosingWorkWait) until the other workers of the facade have made what their
  // closings up to `order` left to do; past the bound, what they have not started is dropped.
  // True when none of it is pending, so the call may be made. Thread: this worker's.
  bool FollowClosings(std::uint64_t order);

  const FacadeCore* const facade;

  std::mutex mutex;  // the members below
  std::condition_variable wake;
  std::deque<Call> queue;
  // The call under way, 0 when none.
  DeviceCommandWorker::CallId running = 0;
  // The closings of this worker whose calls have not all been made, oldest first.
  std::vector<Closing> closings;
  QObject* receiver;       // the ends are posted to it until detached
  bool detached = false;   // stopped: no end is handed back; the thread ends once the queue is empty
  bool finishing = false;  // the facade goes: the thread ends after the running call
  bool done = false;       // the thread has made its last call, or was never started
  std::thread thread;      // started with the first call, by the GUI thread
};

namespace {

const QEvent::Type kCallEndEvent = static_cast<QEvent::Type>(QEvent::User + 403);

// Carries one call's result from the worker's thread to the GUI thread.
class CallEndEvent : public QEvent {
 public:
  CallEndEvent(DeviceCommandWorker::CallId id, ErrorType result)
      : QEvent(kCallEndEvent), id_(id), result_(result) {}
  DeviceCommandWorker::CallId Id() const { return id_; }
  ErrorType Result() const { return result_; }

 private:
  DeviceCommandWorker::CallId id_;
  ErrorType result_;
};

// Every worker whose thread may still run or wait to be joined. A thread holds its core by
// pointer: the list keeps the core until the thread is joined. Never freed: a thread left
// running at the end of the process finds it.
std::mutex& WorkersMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<std::shared_ptr<DeviceCommandCore>>& Workers() {
  static auto* workers = new std::vector<std::shared_ptr<DeviceCommandCore>>();
  return *workers;
}

// Takes out of the list the cores that `pick` chooses (under the list's lock).
template <typename Pick>
std::vector<std::shared_ptr<DeviceCommandCore>> TakeWorkers(Pick pick) {
  std::vector<std::shared_ptr<DeviceCommandCore>> taken;
  std::lock_guard<std::mutex> lock(WorkersMutex());
  auto& workers = Workers();
  const auto kept = std::stable_partition(workers.begin(), workers.end(),
                                          [&](const auto& core) { return !pick(*core); });
  taken.assign(std::make_move_iterator(kept), std::make_move_iterator(workers.end()));
  workers.erase(kept, workers.end());
  return taken;
}

// Every closing of the process gets the next number of this count.
std::atomic<std::uint64_t> g_closings{0};

// Told whenever a worker has made or dropped a call, or its facade goes: the calls waiting for
// another window's closing work look again.
std::mutex& ProgressMutex() {
  static std::mutex mutex;
  return mutex;
}
std::condition_variable& ProgressChanged() {
  static auto* changed = new std::condition_variable();
  return *changed;
}
std::uint64_t g_progress = 0;  // under ProgressMutex()

void TellProgress() {
  {
    std::lock_guard<std::mutex> lock(ProgressMutex());
    ++g_progress;
  }
  ProgressChanged().notify_all();
}

std::uint64_t ProgressSeen() {
  std::lock_guard<std::mutex> lock(ProgressMutex());
  return g_progress;
}

// Waits until progress after `seen` is told, or until `deadline`.
void WaitForProgress(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(ProgressMutex());
  ProgressChanged().wait_until(lock, deadline, [seen] { return g_progress != seen; });
}

// The workers of `facade` but `self`, as they are now.
std::vector<std::shared_ptr<DeviceCommandCore>> OthersOf(const DeviceCommandCore& self) {
  std::vector<std::shared_ptr<DeviceCommandCore>> others;
  std::lock_guard<std::mutex> lock(WorkersMutex());
  for (const auto& core : Workers()) {
    if (core.get() != &self && core->facade == self.facade) others.push_back(core);
  }
  return others;
}

// Joins the threads that have made their last call (at once: they only return).
void JoinDoneWorkers() {
  const auto done = TakeWorkers([](DeviceCommandCore& core) {
    std::lock_guard<std::mutex> lock(core.mutex);
    return core.done;
  });
  for (const auto& core : done) {
    if (core->thread.joinable()) core->thread.join();
  }
}

}  // namespace

void DeviceCommandCore::MarkClosing() {
  DeviceCommandWorker::CallId through = running;
  if (!queue.empty()) through = std::max(through, queue.back().id);
  if (through == 0 || (!closings.empty() && closings.back().through >= through)) return;
  closings.push_back(Closing{++g_closings, through});
}

bool DeviceCommandCore::ClosingPending(const Closing& closing) const {
  return (running != 0 && running <= closing.through) ||
         (!queue.empty() && queue.front().id <= closing.through);
}

std::uint64_t DeviceCommandCore::ClosingsBefore(DeviceCommandWorker::CallId id) const {
  for (const Closing& closing : closings) {
    if (id <= closing.through) return closing.order - 1;
  }
  return g_closings.load();
}

bool DeviceCommandCore::FollowClosings(std::uint64_t order) {
  // Whether a closing up to `order` of another worker still has calls to make; with `drop`, the
  // calls of such closings that have not started are taken out first (their ends get the time-out).
  const auto pending = [this, order](bool drop) {
    bool any = false;
    for (const auto& other : OthersOf(*this)) {
      std::lock_guard<std::mutex> lock(other->mutex);
      for (const Closing& closing : other->closings) {
        if (closing.order > order) break;
        while (drop && !other->queue.empty() && other->queue.front().id <= closing.through) {
          const DeviceCommandWorker::CallId dropped = other->queue.front().id;
          other->queue.pop_front();
          if (other->detached || other->finishing) continue;
          const QtHandOffScope posting;
          QCoreApplication::postEvent(other->receiver,
                                      new CallEndEvent(dropped, ErrorType::TaskOperationTimeout));
        }
        any = any || other->ClosingPending(closing);
      }
    }
    return any;
  };
  const auto deadline = std::chrono::steady_clock::now() + kClosingWorkWait;
  for (;;) {
    const std::uint64_t seen = ProgressSeen();
    if (!pending(false)) return true;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (finishing) return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    WaitForProgress(seen, deadline);
  }
  // What a closed window left and has not started by now is not made at all: it must not reach
  // the work that follows. A call of it still under way keeps this one from being made beside it.
  const bool under_way = pending(true);
  TellProgress();
  return !under_way;
}

void DeviceCommandCore::Proc() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return finishing || detached || !queue.empty(); });
    if (finishing || queue.empty()) break;
    // What closed windows left to do on the device goes first: their aborts and stops must not
    // reach work started after them. The call stays in the queue meanwhile, so that it may still
    // be withdrawn, or dropped as the facade goes.
    const DeviceCommandWorker::CallId id = queue.front().id;
    const std::uint64_t order = ClosingsBefore(id);
    lock.unlock();
    const bool follows = FollowClosings(order);
    lock.lock();
    if (finishing) break;
    if (queue.empty() || queue.front().id != id) continue;
    Call next = std::move(queue.front());
    queue.pop_front();
    running = next.id;
    lock.unlock();
    // Refused unmade when a closed window's call is still under way past the bound.
    ErrorType result = ErrorType::TaskOperationTimeout;
    if (follows) {
      result = ErrorType::InternalError;
      try {
        result = next.call();
      } catch (...) {
        // Nothing leaves the thread; the window shows the failure as any other.
      }
    }
    // What the call holds goes before the facade may: FinishCallsOf waits for the lock below.
    next.call = nullptr;
    lock.lock();
    running = 0;
    closings.erase(std::remove_if(closings.begin(), closings.end(),
                                  [this](const Closing& c) { return !ClosingPending(c); }),
                   closings.end());
    TellProgress();
    // Posted under the lock: once Stop has set the flag, nothing more reaches the GUI thread.
    if (detached || finishing) continue;
    const QtHandOffScope posting;
    QCoreApplication::postEvent(receiver, new CallEndEvent(next.id, result));
  }
  done = true;
  lock.unlock();
  TellProgress();
}

DeviceCommandWorker::DeviceCommandWorker(QObject* parent, const FacadeCore* facade)
    : QObject(parent), core_(std::make_shared<DeviceCommandCore>(facade, this)) {
  JoinDoneWorkers();
  std::lock_guard<std::mutex> lock(WorkersMutex());
  Workers().push_back(core_);
}

DeviceCommandWorker::~DeviceCommandWorker() { Stop(); }

bool DeviceCommandWorker::Queue(std::function<ErrorType()> call, std::size_t bound, CallId id,
                                bool closing) {
  if (stopped_ || !call) return false;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (core_->finishing || core_->queue.size() >= bound) return false;
    if (!core_->thread.joinable()) {
      try {
        // The list of workers keeps the core until this thread is joined.
        core_->thread = std::thread([core = core_.get()] { core->Proc(); });
      } catch (...) {
        return false;
      }
    }
    core_->queue.push_back(DeviceCommandCore::Call{id, std::move(call)});
    if (closing) core_->MarkClosing();
  }
  core_->wake.notify_one();
  return true;
}

bool DeviceCommandWorker::Run(std::function<ErrorType()> call, std::function<void(ErrorType)> end,
                              CallId* id) {
  const CallId number = next_id_++;
  if (!Queue(std::move(call), kMaxQueuedDeviceCalls, number, false)) return false;
  ends_[number] = std::move(end);
  if (id) *id = number;
  return true;
}

bool DeviceCommandWorker::RunAtClose(std::function<ErrorType()> call) {
  return Queue(std::move(call), kMaxQueuedDeviceCalls + 1, next_id_++, true);
}

bool DeviceCommandWorker::Withdraw(CallId id) {
  DeviceCommandCore::Call taken;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    auto& queue = core_->queue;
    const auto found = std::find_if(queue.begin(), queue.end(),
                                    [id](const DeviceCommandCore::Call& c) { return c.id == id; });
    if (found == queue.end()) return false;
    taken = std::move(*found);
    queue.erase(found);
  }
  ends_.erase(id);
  TellProgress();
  return true;
}

void DeviceCommandWorker::Stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->detached = true;
    // What is still queued or under way is what the window leaves to do.
    core_->MarkClosing();
    if (!core_->thread.joinable()) core_->done = true;
  }
  core_->wake.notify_one();
  ends_.clear();
  QCoreApplication::removePostedEvents(this, kCallEndEvent);
  JoinDoneWorkers();
}

void DeviceCommandWorker::FinishCallsOf(const FacadeCore* facade,
                                        const std::function<void()>& meanwhile) {
  const auto mine =
      TakeWorkers([facade](const DeviceCommandCore& core) { return core.facade == facade; });
  for (const auto& core : mine) {
    std::deque<DeviceCommandCore::Call> dropped;
    {
      std::lock_guard<std::mutex> lock(core->mutex);
      core->finishing = true;
      dropped.swap(core->queue);
    }
    core->wake.notify_one();
    dropped.clear();
  }
  // A call waiting for another window's closing work goes at once.
  TellProgress();
  if (meanwhile) meanwhile();
  // No Run starts a thread once the flag is set; the running calls are waited for here, side by
  // side, each bounded by its own device call.
  for (const auto& core : mine) {
    if (core->thread.joinable()) core->thread.join();
  }
}

bool DeviceCommandWorker::event(QEvent* event) {
  if (event->type() != kCallEndEvent) return QObject::event(event);
  const auto* end_event = static_cast<const CallEndEvent*>(event);
  const auto found = ends_.find(end_event->Id());
  if (found == ends_.end()) return true;
  // Taken out first: the end may open a box whose event loop hands back the next end.
  const std::function<void(ErrorType)> end = std::move(found->second);
  ends_.erase(found);
  bool finishing = false;
  {
    // An end posted just before the facade went must not reach it through the window.
    std::lock_guard<std::mutex> lock(core_->mutex);
    finishing = core_->finishing;
  }
  if (end && !stopped_ && !finishing) end(end_event->Result());
  return true;
}

}  // namespace tovik::lt
