// Device facade: builds and wires the components, checks requests and hands them on.
#include "LaserTrackerDevice.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "BeamhostVersion.h"
#include "core/ConfigurationHandler.h"
#include "core/ErrorMessages.h"
#include "core/Logger.h"
#include "core/ProtobufLogRouter.h"
#include "core/SilenceWatch.h"
#include "device/DeviceComponents.h"
#include "device/TaskManager.h"
#include "link/CommunicationLegacy.h"
#include "link/HardwareCommunication.h"
#include "measurement/DataCollection.h"
#include "sampling/DataSampler.h"

// The bounds the public header names are the ones the links and the engine keep.
static_assert(tovik::lt::LaserTrackerDevice::kTrackerSilenceLimit ==
              tovik::common::kPeerSilenceLimit);
// Each check fails the build when a component's bound and the header constant that names it
// differ, so the values a host reads from the header stay the ones the links and engines use.
static_assert(tovik::lt::LaserTrackerDevice::kTrackerQueryWait ==
              tovik::lt::CommunicationLegacy::kReplyTimeout);
static_assert(tovik::lt::LaserTrackerDevice::kTrackerQueryWait ==
              tovik::lt::HardwareCommunication::kPeerProbeWait);
static_assert(tovik::lt::LaserTrackerDevice::kTrackerQueryWait ==
              tovik::lt::CommunicationLegacy::kLateAnswerLimit);
static_assert(tovik::lt::LaserTrackerDevice::kConnectQueryRetry ==
              tovik::lt::CommunicationLegacy::kQueryRetryInterval);
static_assert(tovik::lt::LaserTrackerDevice::kConnectQueryLimit ==
              tovik::lt::CommunicationLegacy::kQueryLimit);
static_assert(tovik::lt::LaserTrackerDevice::kDisconnectWaitLimit ==
              tovik::lt::TaskManager::kDisconnectWaitLimit);
static_assert(tovik::lt::LaserTrackerDevice::kStopMeasurementWaitLimit ==
              tovik::lt::DataCollection::kStopWaitLimit);
static_assert(tovik::lt::LaserTrackerDevice::kDrelRepeatWindow ==
              tovik::lt::TaskManager::kDrelRepeatWindow);
static_assert(tovik::lt::LaserTrackerDevice::kLegacyCommandEffectWait ==
              tovik::lt::TaskManager::kLegacyCommandEffectWait);
static_assert(tovik::lt::LaserTrackerDevice::kLegacyCommandTries ==
              tovik::lt::TaskManager::kLegacyCommandTries);
// One header constant covers two waits: the task manager's wait for a legacy command's effect and
// the sampler's wait for its stream to start. Both must change together.
static_assert(tovik::lt::LaserTrackerDevice::kLegacyCommandEffectWait ==
              tovik::lt::DataSampler::kStreamStartWait);
static_assert(tovik::lt::LaserTrackerDevice::kLegacyCommandTries ==
              tovik::lt::DataSampler::kStreamStartTries);

namespace tovik::lt {

namespace {

// An array, not a pointer, so sizeof counts the terminating null and GetSdkVersionNumber copies
// the whole text with its terminator.
constexpr char kSdkVersion[] = BEAMHOST_SDK_VERSION_TEXT;
// A bare name: with no directory it is looked up relative to the process's working directory.
constexpr const char* kConfigurationFile = "LaserTrackerConfiguration.cfg";

// Both bounds are inclusive. With 100 and 3000, the values 100 and 3000 pass, and 99 and 3001
// fail.
bool InRange(unsigned int value, unsigned int low, unsigned int high) {
  return value >= low && value <= high;
}

// Only these twelve float fields are checked. The loop returns false at the first NaN or infinity
// and true when all are finite.
bool AllFinite(const DrelParameters& p) {
  for (const float v :
       {p.t_offset, p.z_offset, p.tv_distance, p.t_deviation, p.z_deviation, p.squareness,
        p.slope_c, p.slope_d, p.warning_t_off, p.warning_t_bd, p.warning_t_sqr, p.warning_t_dist}) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

// A null directory reaches the logger and DeviceComponents::Build as it is, and it selects the
// bare configuration file name below.
LaserTrackerDevice::LaserTrackerDevice() : LaserTrackerDevice(nullptr) {}

// The logger is made first because the log router and the components are given it. Any exception
// in the block leaves task_manager_ empty, which every member below checks.
LaserTrackerDevice::LaserTrackerDevice(const char* directory) {
  try {
    logger_ = std::make_shared<Logger>(directory, false);
    // Protobuf's handler is one per process: set once here, so its lines reach this log rather
    // than the host's stderr.
    common::ProtobufLogRouter::Install(logger_->GetHwCommLoggerName());
    // data_collection is shared and copied, while task_manager is moved out of the component
    // bundle into this device.
    DeviceComponents components = DeviceComponents::Build(logger_, directory);
    data_collection_ = components.data_collection;
    task_manager_ = std::move(components.task_manager);
    // For example, directory "/data/run" gives "/data/run/LaserTrackerConfiguration.cfg", and
    // nullptr gives "LaserTrackerConfiguration.cfg".
    const std::string path = directory == nullptr
                                 ? std::string(kConfigurationFile)
                                 : std::string(directory) + "/" + kConfigurationFile;
    // The configuration is a process-wide singleton, so the file read here also affects every
    // other device in the process.
    common::ConfigurationHandler::GetInstance().ReadConfiguration(path);
  } catch (...) {
    // Without memory or threads the device stays unusable: every guarded member then reports
    // DeviceNotConnected and Connect InternalError. Nothing is thrown to the host.
    task_manager_.reset();
  }
  // Outside the try, so the message table exists even after a failed construction and
  // GetErrorMessage still works.
  ErrorMessages::BuildTable();
}

namespace {

// Releases that a device destroyed on a library thread hands to a thread of their own. Their
// count lets the process wait for them at exit: the instance is created after the logging registry
// exists, so it is destroyed (and waits, bounded) before the registry and other static state go.
class PendingReleases {
 public:
  // A function-local static: it is built on the first call and destroyed at process exit in the
  // reverse order of construction.
  static PendingReleases& Instance() {
    static PendingReleases instance;
    return instance;
  }

  // Called before the release thread starts, so the count can never be zero while a release is
  // still to come.
  void Begin() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
  }

  void End() {
    // Notified under the lock, so the waiting destructor cannot finish while this still runs.
    std::lock_guard<std::mutex> lock(mutex_);
    --count_;
    done_.notify_all();
  }

  // The wait lasts at most ten seconds. After that, exit goes on even if a release thread is still
  // running.
  ~PendingReleases() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait_for(lock, std::chrono::seconds(10), [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  // Guarded by mutex_. It rises in Begin and falls in End, once for each detached release thread.
  int count_ = 0;
};

}  // namespace

// Two paths. On one of the library's own threads, the components are handed to a detached thread;
// on any other thread, they are disconnected and released here.
LaserTrackerDevice::~LaserTrackerDevice() {
  // Each engine reports whether the calling thread is one of its own. On such a thread, waiting
  // for that thread to end could never finish.
  if ((task_manager_ && (task_manager_->IsWorkerThread() || task_manager_->IsDeliveryThread() ||
                         task_manager_->IsCameraVideoThread())) ||
      (data_collection_ && data_collection_->IsMeasurementThread())) {
    // Destroyed from the task callback, a task-result observer, a frame observer or a measurement
    // callback: the engines cannot wait for the very thread this runs on. It is shut down without
    // that wait, and the components are released on a thread of their own once that library
    // thread has returned.
    task_manager_->Disconnect();
    // The task-result registrations end here: a result waiting at an observer's address for the
    // Update running there (this one, maybe) is dropped, not handed over once the device has gone.
    task_manager_->EndTaskResultObservers();
    // Begin comes before the thread is created, so the exit wait in ~PendingReleases also covers
    // this release.
    PendingReleases& pending = PendingReleases::Instance();
    pending.Begin();
    // The three owning pointers are moved into the lambda, so the members are empty once this
    // destructor returns. pending is captured by reference, which is valid because it refers to a
    // static instance.
    std::thread([&pending, task_manager = std::move(task_manager_),
                 data_collection = std::move(data_collection_),
                 logger = std::move(logger_)]() mutable {
      task_manager.reset();
      data_collection.reset();
      logger.reset();
      // End runs only after all three resets, so the count reaches zero only when the components
      // have really gone.
      pending.End();
    }).detach();
    // The members were moved out, so the ordinary release below must not run.
    return;
  }
  // Disconnect comes first, so the connection is shut down before its components are released.
  if (task_manager_) task_manager_->Disconnect();
  data_collection_.reset();
  task_manager_.reset();
  logger_.reset();
}

// False both when the device was never connected and when construction failed and left
// task_manager_ empty. Most members below use this as their guard.
bool LaserTrackerDevice::IsConnected() const {
  return task_manager_ && task_manager_->IsConnected();
}

// --- life cycle ---

ErrorType LaserTrackerDevice::Connect(TaskResultCallback callback, void* user_data,
                                      const char* tracker_address, const char* camera_address) {
  // The order of the checks decides the error. A connected device reports DeviceAlreadyConnected
  // even with a null callback. A device whose construction failed reports InternalError only when
  // it is given a callback.
  if (IsConnected()) return ErrorType::DeviceAlreadyConnected;
  if (callback == nullptr) return ErrorType::InvalidCallbackParameter;
  if (!task_manager_) return ErrorType::InternalError;
  // Null addresses become empty strings, so the task manager always receives two valid strings.
  const IpAddress address{tracker_address != nullptr ? tracker_address : "",
                          camera_address != nullptr ? camera_address : ""};
  return task_manager_->AssignConnect(address, callback, user_data);
}

ErrorType LaserTrackerDevice::Connect(TaskResultCallback callback, void* user_data,
                                      const char* tracker_address) {
  // Without a camera address, the camera part of the address is empty.
  return Connect(callback, user_data, tracker_address, "");
}

// The protocol is written into the process-wide configuration before the connect. VeyraPro and
// VeyraPlus select "Legacy", OldDevice is refused, and every other model selects "Protobuf". The
// setting remains for later connects made through the other overloads.
ErrorType LaserTrackerDevice::Connect(DeviceModel model, TaskResultCallback callback,
                                      void* user_data, const char* tracker_address,
                                      const char* camera_address) {
  if (IsConnected()) return ErrorType::DeviceAlreadyConnected;
  if (callback == nullptr) return ErrorType::InvalidCallbackParameter;
  if (!task_manager_) return ErrorType::InternalError;
  const IpAddress address{tracker_address != nullptr ? tracker_address : "",
                          camera_address != nullptr ? camera_address : ""};
  auto& configuration = common::ConfigurationHandler::GetInstance();
  if (model == DeviceModel::VeyraPro || model == DeviceModel::VeyraPlus) {
    configuration.SetStringParameter(common::ConfigurationParameter::CommunicationProtocol,
                                     "Legacy");
  } else if (model == DeviceModel::OldDevice) {
    // Returns before the configuration is touched, so the protocol set by an earlier call is left
    // unchanged.
    return ErrorType::DeviceNotSupported;
  } else {
    configuration.SetStringParameter(common::ConfigurationParameter::CommunicationProtocol,
                                     "Protobuf");
  }
  return task_manager_->AssignConnect(address, callback, user_data);
}

// Reports Success in every case, including when the device is not connected or construction
// failed.
ErrorType LaserTrackerDevice::Disconnect() {
  if (task_manager_) task_manager_->Disconnect();
  return ErrorType::Success;
}

bool LaserTrackerDevice::IsDeviceConnected() const { return IsConnected(); }

// Not connected gives a value-initialised DeviceInformation rather than an error.
DeviceInformation LaserTrackerDevice::GetDeviceInformation() const {
  if (!IsConnected()) return DeviceInformation{};
  return task_manager_->GetDeviceInformation();
}

// The length is not checked: the host's buffer must hold at least sizeof(kSdkVersion) bytes,
// terminator included.
void LaserTrackerDevice::GetSdkVersionNumber(char* buffer) const {
  if (buffer == nullptr) return;
  std::memcpy(buffer, kSdkVersion, sizeof(kSdkVersion));
}

// Needs no connection and no components, only the table built at the end of the constructor.
void LaserTrackerDevice::GetErrorMessage(const ErrorType& error, char* buffer) const {
  ErrorMessages::CopyMessage(error, buffer);
}

ErrorType LaserTrackerDevice::ControlPower(bool on) {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  return task_manager_->ControlPower(on);
}

// Needs no connection or device state. Any exception becomes InternalError, so none crosses into
// the host.
ErrorType LaserTrackerDevice::DownloadKoraPrmFile(const std::string& tracker_address,
                                                  const std::string& directory) {
  try {
    return DataSampler::DownloadKoraPrmFiles(tracker_address, directory);
  } catch (...) {
    return ErrorType::InternalError;
  }
}

// --- tasks ---

ErrorType LaserTrackerDevice::Home(SmrSize size, float distance_offset) {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  // The size indexes three-entry tables, so only 0, 1 and 2 pass. For example, a size of 3 is
  // refused here before a task is queued, and the Home task checks this again.
  if (static_cast<std::uint8_t>(size) > 2) return ErrorType::InvalidInputParameter;
  return task_manager_->AssignTask(TaskMode::Home, HomeParams{size, distance_offset});
}

ErrorType LaserTrackerDevice::JogTo(float az, float el, bool wait_for_completion) {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  // No range check on the angles here. Both links receive them as given.
  return task_manager_->AssignTask(TaskMode::JogTo, JogParams{az, el, wait_for_completion});
}

ErrorType LaserTrackerDevice::JogBy(float az, float el, bool wait_for_completion) {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  return task_manager_->AssignTask(TaskMode::JogBy, JogParams{az, el, wait_for_completion});
}

ErrorType LaserTrackerDevice::KoraJogTo(float az, float el, bool wait_for_completion) {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  return task_manager_->AssignTask(TaskMode::KoraJogTo, JogParams{az, el, wait_for_completion});
}

ErrorType LaserTrackerDevice::KoraJogBy(float az, float el, bool wait_for_completion) {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  return task_manager_->AssignTask(TaskMode::KoraJogBy, JogParams{az, el, wait_for_completion});
}

ErrorType LaserTrackerDevice::PointToCartesian(const Vector3<float>& point,
                                               bool wait_for_completion) {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  // A reference elevation of 0 makes the task take the elevation of the latest real-time sample
  // instead.
  return task_manager_->AssignTask(
      TaskMode::PointToCartesian,
      PointToCartesianParams{point.x, point.y, point.z, wait_for_completion, 0.0f});
}

ErrorType LaserTrackerDevice::PointToSpherical(const PolarVector3<float, 1>& point,
                                               bool wait_for_completion) {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  return task_manager_->AssignTask(
      TaskMode::PointToSpherical,
      PointToSphericalParams{point.az, point.el, point.distance, wait_for_completion, 0.0f});
}

ErrorType LaserTrackerDevice::SpiralSearch(const float& target_distance, const float& radius_limit,
                                           const std::uint32_t& time_limit) {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  // Written as !(x > 0) so that NaN, which fails every comparison, is refused too. Accepted ranges
  // are a target distance in (0, 100000], a radius above 0 and a time limit of 1 to 120000. The
  // time limit is then passed on as a float, which holds every integer in that range exactly.
  if (!(target_distance > 0.0f && target_distance <= 100000.0f) || !(radius_limit > 0.0f) ||
      time_limit < 1 || time_limit > 120000) {
    return ErrorType::InvalidInputParameter;
  }
  return task_manager_->AssignTask(
      TaskMode::SpiralSearch,
      SpiralSearchParams{target_distance, radius_limit, static_cast<float>(time_limit)});
}

ErrorType LaserTrackerDevice::PerformVirtualLevel() {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  return task_manager_->AssignTask(TaskMode::VirtualLevel, nullptr);
}

ErrorType LaserTrackerDevice::DrelMeasure() {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  return task_manager_->AssignTask(TaskMode::DrelMeasurement, nullptr);
}

ErrorType LaserTrackerDevice::PerformFrontsightBacksightCheck() {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  return task_manager_->AssignTask(TaskMode::FrontsightBacksightVerification, nullptr);
}

// --- forwarders ---

#define BEAMHOST_GUARDED(call)                                \
  do {                                                        \
    if (!IsConnected()) return ErrorType::DeviceNotConnected; \
    return task_manager_->call;                               \
  } while (false)

// Each forwarder returns DeviceNotConnected when the device is not connected, and otherwise
// returns the task manager's own result unchanged.
ErrorType LaserTrackerDevice::AbortProcedure() { BEAMHOST_GUARDED(AbortProcedure()); }
ErrorType LaserTrackerDevice::SwitchToIdle() { BEAMHOST_GUARDED(SwitchToIdle()); }
ErrorType LaserTrackerDevice::SwitchToPosition() { BEAMHOST_GUARDED(SwitchToPosition()); }
ErrorType LaserTrackerDevice::SwitchToTrack() { BEAMHOST_GUARDED(SwitchToTrack()); }
ErrorType LaserTrackerDevice::EnableOpticalReferencing() {
  BEAMHOST_GUARDED(EnableOpticalReferencing());
}
ErrorType LaserTrackerDevice::DisableOpticalReferencing() {
  BEAMHOST_GUARDED(DisableOpticalReferencing());
}
ErrorType LaserTrackerDevice::ForceOpticalReferencing() {
  BEAMHOST_GUARDED(ForceOpticalReferencing());
}
// One host flag chooses between the task manager's enable and disable calls.
ErrorType LaserTrackerDevice::EnableVirtualLevelFrame(bool on) {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  return on ? task_manager_->EnableVirtualLevelFrame() : task_manager_->DisableVirtualLevelFrame();
}
ErrorType LaserTrackerDevice::EnableCameraSearch(bool on) {
  BEAMHOST_GUARDED(EnableCameraSearch(on));
}
ErrorType LaserTrackerDevice::SetScanReadyMode() { BEAMHOST_GUARDED(SetScanReadyMode()); }
ErrorType LaserTrackerDevice::SetStartScanMode() { BEAMHOST_GUARDED(SetStartScanMode()); }
ErrorType LaserTrackerDevice::SetSeekcamOperationMode(const SeekcamOperationMode& mode) {
  BEAMHOST_GUARDED(SetSeekcamOperationMode(mode));
}
ErrorType LaserTrackerDevice::SetReflectorType(SeekcamReflectorType type) {
  BEAMHOST_GUARDED(SetReflectorType(type));
}
ErrorType LaserTrackerDevice::UserClick(float x, float y) { BEAMHOST_GUARDED(UserClick(x, y)); }
ErrorType LaserTrackerDevice::SetDrelParameters(const DrelParameters& parameters) {
  // A value that is not a number would reach the tracker, and the parameter file as null, which
  // the next connection refuses: the tracker could not connect until the file is mended by hand.
  if (!AllFinite(parameters)) return ErrorType::InvalidInputParameter;
  BEAMHOST_GUARDED(SetDrelParameters(parameters));
}
ErrorType LaserTrackerDevice::GetWeatherStationData(WeatherStationInfo& info) {
  BEAMHOST_GUARDED(GetWeatherStationData(info));
}
ErrorType LaserTrackerDevice::GetRealTimeData(RealTimeInfo& info) {
  BEAMHOST_GUARDED(GetRealTimeData(info));
}

#undef BEAMHOST_GUARDED

// A null path is reported as a file not found, not as an invalid parameter.
ErrorType LaserTrackerDevice::SetAccessoryPrmFile(const char* path) {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  if (path == nullptr) return ErrorType::AccessoryPrmFileNotFound;
  return task_manager_->SetAccessoryPrmFile(std::string(path));
}

// The host must supply room for nine floats. Nothing is written to it unless the reply has exactly
// nine values.
ErrorType LaserTrackerDevice::GetVirtualLevelMatrix(float* matrix) {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  if (matrix == nullptr) return ErrorType::InvalidInputParameter;
  std::vector<float> values;
  const ErrorType result = task_manager_->GetVirtualLevelMatrix(values);
  if (result != ErrorType::Success) return result;
  // A reply of the wrong length would overrun the host's nine floats.
  if (values.size() != 9) return ErrorType::CommunicationFailed;
  std::memcpy(matrix, values.data(), 9 * sizeof(float));
  return ErrorType::Success;
}

// Exactly nine floats are read from the host's pointer. Their count cannot be checked here.
ErrorType LaserTrackerDevice::SetVirtualLevelMatrix(float* matrix) {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  if (matrix == nullptr) return ErrorType::InvalidInputParameter;
  return task_manager_->SetVirtualLevelMatrix(std::vector<float>(matrix, matrix + 9));
}

// Success whenever the device is connected. The three outputs are whatever the task manager last
// holds.
ErrorType LaserTrackerDevice::GetFrontsightBacksightResults(float& az_difference,
                                                            float& el_difference,
                                                            bool& passed) const {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  task_manager_->GetFrontsightBacksightResults(az_difference, el_difference, passed);
  return ErrorType::Success;
}

// Registering needs a connection, but removal (below) needs only components, so an observer can
// still be removed after a disconnect.
ErrorType LaserTrackerDevice::RegisterCameraFrameProcessorObserver(
    common::Observer<ImageWithSmr>* observer) {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  task_manager_->RegisterCameraFrameProcessorObserver(observer);
  return ErrorType::Success;
}

ErrorType LaserTrackerDevice::RemoveCameraFrameProcessorObserver(
    common::Observer<ImageWithSmr>* observer) {
  if (task_manager_) task_manager_->RemoveCameraFrameProcessorObserver(observer);
  return ErrorType::Success;
}

// The device header names the bound.
static_assert(TaskManager::kMaxResultsWaitingAtAnAddress == 64);

// Each registered address holds at most the number of waiting results fixed by the assertion
// above, so a slow observer cannot make that queue grow without bound.
ErrorType LaserTrackerDevice::RegisterTaskResultObserver(common::Observer<TaskResult>* observer) {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  task_manager_->RegisterTaskResultObserver(observer);
  return ErrorType::Success;
}

ErrorType LaserTrackerDevice::RemoveTaskResultObserver(common::Observer<TaskResult>* observer) {
  if (task_manager_) task_manager_->RemoveTaskResultObserver(observer);
  return ErrorType::Success;
}

// This and the three members after it need only built components, not a connection: InternalError,
// an empty value or no action mark a failed construction.
ErrorType LaserTrackerDevice::GetDisplayResolution(float& width, float& height) {
  if (!task_manager_) return ErrorType::InternalError;
  return task_manager_->GetDisplayResolution(width, height);
}

ErrorType LaserTrackerDevice::WriteDrelParameters() {
  if (!task_manager_) return ErrorType::InternalError;
  return task_manager_->WriteDrelParameters();
}

DrelMeasurement LaserTrackerDevice::GetDrelMeasurementData() {
  if (!task_manager_) return DrelMeasurement{};
  return task_manager_->GetDrelMeasurementData();
}

void LaserTrackerDevice::EnableAdmDiagnosticDataDump(bool on) {
  if (task_manager_) task_manager_->EnableAdmDiagnosticDataDump(on);
}

void LaserTrackerDevice::DumpDiagnosticData(bool on) {
  // Ignored without a connection, unlike EnableAdmDiagnosticDataDump above, which only needs
  // components.
  if (IsConnected()) task_manager_->DumpDiagnosticData(on);
}

// Without a connection the callback is not stored, so it must be set again after connecting.
void LaserTrackerDevice::SetRealTimeDataCallback(RealTimeDataCallback callback, void* user_data) {
  if (IsConnected()) task_manager_->SetRealTimeDataCallback(callback, user_data);
}

bool LaserTrackerDevice::IsKORATrackingAffected() const {
  return IsConnected() && task_manager_->IsKORATrackingAffected();
}

// True only when the device information reports accessory 1 and the latest real-time sample shows
// six-DOF tracking. The result of GetRealTimeData is not checked.
bool LaserTrackerDevice::IsBeamLockedOnAcc() const {
  if (!task_manager_) return false;
  const std::uint16_t accessory = task_manager_->GetDeviceInformation().accessory;
  if (accessory != 1) return false;
  RealTimeInfo latest;
  task_manager_->GetRealTimeData(latest);
  return latest.is_six_dof_tracking;
}

// --- measurements ---

ErrorType LaserTrackerDevice::GetSinglePointMeasurement(unsigned int count, Vector3<float>& point,
                                                        float& spread) {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  // The sample count must lie in 100 to 3000. The same range is applied to the 6D, stable-point
  // and multi-SMR collections.
  if (!InRange(count, 100, 3000)) return ErrorType::InvalidInputParameter;
  return data_collection_->GetSinglePointMeasurement(count, point, spread);
}

ErrorType LaserTrackerDevice::Get6DSinglePointMeasurement(unsigned int count, Vector3<float>& point,
                                                          RotationAngles<float, 1>& angles,
                                                          float& spread) {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  if (!InRange(count, 100, 3000)) return ErrorType::InvalidInputParameter;
  return data_collection_->GetSinglePointMeasurement6D(count, point, angles, spread);
}

ErrorType LaserTrackerDevice::StartTemporalDynamicMeasurement(unsigned int interval,
                                                              MeasurementResultCallback callback,
                                                              void* user_data) {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  // The temporal interval may be 1 to 1000, while the 6D stream below allows only 1 to 100. A null
  // callback counts as an invalid input here.
  if (!InRange(interval, 1, 1000) || callback == nullptr) return ErrorType::InvalidInputParameter;
  return data_collection_->StartTemporalDynamicMeasurement(interval, callback, user_data);
}

ErrorType LaserTrackerDevice::StartSpatialDynamicMeasurement(float distance,
                                                             MeasurementResultCallback callback,
                                                             void* user_data) {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  // isfinite refuses NaN and infinity, and the > 0 test refuses zero and negative values. For
  // example, 0.5 passes and 0 fails.
  if (!std::isfinite(distance) || !(distance > 0.0f) || callback == nullptr) {
    return ErrorType::InvalidInputParameter;
  }
  return data_collection_->StartSpatialDynamicMeasurement(distance, callback, user_data);
}

ErrorType LaserTrackerDevice::StartStablePointMeasurement(
    unsigned int count, const StablePointDataCollectionCriteria& criteria,
    MeasurementResultCallback callback, void* user_data) {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  // Unlike the temporal and spatial starts, a null callback is reported as
  // InvalidCallbackParameter and is checked before the count.
  if (callback == nullptr) return ErrorType::InvalidCallbackParameter;
  if (!InRange(count, 100, 3000)) return ErrorType::InvalidInputParameter;
  return data_collection_->StartStablePointDataCollection(count, criteria, callback, user_data);
}

ErrorType LaserTrackerDevice::Start6DDynamicMeasurement(unsigned int interval,
                                                        MeasurementResult6DCallback callback,
                                                        void* user_data) {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  if (!InRange(interval, 1, 100) || callback == nullptr) return ErrorType::InvalidInputParameter;
  return data_collection_->StartDynamicMeasurement6D(interval, callback, user_data);
}

ErrorType LaserTrackerDevice::StartMultiSmrMeasurement(unsigned int count,
                                                       MeasurementResultCallback callback,
                                                       void* user_data) {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  // The model comes from the connected device's information. OldDevice and VeyraPlus are refused
  // before any argument is checked.
  const DeviceModel model = task_manager_->GetDeviceInformation().device_model;
  if (model == DeviceModel::OldDevice || model == DeviceModel::VeyraPlus) {
    return ErrorType::Unsupported;
  }
  if (callback == nullptr) return ErrorType::InvalidCallbackParameter;
  if (!InRange(count, 100, 3000)) return ErrorType::InvalidInputParameter;
  // The camera is switched to MultiSmr before collection starts. If the switch fails, nothing
  // starts; if the collection then fails, the camera stays in MultiSmr.
  const ErrorType mode = task_manager_->SetSeekcamOperationMode(SeekcamOperationMode::MultiSmr);
  if (mode != ErrorType::Success) return mode;
  return data_collection_->StartMultiSmrDataCollection(count, callback, user_data);
}

ErrorType LaserTrackerDevice::StopMeasurement() {
  if (!IsConnected()) return ErrorType::DeviceNotConnected;
  // Bounded by the collection's stop wait, whose value the header's kStopMeasurementWaitLimit
  // names.
  return data_collection_->StopDataCollection();
}

}  // namespace tovik::lt
