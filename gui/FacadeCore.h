// The part of the facade its windows and their device calls use, shared with them so that it
// outlives the facade while any of them still holds it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "SeekcamDeviceAccess.h"

namespace tovik::lt {

struct WindowSet;

// How long a wizard's closing abort, and the facade's going, wait for the end of a volumetric-check
// measurement they abort, so that the next one (a newer wizard's, a new facade's) is not refused as
// another task under way: the aborted measurement first puts the tracker's saved parameters back,
// asked again for up to LaserTrackerDevice::kDrelRepeatWindow while the tracker does not
// acknowledge them; a second more for the last answer and the end's delivery. Counted from the
// abort's start.
constexpr std::chrono::milliseconds kAbortedMeasurementEndWait =
    LaserTrackerDevice::kDrelRepeatWindow + std::chrono::seconds(1);

// The device reference, the callbacks and the subscriptions of one facade. The facade's public
// members forward here; the windows and the calls on their workers hold it by shared pointer.
// Once the facade has let go of it (Go) it refuses every device call with DeviceNotConnected
// (GetErrorMessage writes the empty text, GetDrelMeasurementData gives zeros), stores no callback
// and subscribes to nothing: what a window or a call still does afterwards reaches no device.
// Thread: any, except Windows (the GUI thread's data).
class FacadeCore {
 public:
  // `subscriber` is the facade, which the device delivers to; used until Go.
  FacadeCore(std::shared_ptr<LaserTrackerDevice> device, SeekcamDeviceAccess* subscriber,
             std::shared_ptr<WindowSet> windows);

  FacadeCore(const FacadeCore&) = delete;
  FacadeCore& operator=(const FacadeCore&) = delete;

  // The facade goes: unsubscribes it from the device, drops the callbacks and the device
  // reference; calls under way keep theirs until they return. Waits for the callbacks running on
  // other threads, not for one it is called from. Gives the device (may be empty) for what the
  // facade still does with it as it goes.
  std::shared_ptr<LaserTrackerDevice> Go();
  bool Gone() const;

  // True once after a multi-SMR start that the device took and no stop followed: a run the
  // windows may have left going. Forgets it.
  bool TakeRunLeftGoing();
  // A wizard made for this facade owes the device its closing abort (or its accept's homing)
  // until that call has been made (WizardClosingDone). TakeAbortOwed: true once while a wizard
  // still owes it, as the facade goes (which ends the wizards as closing them does); forgets it.
  void WizardOwesAbort();
  void WizardClosingDone();
  bool TakeAbortOwed();
  // How many volumetric-check measurements the device has taken through this facade.
  std::uint64_t MeasurementsStarted() const;
  // The wizard's closing abort: aborts the device's procedure and, while a measurement started
  // through this facade may still run, waits for its end (see kAbortedMeasurementEndWait).
  ErrorType AbortMeasurement();
  // While a measurement started through this facade may still run, waits for its end, until
  // `deadline` at most; with `handed_on`, also until the facade's task-status callback has had
  // that end, when the facade takes task results (so that a measurement started later is not
  // handed it as its own).
  void WaitForMeasurementEnd(std::chrono::steady_clock::time_point deadline, bool handed_on);
  // The facade's last step as it goes, once no call of its windows runs any more: the device no
  // longer tells it of measurements' ends. `device` is the one Go gave.
  void StopWatchingMeasurements(LaserTrackerDevice& device);

  // The windows of the facade (GUI thread only).
  const std::shared_ptr<WindowSet>& Windows() const { return windows_; }
  // True when the device delivers its pictures red first (the legacy camera).
  bool FramesRedFirst() const;

  // Subscriptions, as the facade's Open and Close members and the camera window's closing want
  // them (see SeekcamDeviceAccess).
  void CameraWindowOpening();
  void CameraWindowClosing();
  void WizardOpening();
  void WizardClosing();

  // The callbacks, as the facade's members of the same names.
  void RegisterVideoStreamCallbackFunction(std::function<void(const ImageWithSmr&)> callback,
                                           const void* owner);
  void RemoveVideoStreamCallbackFunction();
  void RemoveVideoStreamCallbackFunction(const void* owner);
  void RegisterTaskStatusCallbackFunction(std::function<void(const TaskResult&)> callback,
                                          const void* owner);
  void RemoveTaskStatusCallbackFunction();
  void RemoveTaskStatusCallbackFunction(const void* owner);
  void RegisterJogEndCallbackFunction(std::function<void(const TaskResult&)> callback,
                                      const void* owner);
  void RemoveJogEndCallbackFunction();
  void RemoveJogEndCallbackFunction(const void* owner);
  void Update(const ImageWithSmr& frame);
  void Update(const TaskResult& result);

  // The forwarders, as the facade's.
  ErrorType AbortProcedure();
  void GetErrorMessage(const ErrorType& error, char* buffer);
  DrelMeasurement GetDrelMeasurementData();
  ErrorType GetRealTimeData(RealTimeInfo& info);
  ErrorType GetVideoResolution(float& width, float& height);
  ErrorType Home(SmrSize size);
  ErrorType JogTo(float az, float el);
  ErrorType DrelMeasure();
  ErrorType SetSeekcamOperationMode(const SeekcamOperationMode& mode);
  ErrorType SetDrelParameters(const DrelParameters& parameters);
  ErrorType WriteDrelParameters();
  ErrorType SetReflectorType(SeekcamReflectorType type);
  ErrorType StartMultiSmrMeasurement(unsigned int count, MeasurementResultCallback callback,
                                     void* user_data);
  ErrorType StopMultiSmrMeasurement();
  ErrorType UserClick(float x, float y);

 private:
  // The three callbacks, and one being called: its slot, the owner it was registered with, the
  // calling thread.
  enum class Slot { kVideo, kTaskStatus, kJogEnd };
  struct RunningCall {
    Slot slot;
    const void* owner;
    std::thread::id thread;
  };

  // Counts the ends of the device's volumetric-check measurements, whichever window wants task
  // results: registered with the first measurement started through the facade, until it goes.
  class MeasurementWatch : public common::Observer<TaskResult> {
   public:
    explicit MeasurementWatch(FacadeCore& core) : core_(core) {}
    void Update(const TaskResult& result) override;

   private:
    FacadeCore& core_;
  };

  // The device while the facade is there; a caller keeps its copy for the call.
  std::shared_ptr<LaserTrackerDevice> Device() const;
  // True while the last measurement started through the facade has not been seen to end. Caller
  // holds device_mutex_.
  bool MeasurementMayRun() const;
  // Calls the callback stored in `slot` (`stored`, registered by `stored_owner`) with `record`,
  // without the lock, so that it may replace or remove callbacks and end the facade; marked in
  // running_ meanwhile.
  template <typename Callback, typename Record>
  void Call(Slot slot, const Callback& stored, const void* const& stored_owner,
            const Record& record);
  // Once a callback was stored or emptied: waits until no call of `slot` runs on another thread,
  // only of those made with `owner` unless it is null (one running on this thread is the
  // caller's own: it is not waited for, nor is one on a thread that waits here for a call on
  // this thread). Caller holds `lock` on callback_mutex_.
  void WaitForCalls(std::unique_lock<std::mutex>& lock, Slot slot, const void* owner);
  // True when `waiter` waits in WaitForCalls for a call running on `thread`. Caller holds
  // callback_mutex_.
  bool WaitsForCallOn(std::thread::id waiter, std::thread::id thread) const;
  // Subscribe to the device's task results while a window wants them (at once, or by the closing
  // whose removal is under way), and mark them dropped once none does: true when they are to be
  // removed (RemoveWithoutTheLock). Caller holds subscription_mutex_.
  void TakeResultsIfWanted();
  bool DropResultsUnlessWanted();
  // Removes the facade's frames and task results from the device, as marked, with `lock` (on
  // subscription_mutex_) released meanwhile: a removal waits for a delivery under way, whose
  // callback may end the facade or call a member that takes the lock. Then subscribes again what
  // an Open wanted meanwhile, which the removal may have undone.
  void RemoveWithoutTheLock(std::unique_lock<std::mutex>& lock, bool frames, bool results);

  const std::shared_ptr<WindowSet> windows_;

  mutable std::mutex device_mutex_;  // the members below up to the callbacks' lock
  std::shared_ptr<LaserTrackerDevice> device_;
  bool gone_ = false;
  bool run_may_be_going_ = false;
  int aborts_owed_ = 0;
  std::uint64_t measurements_started_ = 0;
  // The measurement ends the watch has seen; the count before the last measurement started through
  // the facade, and whether the watch was registered for it.
  std::uint64_t measurement_ends_ = 0;
  std::uint64_t ends_before_measurement_ = 0;
  bool measurement_watched_ = false;
  // The measurement ends handed to the task-status callback, the count before the last
  // measurement started through the facade, and whether the facade takes task results now.
  std::uint64_t ends_handed_on_ = 0;
  std::uint64_t handed_on_before_measurement_ = 0;
  bool results_flowing_ = false;
  std::condition_variable measurement_ended_;

  std::mutex callback_mutex_;  // the callbacks, their owners and the calls running
  std::condition_variable call_ended_;
  std::vector<RunningCall> running_;
  // The waits in WaitForCalls under way: the slot and owner waited for, the waiting thread.
  std::vector<RunningCall> waiting_;
  std::thread::id going_thread_;  // the thread that ends the facade (Go), once it does
  std::function<void(const ImageWithSmr&)> video_callback_;
  std::function<void(const TaskResult&)> task_callback_;
  std::function<void(const TaskResult&)> jog_end_callback_;
  // Who registered each callback (null: the host, or nobody).
  const void* video_owner_ = nullptr;
  const void* task_owner_ = nullptr;
  const void* jog_end_owner_ = nullptr;
  bool callbacks_closed_ = false;  // gone: nothing is stored any more

  std::mutex subscription_mutex_;  // the members below
  // The facade; null once gone, so that nothing subscribes it afterwards.
  SeekcamDeviceAccess* subscriber_;
  bool frames_wanted_ = false;  // between Open and Close of the camera window
  bool frames_subscribed_ = false;
  bool results_wanted_ = false;   // between Open and Close of the wizard
  bool jog_ends_wanted_ = false;  // between Open and Close of the camera window
  bool results_subscribed_ = false;
  // Removals under way without the lock; a subscription wanted meanwhile is left to the last.
  int frame_removals_ = 0;
  int result_removals_ = 0;
  MeasurementWatch watch_{*this};
  bool watching_ = false;  // watch_ is registered with the device
};

}  // namespace tovik::lt
