// Runs a window's device calls that may wait for the tracker on a thread of their own, and hands
// each call's end back to the GUI thread.
#pragma once

#include <QObject>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "ErrorType.h"

namespace tovik::lt {

// Calls waiting at most on one worker; a further Run is refused. A window disables the controls
// that would start another call while one runs, so the bound is not reached in use.
constexpr std::size_t kMaxQueuedDeviceCalls = 4;

// A short command waits for the tracker's answer for seconds when the tracker hangs; run on the
// GUI thread it would freeze the window (no pictures, no stale marks, no input) for that long.
// Each window owns one worker: its calls run one after another on the worker's thread, in the
// order given, and each call's end runs on the GUI thread as a posted event, never inside Run.
// Stop drops the ends not yet handed back and waits until the calls given have been made (an
// abort asked for on closing still reaches the tracker): every device call has its own deadline
// and the queue its bound, so the wait is bounded, and no call waits for the GUI thread.
// Thread: the GUI thread (the thread the worker was made on), except the calls themselves.
class DeviceCommandWorker : public QObject {
 public:
  explicit DeviceCommandWorker(QObject* parent);
  ~DeviceCommandWorker() override;

  DeviceCommandWorker(const DeviceCommandWorker&) = delete;
  DeviceCommandWorker& operator=(const DeviceCommandWorker&) = delete;

  // Queues `call`; once it has returned, `end` gets its result on the GUI thread (an empty `end`:
  // nothing is handed back). False, and neither runs, when stopped or kMaxQueuedDeviceCalls are
  // waiting.
  bool Run(std::function<ErrorType()> call, std::function<void(ErrorType)> end = {});
  // True from Run until the call's end has run (or the call was dropped).
  bool Busy() const { return !ends_.empty(); }
  // See the class. Called again, does nothing. No call is taken afterwards.
  void Stop();

 protected:
  bool event(QEvent* event) override;

 private:
  struct Call {
    std::uint64_t id;
    std::function<ErrorType()> call;
  };

  void WorkerProc();

  // The ends waiting for their call, by call; GUI thread only.
  std::map<std::uint64_t, std::function<void(ErrorType)>> ends_;
  std::uint64_t next_id_ = 1;
  bool stopped_ = false;  // GUI thread's view

  std::mutex mutex_;  // the members below
  std::condition_variable wake_;
  std::deque<Call> queue_;
  bool stopping_ = false;
  std::thread thread_;  // started with the first call
};

}  // namespace tovik::lt
