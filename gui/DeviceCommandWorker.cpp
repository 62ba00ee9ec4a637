// The worker that keeps a window's waiting device calls off the GUI thread.
#include "DeviceCommandWorker.h"

#include <QCoreApplication>
#include <QEvent>

#include "QtHandOffScope.h"

namespace tovik::lt {

namespace {

const QEvent::Type kCallEndEvent = static_cast<QEvent::Type>(QEvent::User + 403);

// Carries one call's result from the worker's thread to the GUI thread.
class CallEndEvent : public QEvent {
 public:
  CallEndEvent(std::uint64_t id, ErrorType result) : QEvent(kCallEndEvent), id_(id), result_(result) {}
  std::uint64_t Id() const { return id_; }
  ErrorType Result() const { return result_; }

 private:
  std::uint64_t id_;
  ErrorType result_;
};

}  // namespace

DeviceCommandWorker::DeviceCommandWorker(QObject* parent) : QObject(parent) {}

DeviceCommandWorker::~DeviceCommandWorker() { Stop(); }

bool DeviceCommandWorker::Run(std::function<ErrorType()> call, std::function<void(ErrorType)> end) {
  if (stopped_ || !call) return false;
  const std::uint64_t id = next_id_++;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.size() >= kMaxQueuedDeviceCalls) return false;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { WorkerProc(); });
      } catch (...) {
        return false;
      }
    }
    queue_.push_back(Call{id, std::move(call)});
  }
  wake_.notify_one();
  ends_[id] = std::move(end);
  return true;
}

void DeviceCommandWorker::Stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  ends_.clear();
  QCoreApplication::removePostedEvents(this, kCallEndEvent);
}

void DeviceCommandWorker::WorkerProc() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Call next = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    ErrorType result = ErrorType::InternalError;
    try {
      result = next.call();
    } catch (...) {
      // Nothing leaves the thread; the window shows the failure as any other.
    }
    next.call = nullptr;
    lock.lock();
    // Posted under the lock: once Stop has set the flag, nothing more reaches the GUI thread.
    if (stopping_) continue;
    const QtHandOffScope posting;
    QCoreApplication::postEvent(this, new CallEndEvent(next.id, result));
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
  if (end && !stopped_) end(end_event->Result());
  return true;
}

}  // namespace tovik::lt
