// The beamview facade: subscriptions, callbacks and the forwarders to the device.
#include "SeekcamDeviceAccess.h"

#include <cstring>

#include "DeviceCommandWorker.h"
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

SeekcamDeviceAccess::SeekcamDeviceAccess(std::shared_ptr<LaserTrackerDevice> device,
                                         const char* qt_library_path)
    : device_(std::move(device)),
      gui_(std::make_unique<SeekcamGui>(qt_library_path ? QString::fromUtf8(qt_library_path)
                                                        : QString())) {}

SeekcamDeviceAccess::~SeekcamDeviceAccess() {
  if (device_) {
    device_->RemoveTaskResultObserver(this);
    device_->RemoveCameraFrameProcessorObserver(this);
  }
  gui_->DeleteWindows();
  gui_.reset();
  // The windows' calls still waiting use this object: the one running is waited for, the rest
  // are dropped, so that a hung tracker holds the teardown for one call's deadline at most.
  DeviceCommandWorker::FinishCallsOf(this);
  std::lock_guard<std::mutex> lock(callback_mutex_);
  video_callback_ = nullptr;
  task_callback_ = nullptr;
  jog_end_callback_ = nullptr;
}

ErrorType SeekcamDeviceAccess::OpenSeekcamControlWindow() {
  {
    std::lock_guard<std::mutex> lock(subscription_mutex_);
    frames_wanted_ = true;
    // Opened before the device was connected: the refusal is tried again at every Open.
    if (device_ && !frames_subscribed_) {
      frames_subscribed_ =
          device_->RegisterCameraFrameProcessorObserver(this) == ErrorType::Success;
    }
    jog_ends_wanted_ = true;
    TakeResultsIfWanted();
  }
  return gui_->ShowControlWindow(this, mode_);
}

ErrorType SeekcamDeviceAccess::CloseSeekcamControlWindow() {
  SeekcamWindowClosing();
  return gui_->CloseControlWindow();
}

ErrorType SeekcamDeviceAccess::OpenDrelCalibrationWindow() {
  {
    std::lock_guard<std::mutex> lock(subscription_mutex_);
    results_wanted_ = true;
    TakeResultsIfWanted();
  }
  return gui_->ShowCalibrationWizard(this);
}

ErrorType SeekcamDeviceAccess::CloseDrelCalibrationWindow() {
  {
    std::lock_guard<std::mutex> lock(subscription_mutex_);
    results_wanted_ = false;
    DropResultsUnlessWanted();
  }
  return gui_->CloseCalibrationWizard();
}

ErrorType SeekcamDeviceAccess::WaitForSeekcamWindowClosing() {
  return gui_->WaitForControlWindowClosing();
}

void SeekcamDeviceAccess::SeekcamWindowClosing() {
  std::lock_guard<std::mutex> lock(subscription_mutex_);
  frames_wanted_ = false;
  if (device_) device_->RemoveCameraFrameProcessorObserver(this);
  frames_subscribed_ = false;
  jog_ends_wanted_ = false;
  DropResultsUnlessWanted();
}

void SeekcamDeviceAccess::TakeResultsIfWanted() {
  // Opened before the device was connected: the refusal is tried again at the next chance.
  if (device_ && (results_wanted_ || jog_ends_wanted_) && !results_subscribed_) {
    results_subscribed_ = device_->RegisterTaskResultObserver(this) == ErrorType::Success;
  }
}

void SeekcamDeviceAccess::DropResultsUnlessWanted() {
  if (results_wanted_ || jog_ends_wanted_) return;
  if (device_) device_->RemoveTaskResultObserver(this);
  results_subscribed_ = false;
}

void SeekcamDeviceAccess::UpdateUi(const SeekcamOperationMode& mode) {
  mode_ = mode;
  gui_->ApplyMode(mode);
}

void SeekcamDeviceAccess::RegisterVideoStreamCallbackFunction(
    std::function<void(const ImageWithSmr&)> callback, const void* owner) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  video_callback_ = std::move(callback);
  video_owner_ = owner;
}

void SeekcamDeviceAccess::RemoveVideoStreamCallbackFunction() {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  video_callback_ = nullptr;
  video_owner_ = nullptr;
}

void SeekcamDeviceAccess::RemoveVideoStreamCallbackFunction(const void* owner) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  if (video_owner_ != owner) return;
  video_callback_ = nullptr;
  video_owner_ = nullptr;
}

void SeekcamDeviceAccess::RegisterTaskStatusCallbackFunction(
    std::function<void(const TaskResult&)> callback, const void* owner) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  task_callback_ = std::move(callback);
  task_owner_ = owner;
}

void SeekcamDeviceAccess::RemoveTaskStatusCallbackFunction() {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  task_callback_ = nullptr;
  task_owner_ = nullptr;
}

void SeekcamDeviceAccess::RemoveTaskStatusCallbackFunction(const void* owner) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  if (task_owner_ != owner) return;
  task_callback_ = nullptr;
  task_owner_ = nullptr;
}

void SeekcamDeviceAccess::RegisterJogEndCallbackFunction(
    std::function<void(const TaskResult&)> callback, const void* owner) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  jog_end_callback_ = std::move(callback);
  jog_end_owner_ = owner;
}

void SeekcamDeviceAccess::RemoveJogEndCallbackFunction() {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  jog_end_callback_ = nullptr;
  jog_end_owner_ = nullptr;
}

void SeekcamDeviceAccess::RemoveJogEndCallbackFunction(const void* owner) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  if (jog_end_owner_ != owner) return;
  jog_end_callback_ = nullptr;
  jog_end_owner_ = nullptr;
}

void SeekcamDeviceAccess::Update(const ImageWithSmr& frame) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  if (video_callback_) video_callback_(frame);
}

void SeekcamDeviceAccess::Update(const TaskResult& result) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  if (task_callback_) task_callback_(result);
  if (jog_end_callback_ && result.task_mode == TaskMode::PointToSpherical) {
    jog_end_callback_(result);
  }
}

ErrorType SeekcamDeviceAccess::AbortProcedure() {
  return device_ ? device_->AbortProcedure() : ErrorType::DeviceNotConnected;
}

void SeekcamDeviceAccess::GetErrorMessage(const ErrorType& error, char* buffer) {
  if (!buffer) return;
  if (device_) {
    device_->GetErrorMessage(error, buffer);
  } else {
    buffer[0] = '\0';
  }
}

DrelMeasurement SeekcamDeviceAccess::GetDrelMeasurementData() {
  return device_ ? device_->GetDrelMeasurementData() : DrelMeasurement{};
}

ErrorType SeekcamDeviceAccess::GetRealTimeData(RealTimeInfo& info) {
  return device_ ? device_->GetRealTimeData(info) : ErrorType::DeviceNotConnected;
}

ErrorType SeekcamDeviceAccess::GetVideoResolution(float& width, float& height) {
  return device_ ? device_->GetDisplayResolution(width, height) : ErrorType::DeviceNotConnected;
}

ErrorType SeekcamDeviceAccess::Home(SmrSize size) {
  return device_ ? device_->Home(size, 0.0f) : ErrorType::DeviceNotConnected;
}

ErrorType SeekcamDeviceAccess::JogTo(float az, float el) {
  if (!device_) return ErrorType::DeviceNotConnected;
  {
    // A camera window opened before the device was connected subscribes now.
    std::lock_guard<std::mutex> lock(subscription_mutex_);
    TakeResultsIfWanted();
  }
  PolarVector3<float, 1> target;
  target.az = az;
  target.el = el;
  target.distance = 1000.0f;
  return device_->PointToSpherical(target, false);
}

ErrorType SeekcamDeviceAccess::DrelMeasure() {
  if (!device_) return ErrorType::DeviceNotConnected;
  {
    // A wizard opened before the device was connected subscribes now.
    std::lock_guard<std::mutex> lock(subscription_mutex_);
    TakeResultsIfWanted();
  }
  return device_->DrelMeasure();
}

ErrorType SeekcamDeviceAccess::SetSeekcamOperationMode(const SeekcamOperationMode& mode) {
  return device_ ? device_->SetSeekcamOperationMode(mode) : ErrorType::DeviceNotConnected;
}

ErrorType SeekcamDeviceAccess::SetDrelParameters(const DrelParameters& parameters) {
  return device_ ? device_->SetDrelParameters(parameters) : ErrorType::DeviceNotConnected;
}

ErrorType SeekcamDeviceAccess::WriteDrelParameters() {
  return device_ ? device_->WriteDrelParameters() : ErrorType::DeviceNotConnected;
}

ErrorType SeekcamDeviceAccess::SetReflectorType(SeekcamReflectorType type) {
  return device_ ? device_->SetReflectorType(type) : ErrorType::DeviceNotConnected;
}

ErrorType SeekcamDeviceAccess::StartMultiSmrMeasurement(unsigned int count,
                                                        MeasurementResultCallback callback,
                                                        void* user_data) {
  return device_ ? device_->StartMultiSmrMeasurement(count, callback, user_data)
                 : ErrorType::DeviceNotConnected;
}

ErrorType SeekcamDeviceAccess::StopMultiSmrMeasurement() {
  return device_ ? device_->StopMeasurement() : ErrorType::DeviceNotConnected;
}

ErrorType SeekcamDeviceAccess::UserClick(float x, float y) {
  return device_ ? device_->UserClick(x, y) : ErrorType::DeviceNotConnected;
}

}  // namespace tovik::lt
