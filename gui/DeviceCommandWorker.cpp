// The worker that keeps a window's waiting device calls off the GUI thread.
#include "DeviceCommandWorker.h"

#include <QCoreApplication>
#include <QEvent>
#include <algorithm>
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

  DeviceCommandCore(const FacadeCore* facade_in, QObject* receiver_in)
      : facade(facade_in), receiver(receiver_in) {}

  void Proc();

  const FacadeCore* const facade;

  std::mutex mutex;  // the members below
  std::condition_variable wake;
  std::deque<Call> queue;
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

void DeviceCommandCore::Proc() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return finishing || detached || !queue.empty(); });
    if (finishing || queue.empty()) break;
    Call next = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    ErrorType result = ErrorType::InternalError;
    try {
      result = next.call();
    } catch (...) {
      // Nothing leaves the thread; the window shows the failure as any other.
    }
    // What the call holds goes before the facade may: FinishCallsOf waits for the lock below.
    next.call = nullptr;
    lock.lock();
    // Posted under the lock: once Stop has set the flag, nothing more reaches the GUI thread.
    if (detached || finishing) continue;
    const QtHandOffScope posting;
    QCoreApplication::postEvent(receiver, new CallEndEvent(next.id, result));
  }
  done = true;
}

DeviceCommandWorker::DeviceCommandWorker(QObject* parent, const FacadeCore* facade)
    : QObject(parent), core_(std::make_shared<DeviceCommandCore>(facade, this)) {
  JoinDoneWorkers();
  std::lock_guard<std::mutex> lock(WorkersMutex());
  Workers().push_back(core_);
}

DeviceCommandWorker::~DeviceCommandWorker() { Stop(); }

bool DeviceCommandWorker::Queue(std::function<ErrorType()> call, std::size_t bound, CallId id) {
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
  }
  core_->wake.notify_one();
  return true;
}

bool DeviceCommandWorker::Run(std::function<ErrorType()> call, std::function<void(ErrorType)> end,
                              CallId* id) {
  const CallId number = next_id_++;
  if (!Queue(std::move(call), kMaxQueuedDeviceCalls, number)) return false;
  ends_[number] = std::move(end);
  if (id) *id = number;
  return true;
}

bool DeviceCommandWorker::RunAtClose(std::function<ErrorType()> call) {
  return Queue(std::move(call), kMaxQueuedDeviceCalls + 1, next_id_++);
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
  return true;
}

void DeviceCommandWorker::Stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->detached = true;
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
