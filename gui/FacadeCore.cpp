// The facade's shared part: the device reference, the callbacks and the subscriptions.
#include "FacadeCore.h"

#include <algorithm>

namespace tovik::lt {

template <typename Callback, typename Record>
void FacadeCore::Call(Slot slot, const Callback& stored, const void* const& stored_owner,
                      const Record& record) {
  Callback callback;
  RunningCall call{slot, nullptr, std::this_thread::get_id()};
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    if (callbacks_closed_ || !stored) return;
    callback = stored;
    call.owner = stored_owner;
    running_.push_back(call);
  }
  // Unmarked however the callback returns.
  struct Ended {
    FacadeCore& core;
    const RunningCall& call;
    ~Ended() {
      {
        std::lock_guard<std::mutex> lock(core.callback_mutex_);
        const auto it =
            std::find_if(core.running_.begin(), core.running_.end(), [this](const RunningCall& r) {
              return r.slot == call.slot && r.owner == call.owner && r.thread == call.thread;
            });
        if (it != core.running_.end()) core.running_.erase(it);
      }
      core.call_ended_.notify_all();
    }
  } ended{*this, call};
  callback(record);
}

bool FacadeCore::WaitsForCallOn(std::thread::id waiter, std::thread::id thread) const {
  return std::any_of(waiting_.begin(), waiting_.end(), [&](const RunningCall& wait) {
    return wait.thread == waiter &&
           std::any_of(running_.begin(), running_.end(), [&](const RunningCall& call) {
             return call.thread == thread && call.slot == wait.slot &&
                    (wait.owner == nullptr || call.owner == wait.owner);
           });
  });
}

void FacadeCore::WaitForCalls(std::unique_lock<std::mutex>& lock, Slot slot, const void* owner) {
  const std::thread::id self = std::this_thread::get_id();
  // Seen by a callback that this one may wait for: it does not wait for this one in turn.
  waiting_.push_back(RunningCall{slot, owner, self});
  call_ended_.notify_all();
  // No deadline: the caller may free what the callback uses once this returns. A callback must
  // return promptly (see SeekcamDeviceAccess). A callback that ends the facade is not waited for:
  // the facade's end waits for the other callbacks, this caller's among them. Nor is one that
  // waits here for a call on this thread (two callbacks replacing each other's): it cannot go on
  // before this caller's callback has returned, so waiting for it would wait for ever.
  call_ended_.wait(lock, [&] {
    return std::none_of(running_.begin(), running_.end(), [&](const RunningCall& call) {
      return call.slot == slot && (owner == nullptr || call.owner == owner) &&
             call.thread != self && call.thread != going_thread_ &&
             !WaitsForCallOn(call.thread, self);
    });
  });
  waiting_.erase(std::find_if(waiting_.begin(), waiting_.end(), [&](const RunningCall& wait) {
    return wait.thread == self && wait.slot == slot && wait.owner == owner;
  }));
}

FacadeCore::FacadeCore(std::shared_ptr<LaserTrackerDevice> device, SeekcamDeviceAccess* subscriber,
                       std::shared_ptr<WindowSet> windows)
    : windows_(std::move(windows)), device_(std::move(device)), subscriber_(subscriber) {}

std::shared_ptr<LaserTrackerDevice> FacadeCore::Device() const {
  std::lock_guard<std::mutex> lock(device_mutex_);
  return device_;
}

std::shared_ptr<LaserTrackerDevice> FacadeCore::Go() {
  {
    // A callback on another thread that waits for the one this runs in, as it replaces or empties
    // a callback, goes on: this waits for it below.
    std::lock_guard<std::mutex> lock(callback_mutex_);
    going_thread_ = std::this_thread::get_id();
  }
  call_ended_.notify_all();
  std::shared_ptr<LaserTrackerDevice> device;
  {
    std::lock_guard<std::mutex> lock(device_mutex_);
    gone_ = true;
    device = std::move(device_);
  }
  SeekcamDeviceAccess* subscriber = nullptr;
  {
    // Taken at once also from inside a delivery that a closing's removal waits for: no removal
    // holds the lock.
    std::lock_guard<std::mutex> lock(subscription_mutex_);
    subscriber = subscriber_;
    subscriber_ = nullptr;
    frames_subscribed_ = false;
    results_subscribed_ = false;
    std::lock_guard<std::mutex> flowing(device_mutex_);
    results_flowing_ = false;
  }
  measurement_ended_.notify_all();
  // Outside the lock: a removal waits for a delivery, which may call a forwarder that takes it.
  if (device && subscriber) {
    device->RemoveTaskResultObserver(subscriber);
    device->RemoveCameraFrameProcessorObserver(subscriber);
  }
  std::unique_lock<std::mutex> lock(callback_mutex_);
  callbacks_closed_ = true;
  video_callback_ = nullptr;
  task_callback_ = nullptr;
  jog_end_callback_ = nullptr;
  for (const Slot slot : {Slot::kVideo, Slot::kTaskStatus, Slot::kJogEnd}) {
    WaitForCalls(lock, slot, nullptr);
  }
  return device;
}

bool FacadeCore::Gone() const {
  std::lock_guard<std::mutex> lock(device_mutex_);
  return gone_;
}

bool FacadeCore::TakeRunLeftGoing() {
  std::lock_guard<std::mutex> lock(device_mutex_);
  const bool going = run_may_be_going_;
  run_may_be_going_ = false;
  return going;
}

void FacadeCore::WizardOwesAbort() {
  std::lock_guard<std::mutex> lock(device_mutex_);
  ++aborts_owed_;
}

void FacadeCore::WizardClosingDone() {
  std::lock_guard<std::mutex> lock(device_mutex_);
  if (aborts_owed_ > 0) --aborts_owed_;
}

bool FacadeCore::TakeAbortOwed() {
  std::lock_guard<std::mutex> lock(device_mutex_);
  const bool owed = aborts_owed_ > 0;
  aborts_owed_ = 0;
  return owed;
}

std::uint64_t FacadeCore::MeasurementsStarted() const {
  std::lock_guard<std::mutex> lock(device_mutex_);
  return measurements_started_;
}

void FacadeCore::MeasurementWatch::Update(const TaskResult& result) {
  if (result.task_mode != TaskMode::DrelMeasurement) return;
  {
    std::lock_guard<std::mutex> lock(core_.device_mutex_);
    ++core_.measurement_ends_;
  }
  core_.measurement_ended_.notify_all();
}

bool FacadeCore::MeasurementMayRun() const {
  return measurement_watched_ && measurement_ends_ == ends_before_measurement_;
}

ErrorType FacadeCore::AbortMeasurement() {
  const auto device = Device();
  if (!device) return ErrorType::DeviceNotConnected;
  const auto deadline = std::chrono::steady_clock::now() + kAbortedMeasurementEndWait;
  const ErrorType result = device->AbortProcedure();
  WaitForMeasurementEnd(deadline, true);
  return result;
}

void FacadeCore::WaitForMeasurementEnd(std::chrono::steady_clock::time_point deadline,
                                       bool handed_on) {
  std::unique_lock<std::mutex> lock(device_mutex_);
  if (!MeasurementMayRun()) return;
  measurement_ended_.wait_until(lock, deadline, [this, handed_on] {
    return !MeasurementMayRun() &&
           (!handed_on || !results_flowing_ || ends_handed_on_ != handed_on_before_measurement_);
  });
}

void FacadeCore::StopWatchingMeasurements(LaserTrackerDevice& device) {
  bool registered = false;
  {
    std::lock_guard<std::mutex> lock(subscription_mutex_);
    registered = watching_;
    watching_ = false;
  }
  // Waits for the watch's delivery under way, which takes no lock but device_mutex_.
  if (registered) device.RemoveTaskResultObserver(&watch_);
}

bool FacadeCore::FramesRedFirst() const {
  const auto device = Device();
  // The legacy camera (model 40 trackers) delivers its pictures red first.
  return device && device->GetDeviceInformation().device_model == DeviceModel::VeyraPro;
}

void FacadeCore::CameraWindowOpening() {
  std::lock_guard<std::mutex> lock(subscription_mutex_);
  frames_wanted_ = true;
  const auto device = Device();
  // Opened before the device was connected: the refusal is tried again at every Open.
  if (device && subscriber_ && !frames_subscribed_) {
    // While a closing takes the frames off, that closing subscribes them again when it is done.
    frames_subscribed_ =
        frame_removals_ > 0 ||
        device->RegisterCameraFrameProcessorObserver(subscriber_) == ErrorType::Success;
  }
  jog_ends_wanted_ = true;
  TakeResultsIfWanted();
}

void FacadeCore::CameraWindowClosing() {
  std::unique_lock<std::mutex> lock(subscription_mutex_);
  frames_wanted_ = false;
  jog_ends_wanted_ = false;
  // Only once: the removal waits for a frame delivery under way, which may be a host's callback
  // that closes the window and waits for the GUI thread, where the window's own closing comes
  // here again.
  const bool frames = frames_subscribed_;
  frames_subscribed_ = false;
  const bool results = DropResultsUnlessWanted();
  RemoveWithoutTheLock(lock, frames, results);
}

void FacadeCore::WizardOpening() {
  std::lock_guard<std::mutex> lock(subscription_mutex_);
  results_wanted_ = true;
  TakeResultsIfWanted();
}

void FacadeCore::WizardClosing() {
  std::unique_lock<std::mutex> lock(subscription_mutex_);
  results_wanted_ = false;
  RemoveWithoutTheLock(lock, false, DropResultsUnlessWanted());
}

void FacadeCore::TakeResultsIfWanted() {
  const auto device = Device();
  // Opened before the device was connected: the refusal is tried again at the next chance.
  if (device && subscriber_ && (results_wanted_ || jog_ends_wanted_) && !results_subscribed_) {
    // While a closing takes the results off, that closing subscribes them again when it is done.
    if (result_removals_ > 0) {
      results_subscribed_ = true;
      return;
    }
    results_subscribed_ = device->RegisterTaskResultObserver(subscriber_) == ErrorType::Success;
    std::lock_guard<std::mutex> lock(device_mutex_);
    results_flowing_ = results_subscribed_;
  }
}

bool FacadeCore::DropResultsUnlessWanted() {
  if (results_wanted_ || jog_ends_wanted_ || !results_subscribed_) return false;
  results_subscribed_ = false;
  {
    std::lock_guard<std::mutex> lock(device_mutex_);
    results_flowing_ = false;
  }
  measurement_ended_.notify_all();
  return true;
}

void FacadeCore::RemoveWithoutTheLock(std::unique_lock<std::mutex>& lock, bool frames,
                                      bool results) {
  const auto device = Device();
  SeekcamDeviceAccess* const subscriber = subscriber_;
  if (!device || !subscriber || (!frames && !results)) return;
  if (frames) ++frame_removals_;
  if (results) ++result_removals_;
  lock.unlock();
  if (frames) device->RemoveCameraFrameProcessorObserver(subscriber);
  if (results) device->RemoveTaskResultObserver(subscriber);
  lock.lock();
  if (frames) --frame_removals_;
  if (results) --result_removals_;
  // Gone meanwhile (the delivery waited for may have ended the facade): nothing is subscribed.
  if (subscriber_ != subscriber) return;
  // What an Open wanted meanwhile, which these removals may have undone, once none is under way.
  if (frames && frame_removals_ == 0 && frames_subscribed_) {
    frames_subscribed_ =
        device->RegisterCameraFrameProcessorObserver(subscriber) == ErrorType::Success;
  }
  if (results && result_removals_ == 0 && results_subscribed_) {
    results_subscribed_ = device->RegisterTaskResultObserver(subscriber) == ErrorType::Success;
    std::lock_guard<std::mutex> flowing(device_mutex_);
    results_flowing_ = results_subscribed_;
  }
}

// A window's registration (with an owner) waits for nothing: the callback it replaces is waited
// for by its own owner's removal, or by the host's. The host's waits as its members promise.
void FacadeCore::RegisterVideoStreamCallbackFunction(
    std::function<void(const ImageWithSmr&)> callback, const void* owner) {
  std::unique_lock<std::mutex> lock(callback_mutex_);
  if (callbacks_closed_) return;
  video_callback_ = std::move(callback);
  video_owner_ = owner;
  if (owner == nullptr) WaitForCalls(lock, Slot::kVideo, nullptr);
}

void FacadeCore::RemoveVideoStreamCallbackFunction() {
  std::unique_lock<std::mutex> lock(callback_mutex_);
  video_callback_ = nullptr;
  video_owner_ = nullptr;
  WaitForCalls(lock, Slot::kVideo, nullptr);
}

void FacadeCore::RemoveVideoStreamCallbackFunction(const void* owner) {
  std::unique_lock<std::mutex> lock(callback_mutex_);
  if (video_owner_ == owner) {
    video_callback_ = nullptr;
    video_owner_ = nullptr;
  }
  // Its own calls, also those begun before a newer owner replaced it.
  WaitForCalls(lock, Slot::kVideo, owner);
}

void FacadeCore::RegisterTaskStatusCallbackFunction(std::function<void(const TaskResult&)> callback,
                                                    const void* owner) {
  std::unique_lock<std::mutex> lock(callback_mutex_);
  if (callbacks_closed_) return;
  task_callback_ = std::move(callback);
  task_owner_ = owner;
  if (owner == nullptr) WaitForCalls(lock, Slot::kTaskStatus, nullptr);
}

void FacadeCore::RemoveTaskStatusCallbackFunction() {
  std::unique_lock<std::mutex> lock(callback_mutex_);
  task_callback_ = nullptr;
  task_owner_ = nullptr;
  WaitForCalls(lock, Slot::kTaskStatus, nullptr);
}

void FacadeCore::RemoveTaskStatusCallbackFunction(const void* owner) {
  std::unique_lock<std::mutex> lock(callback_mutex_);
  if (task_owner_ == owner) {
    task_callback_ = nullptr;
    task_owner_ = nullptr;
  }
  WaitForCalls(lock, Slot::kTaskStatus, owner);
}

void FacadeCore::RegisterJogEndCallbackFunction(std::function<void(const TaskResult&)> callback,
                                                const void* owner) {
  std::unique_lock<std::mutex> lock(callback_mutex_);
  if (callbacks_closed_) return;
  jog_end_callback_ = std::move(callback);
  jog_end_owner_ = owner;
  if (owner == nullptr) WaitForCalls(lock, Slot::kJogEnd, nullptr);
}

void FacadeCore::RemoveJogEndCallbackFunction() {
  std::unique_lock<std::mutex> lock(callback_mutex_);
  jog_end_callback_ = nullptr;
  jog_end_owner_ = nullptr;
  WaitForCalls(lock, Slot::kJogEnd, nullptr);
}

void FacadeCore::RemoveJogEndCallbackFunction(const void* owner) {
  std::unique_lock<std::mutex> lock(callback_mutex_);
  if (jog_end_owner_ == owner) {
    jog_end_callback_ = nullptr;
    jog_end_owner_ = nullptr;
  }
  WaitForCalls(lock, Slot::kJogEnd, owner);
}

void FacadeCore::Update(const ImageWithSmr& frame) {
  Call(Slot::kVideo, video_callback_, video_owner_, frame);
}

void FacadeCore::Update(const TaskResult& result) {
  Call(Slot::kTaskStatus, task_callback_, task_owner_, result);
  // Taken after the first has returned: it may have removed this one or ended the facade.
  if (result.task_mode == TaskMode::PointToSpherical) {
    Call(Slot::kJogEnd, jog_end_callback_, jog_end_owner_, result);
  }
  if (result.task_mode == TaskMode::DrelMeasurement) {
    {
      std::lock_guard<std::mutex> lock(device_mutex_);
      ++ends_handed_on_;
    }
    measurement_ended_.notify_all();
  }
}

ErrorType FacadeCore::AbortProcedure() {
  const auto device = Device();
  return device ? device->AbortProcedure() : ErrorType::DeviceNotConnected;
}

void FacadeCore::GetErrorMessage(const ErrorType& error, char* buffer) {
  if (!buffer) return;
  const auto device = Device();
  if (device) {
    device->GetErrorMessage(error, buffer);
  } else {
    buffer[0] = '\0';
  }
}

DrelMeasurement FacadeCore::GetDrelMeasurementData() {
  const auto device = Device();
  return device ? device->GetDrelMeasurementData() : DrelMeasurement{};
}

ErrorType FacadeCore::GetRealTimeData(RealTimeInfo& info) {
  const auto device = Device();
  return device ? device->GetRealTimeData(info) : ErrorType::DeviceNotConnected;
}

ErrorType FacadeCore::GetVideoResolution(float& width, float& height) {
  const auto device = Device();
  return device ? device->GetDisplayResolution(width, height) : ErrorType::DeviceNotConnected;
}

ErrorType FacadeCore::Home(SmrSize size) {
  const auto device = Device();
  return device ? device->Home(size, 0.0f) : ErrorType::DeviceNotConnected;
}

ErrorType FacadeCore::JogTo(float az, float el) {
  const auto device = Device();
  if (!device) return ErrorType::DeviceNotConnected;
  {
    // A camera window opened before the device was connected subscribes now.
    std::lock_guard<std::mutex> lock(subscription_mutex_);
    TakeResultsIfWanted();
  }
  PolarVector3<float, 1> target;
  target.az = az;
  target.el = el;
  target.distance = 1000.0f;
  return device->PointToSpherical(target, false);
}

ErrorType FacadeCore::DrelMeasure() {
  const auto device = Device();
  if (!device) return ErrorType::DeviceNotConnected;
  std::uint64_t ends = 0;
  std::uint64_t handed_on = 0;
  bool watched = false;
  {
    // A wizard opened before the device was connected subscribes now.
    std::lock_guard<std::mutex> lock(subscription_mutex_);
    TakeResultsIfWanted();
    // Not once the facade has gone: its going removes the watch after the last call.
    if (subscriber_ && !watching_) {
      watching_ = device->RegisterTaskResultObserver(&watch_) == ErrorType::Success;
    }
    watched = watching_;
    // Counted before the start: an end that comes before this call returns is seen as this one's.
    std::lock_guard<std::mutex> counts(device_mutex_);
    ends = measurement_ends_;
    handed_on = ends_handed_on_;
  }
  const ErrorType result = device->DrelMeasure();
  if (result == ErrorType::Success) {
    // Also when the facade went meanwhile: its going aborts it once this call has returned.
    std::lock_guard<std::mutex> lock(device_mutex_);
    ++measurements_started_;
    measurement_watched_ = watched;
    ends_before_measurement_ = ends;
    handed_on_before_measurement_ = handed_on;
  }
  return result;
}

ErrorType FacadeCore::SetSeekcamOperationMode(const SeekcamOperationMode& mode) {
  const auto device = Device();
  return device ? device->SetSeekcamOperationMode(mode) : ErrorType::DeviceNotConnected;
}

ErrorType FacadeCore::SetDrelParameters(const DrelParameters& parameters) {
  const auto device = Device();
  return device ? device->SetDrelParameters(parameters) : ErrorType::DeviceNotConnected;
}

ErrorType FacadeCore::WriteDrelParameters() {
  const auto device = Device();
  return device ? device->WriteDrelParameters() : ErrorType::DeviceNotConnected;
}

ErrorType FacadeCore::SetReflectorType(SeekcamReflectorType type) {
  const auto device = Device();
  return device ? device->SetReflectorType(type) : ErrorType::DeviceNotConnected;
}

ErrorType FacadeCore::StartMultiSmrMeasurement(unsigned int count,
                                               MeasurementResultCallback callback,
                                               void* user_data) {
  const auto device = Device();
  if (!device) return ErrorType::DeviceNotConnected;
  const ErrorType result = device->StartMultiSmrMeasurement(count, callback, user_data);
  if (result == ErrorType::Success) {
    // Also when the facade went meanwhile: its going stops the run once this call has returned.
    std::lock_guard<std::mutex> lock(device_mutex_);
    run_may_be_going_ = true;
  }
  return result;
}

ErrorType FacadeCore::StopMultiSmrMeasurement() {
  const auto device = Device();
  if (!device) return ErrorType::DeviceNotConnected;
  const ErrorType result = device->StopMeasurement();
  std::lock_guard<std::mutex> lock(device_mutex_);
  run_may_be_going_ = false;
  return result;
}

ErrorType FacadeCore::UserClick(float x, float y) {
  const auto device = Device();
  return device ? device->UserClick(x, y) : ErrorType::DeviceNotConnected;
}

}  // namespace tovik::lt
