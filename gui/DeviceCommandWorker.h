// Runs a window's device calls that may wait for the tracker on a thread of their own, and hands
// each call's end back to the GUI thread.
#pragma once

#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "ErrorType.h"

namespace tovik::lt {

class DeviceCommandCore;
class FacadeCore;

// Calls waiting at most on one worker; a further Run is refused. A window disables the controls
// that would start another call while one runs, so the bound is not reached in use. A call asked
// for by closing (RunAtClose) may take one place more.
constexpr std::size_t kMaxQueuedDeviceCalls = 4;

// How long a call waits, on its worker's thread, for what the facade's closed windows left to do
// on the device (see DeviceCommandWorker): longer than a few of their calls take on a tracker
// that answers late, and than one takes on a tracker that has gone silent.
constexpr std::chrono::milliseconds kClosingWorkWait{10000};

// A short command waits for the tracker's answer for seconds when the tracker hangs; run on the
// GUI thread it would freeze the window (no pictures, no stale marks, no input) for that long.
// Each window owns one worker: its calls run one after another on the worker's thread, in the
// order given, and each call's end runs on the GUI thread as a posted event, never inside Run.
//
// Closing never waits for a call: Stop drops the ends not yet handed back and returns at once.
// The calls given, an abort asked for on closing among them, are still made one after another on
// the worker's thread, which then ends by itself; nothing it does after Stop reaches the window,
// and a call holds the facade's core (shared) and values, never the window.
// What a window leaves to do as it closes (the calls queued or under way at its RunAtClose, or at
// Stop) is made before any call of the facade's other workers that starts after that closing, or
// not at all: such a call waits on its own worker's thread until the closed window's calls have
// been made, at most kClosingWorkWait; then the closed window's calls not yet started are dropped,
// and while one of them is still under way the waiting call is not made (its end gets
// TaskOperationTimeout). Closings follow each other in the same way, in the order they came, so
// a closing abort never reaches a measurement started after it. For the camera window's closing
// stop the links' own order mostly gives this already, so no test can show the rule there: the
// stop ends only a multi-SMR run, which among the facade's windows only a newer camera window's
// start begins, and that start must first switch the tracker and the camera, whose links carry
// one command at a time, behind the closed window's call, which the stop follows at once on its
// worker's thread. The rule keeps the order when that thread is held up between the two, or when
// both starts wait for a run of the host's to free the measurement engine. The facade's
// destructor lets go of the core first, so that every device call made through it afterwards is
// refused at once, then ends the workers of its windows with FinishCallsOf: the calls not yet
// started are dropped and the one running is waited for (bounded by the one device call it is
// making), so an exit with a hung tracker waits for one deadline, not for one a call or a wait.
// Thread: the GUI thread (the thread the worker was made on), except the calls themselves and
// FinishCallsOf.
class DeviceCommandWorker : public QObject {
 public:
  using CallId = std::uint64_t;

  // `facade` is the core the calls use (see FinishCallsOf).
  DeviceCommandWorker(QObject* parent, const FacadeCore* facade);
  ~DeviceCommandWorker() override;

  DeviceCommandWorker(const DeviceCommandWorker&) = delete;
  DeviceCommandWorker& operator=(const DeviceCommandWorker&) = delete;

  // Queues `call`; once it has returned, `end` gets its result on the GUI thread (an empty `end`:
  // nothing is handed back). `id`, when given, receives the call's number for Withdraw. False,
  // and neither runs, when stopped or kMaxQueuedDeviceCalls are waiting.
  bool Run(std::function<ErrorType()> call, std::function<void(ErrorType)> end = {},
           CallId* id = nullptr);
  // Queues the call a window makes as it closes (an abort, a stop), which no end follows, and
  // marks it and the calls before it as what the window leaves to do (see the class). Taken
  // also with kMaxQueuedDeviceCalls waiting, not with one more: the close call among them does
  // the same. False when stopped.
  bool RunAtClose(std::function<ErrorType()> call);
  // Takes back a call that has not started: it is never made and its end never runs; true. False
  // when it has started (it runs to its end) or is not known.
  bool Withdraw(CallId id);
  // True from Run until the call's end has run (or the call was dropped).
  bool Busy() const { return !ends_.empty(); }
  // See the class; what is still queued or under way is what the window leaves to do. Called
  // again, does nothing. No call is taken afterwards.
  void Stop();

  // Ends every worker made for `facade`: no end is handed back any more, the calls not started
  // are dropped, and the running one is waited for; `meanwhile` (may be empty) runs after the
  // drop and before that wait. Thread: any but a worker's.
  static void FinishCallsOf(const FacadeCore* facade,
                            const std::function<void()>& meanwhile = {});

 protected:
  bool event(QEvent* event) override;

 private:
  // `closing`: the call is made as the window closes (RunAtClose).
  bool Queue(std::function<ErrorType()> call, std::size_t bound, CallId id, bool closing);

  // The ends waiting for their call, by call; GUI thread only.
  std::map<CallId, std::function<void(ErrorType)>> ends_;
  CallId next_id_ = 1;
  bool stopped_ = false;  // GUI thread's view
  // Shared with the thread and the list of workers, both of which may outlive this object.
  std::shared_ptr<DeviceCommandCore> core_;
};

}  // namespace tovik::lt
