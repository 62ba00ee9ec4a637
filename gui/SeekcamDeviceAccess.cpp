// The beamview facade: the way in for hosts; its shared core does the work.
#include "SeekcamDeviceAccess.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "DeviceCommandWorker.h"
#include "FacadeCore.h"
#include "SeekcamGui.h"

// The two observer instances beamview provides. Elsewhere than Windows the template already has
// default visibility, which its instances inherit; an attribute here would only be ignored.
#if defined(_WIN32)
#define BEAMVIEW_INSTANCE_API BEAMVIEW_API
#else
#define BEAMVIEW_INSTANCE_API
#endif
namespace tovik::common {
template class BEAMVIEW_INSTANCE_API Observer<lt::ImageWithSmr>;
template class BEAMVIEW_INSTANCE_API Observer<lt::TaskResult>;
}  // namespace tovik::common
#undef BEAMVIEW_INSTANCE_API

namespace tovik::lt {

namespace {

// The aborts the facade's going makes, each on a thread of its own, so that an abort waiting for a
// frozen tracker's verdict and a stop waiting for a run's end overlap rather than add up. The stop
// stays on the destructor's thread: called from a run's own callback it only asks, where on
// another thread it would wait for the callback that is destroying the facade. An abort waits for
// no callback.
class AbortsBeside {
 public:
  AbortsBeside() = default;
  AbortsBeside(const AbortsBeside&) = delete;
  AbortsBeside& operator=(const AbortsBeside&) = delete;
  ~AbortsBeside() { Join(); }

  void Abort(const std::shared_ptr<LaserTrackerDevice>& device) {
    try {
      threads_.emplace_back([device] { device->AbortProcedure(); });
      return;
    } catch (...) {
      // Without a thread of its own the abort is made here, its wait before the stop's.
    }
    device->AbortProcedure();
  }
  void Join() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace

SeekcamDeviceAccess::SeekcamDeviceAccess(std::shared_ptr<LaserTrackerDevice> device,
                                         const char* qt_library_path)
    : gui_(std::make_unique<SeekcamGui>(qt_library_path ? QString::fromUtf8(qt_library_path)
                                                        : QString())),
      core_(std::make_shared<FacadeCore>(std::move(device), this, gui_->Windows())) {}

SeekcamDeviceAccess::~SeekcamDeviceAccess() {
  // From here on the windows and their calls reach no device and no callback, whatever the
  // application's thread is doing: they hold the core, not this object. Called from inside a
  // callback, it waits for the callbacks running elsewhere, not for its own.
  const std::shared_ptr<LaserTrackerDevice> device = core_->Go();
  // Handed over without waiting: a busy application's thread must not hold this destructor, nor
  // this destructor the application's thread.
  gui_.reset();
  // The windows' calls still waiting are dropped, the one running is waited for. Meanwhile the
  // windows are ended on the device as closing them ends them, so that the waits overlap: a
  // wizard's procedure is aborted (its closing abort, were it queued, is among the calls dropped),
  // and a run the camera window left going is stopped (its stop waits for the run's own wait under
  // way, which the abort's overlaps as well).
  std::uint64_t measurements = 0;
  std::optional<std::chrono::steady_clock::time_point> aborted;
  AbortsBeside aborts;
  const auto abort = [&] {
    if (!aborted) aborted = std::chrono::steady_clock::now();
    aborts.Abort(device);
  };
  DeviceCommandWorker::FinishCallsOf(core_.get(), [&] {
    if (!device) return;
    measurements = core_->MeasurementsStarted();
    if (core_->TakeAbortOwed()) abort();
    if (core_->TakeRunLeftGoing()) device->StopMeasurement();
  });
  if (!device) return;
  // A measurement or a run whose start was under way may have taken the device after the abort
  // or the stop above.
  if (core_->MeasurementsStarted() != measurements) abort();
  if (core_->TakeRunLeftGoing()) device->StopMeasurement();
  // Every abort has reached the tracker before a new facade's work can.
  aborts.Join();
  // As the wizard's closing abort does: a new facade's measurement is not refused as another task
  // under way.
  if (aborted) core_->WaitForMeasurementEnd(*aborted + kAbortedMeasurementEndWait, false);
  core_->StopWatchingMeasurements(*device);
}

ErrorType SeekcamDeviceAccess::OpenSeekcamControlWindow() {
  core_->CameraWindowOpening();
  return gui_->ShowControlWindow(core_, mode_);
}

ErrorType SeekcamDeviceAccess::CloseSeekcamControlWindow() {
  SeekcamWindowClosing();
  return gui_->CloseControlWindow();
}

ErrorType SeekcamDeviceAccess::OpenDrelCalibrationWindow() {
  core_->WizardOpening();
  return gui_->ShowCalibrationWizard(core_);
}

ErrorType SeekcamDeviceAccess::CloseDrelCalibrationWindow() {
  core_->WizardClosing();
  return gui_->CloseCalibrationWizard();
}

ErrorType SeekcamDeviceAccess::WaitForSeekcamWindowClosing() {
  return gui_->WaitForControlWindowClosing();
}

void SeekcamDeviceAccess::SeekcamWindowClosing() { core_->CameraWindowClosing(); }

void SeekcamDeviceAccess::UpdateUi(const SeekcamOperationMode& mode) {
  mode_ = mode;
  gui_->ApplyMode(mode);
}

void SeekcamDeviceAccess::RegisterVideoStreamCallbackFunction(
    std::function<void(const ImageWithSmr&)> callback, const void* owner) {
  core_->RegisterVideoStreamCallbackFunction(std::move(callback), owner);
}

void SeekcamDeviceAccess::RemoveVideoStreamCallbackFunction() {
  core_->RemoveVideoStreamCallbackFunction();
}

void SeekcamDeviceAccess::RemoveVideoStreamCallbackFunction(const void* owner) {
  core_->RemoveVideoStreamCallbackFunction(owner);
}

void SeekcamDeviceAccess::RegisterTaskStatusCallbackFunction(
    std::function<void(const TaskResult&)> callback, const void* owner) {
  core_->RegisterTaskStatusCallbackFunction(std::move(callback), owner);
}

void SeekcamDeviceAccess::RemoveTaskStatusCallbackFunction() {
  core_->RemoveTaskStatusCallbackFunction();
}

void SeekcamDeviceAccess::RemoveTaskStatusCallbackFunction(const void* owner) {
  core_->RemoveTaskStatusCallbackFunction(owner);
}

void SeekcamDeviceAccess::RegisterJogEndCallbackFunction(
    std::function<void(const TaskResult&)> callback, const void* owner) {
  core_->RegisterJogEndCallbackFunction(std::move(callback), owner);
}

void SeekcamDeviceAccess::RemoveJogEndCallbackFunction() { core_->RemoveJogEndCallbackFunction(); }

void SeekcamDeviceAccess::RemoveJogEndCallbackFunction(const void* owner) {
  core_->RemoveJogEndCallbackFunction(owner);
}

// The callback may destroy this object: the core is held for the call, and nothing of this
// object is used after it.
void SeekcamDeviceAccess::Update(const ImageWithSmr& frame) {
  const std::shared_ptr<FacadeCore> core = core_;
  core->Update(frame);
}

void SeekcamDeviceAccess::Update(const TaskResult& result) {
  const std::shared_ptr<FacadeCore> core = core_;
  core->Update(result);
}

ErrorType SeekcamDeviceAccess::AbortProcedure() { return core_->AbortProcedure(); }

void SeekcamDeviceAccess::GetErrorMessage(const ErrorType& error, char* buffer) {
  core_->GetErrorMessage(error, buffer);
}

DrelMeasurement SeekcamDeviceAccess::GetDrelMeasurementData() {
  return core_->GetDrelMeasurementData();
}

ErrorType SeekcamDeviceAccess::GetRealTimeData(RealTimeInfo& info) {
  return core_->GetRealTimeData(info);
}

ErrorType SeekcamDeviceAccess::GetVideoResolution(float& width, float& height) {
  return core_->GetVideoResolution(width, height);
}

ErrorType SeekcamDeviceAccess::Home(SmrSize size) { return core_->Home(size); }

ErrorType SeekcamDeviceAccess::JogTo(float az, float el) { return core_->JogTo(az, el); }

ErrorType SeekcamDeviceAccess::DrelMeasure() { return core_->DrelMeasure(); }

ErrorType SeekcamDeviceAccess::SetSeekcamOperationMode(const SeekcamOperationMode& mode) {
  return core_->SetSeekcamOperationMode(mode);
}

ErrorType SeekcamDeviceAccess::SetDrelParameters(const DrelParameters& parameters) {
  return core_->SetDrelParameters(parameters);
}

ErrorType SeekcamDeviceAccess::WriteDrelParameters() { return core_->WriteDrelParameters(); }

ErrorType SeekcamDeviceAccess::SetReflectorType(SeekcamReflectorType type) {
  return core_->SetReflectorType(type);
}

ErrorType SeekcamDeviceAccess::StartMultiSmrMeasurement(unsigned int count,
                                                        MeasurementResultCallback callback,
                                                        void* user_data) {
  return core_->StartMultiSmrMeasurement(count, callback, user_data);
}

ErrorType SeekcamDeviceAccess::StopMultiSmrMeasurement() {
  return core_->StopMultiSmrMeasurement();
}

ErrorType SeekcamDeviceAccess::UserClick(float x, float y) { return core_->UserClick(x, y); }

}  // namespace tovik::lt
