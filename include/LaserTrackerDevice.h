// The device interface of beamhost: one laser tracker, its tasks, samples, measurements and camera.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "BeamhostExport.h"
#include "DeviceTypes.h"
#include "ErrorType.h"
#include "MeasurementTypes.h"
#include "Observer.h"
#include "RealTimeInfo.h"
#include "TaskResult.h"

namespace tovik::lt {

class Logger;
class TaskManager;
class DataCollection;
struct ImageWithSmr;  // a camera frame with the reflectors' image positions

// One laser tracker. Construction builds every component and opens nothing; Connect opens the link
// as a task. Nothing is thrown out of any member.
//
// Tasks (Connect, Home, JogTo, ...) return at once with the result of their assignment (Success,
// OtherTaskOnGoing, DeviceNotConnected or an argument error); the end of each task arrives as a
// TaskResult, first to the task-result observers, then to the task callback given to Connect.
// Members with the connection guard return DeviceNotConnected while no device is connected.
//
// Thread: members may be called from any host thread. Disconnect and the destructor may also be
// called from the task callback, a task-result observer or a measurement callback: they then do
// not wait for the library thread they run on. A host must not destroy an observer it registered
// before removing it.
class BEAMHOST_API LaserTrackerDevice {
 public:
  // directory: working directory of the log file, the configuration file
  // "LaserTrackerConfiguration.cfg" and downloaded parameter files; null: the current directory.
  LaserTrackerDevice();
  explicit LaserTrackerDevice(const char* directory);
  // Disconnects (bounded: the running task is aborted first) and releases every component.
  ~LaserTrackerDevice();

  LaserTrackerDevice(const LaserTrackerDevice&) = delete;
  LaserTrackerDevice& operator=(const LaserTrackerDevice&) = delete;

  // --- life cycle ---

  // Starts the connect task. tracker_address: dotted address, or null/empty to discover the
  // tracker on the legacy link; camera_address: the legacy camera's address (model 40 only).
  // The configuration value "CommunicationProtocol" chooses the link ("Auto": protobuf link
  // first, then the legacy link). Results: Success (the task's end comes as a TaskResult),
  // DeviceAlreadyConnected, InvalidCallbackParameter (null callback), OtherTaskOnGoing.
  ErrorType Connect(TaskResultCallback callback, void* user_data, const char* tracker_address,
                    const char* camera_address);
  ErrorType Connect(TaskResultCallback callback, void* user_data, const char* tracker_address);
  // As above; the model chooses the link for this and every later connection of the process:
  // VeyraPro and VeyraPlus the legacy link, others the protobuf link; OldDevice gives
  // DeviceNotSupported (the callback is stored, nothing is started).
  ErrorType Connect(DeviceModel model, TaskResultCallback callback, void* user_data,
                    const char* tracker_address, const char* camera_address);
  // Ends a running measurement (a blocking one returns TaskAborted; a streaming one makes no
  // further callback once this has returned), aborts the running task, waits (bounded) for both
  // to end, then closes the camera and the link and stops the task worker. Always Success.
  ErrorType Disconnect();
  bool IsDeviceConnected() const;
  // A copy of the connected device's information; all zero while none was connected.
  DeviceInformation GetDeviceInformation() const;
  // Writes "7.7.0.0" and a terminating zero (8 characters); a null buffer is left alone.
  void GetSdkVersionNumber(char* buffer) const;
  // Writes the message of `error` and a zero into `buffer` of MAX_ERROR_STRING_LENGTH characters.
  void GetErrorMessage(const ErrorType& error, char* buffer) const;
  // Powers the tracker on or off (legacy link; Unsupported on the protobuf link).
  ErrorType ControlPower(bool on);
  // Downloads every "Tg*.prm" file (the six-DoF sensor's parameter files) of the tracker at
  // `tracker_address` over FTP into the existing folder `directory`, as user "veyra" with the
  // password of the "FtpPassword" setting of "LaserTrackerConfiguration.cfg" (read at each call;
  // plain FTP carries it in clear). Success, also when nothing matches;
  // FTPManagerErrorPerformingFTPCommands for a missing folder (no contact) or a failed transfer;
  // FTPManagerInvalidFileName when listed names were unsafe and skipped (the others are fetched).
  // Thread: any; blocks for the transfer (10 s at most per listing or file).
  static ErrorType DownloadKoraPrmFile(const std::string& tracker_address,
                                       const std::string& directory);

  // --- motion tasks (guarded; Success, OtherTaskOnGoing or DeviceNotConnected) ---

  // size 0 (1.5 inch), 1 (0.5 inch) or 2 (7/8 inch), else InvalidInputParameter.
  ErrorType Home(SmrSize size, float distance_offset);
  ErrorType JogTo(float az, float el, bool wait_for_completion);
  ErrorType JogBy(float az, float el, bool wait_for_completion);
  ErrorType KoraJogTo(float az, float el, bool wait_for_completion);
  ErrorType KoraJogBy(float az, float el, bool wait_for_completion);
  ErrorType PointToCartesian(const Vector3<float>& point, bool wait_for_completion);
  ErrorType PointToSpherical(const PolarVector3<float, 1>& point, bool wait_for_completion);
  // target distance in (0, 100000], radius limit > 0, time limit 1 to 120000 ms, else
  // InvalidInputParameter.
  ErrorType SpiralSearch(const float& target_distance, const float& radius_limit,
                         const std::uint32_t& time_limit);
  // Asks the running task to stop; it ends with TaskAborted.
  ErrorType AbortProcedure();
  ErrorType SwitchToIdle();
  ErrorType SwitchToPosition();
  ErrorType SwitchToTrack();

  // --- checks ---

  ErrorType PerformVirtualLevel();
  ErrorType GetVirtualLevelMatrix(float* matrix);  // nine floats, row by row; untouched on failure
  ErrorType SetVirtualLevelMatrix(float* matrix);  // nine floats, row by row
  ErrorType EnableVirtualLevelFrame(bool on);
  ErrorType PerformFrontsightBacksightCheck();
  ErrorType GetFrontsightBacksightResults(float& az_difference, float& el_difference,
                                          bool& passed) const;
  ErrorType DrelMeasure();
  DrelMeasurement GetDrelMeasurementData();
  ErrorType SetDrelParameters(const DrelParameters& parameters);
  ErrorType WriteDrelParameters();

  // --- optical referencing, scanning ---

  ErrorType EnableOpticalReferencing();
  ErrorType DisableOpticalReferencing();
  ErrorType ForceOpticalReferencing();
  ErrorType SetScanReadyMode();
  ErrorType SetStartScanMode();

  // --- measurements (guarded) ---

  // One measurement runs at a time: a request while one runs (also from inside a measurement
  // callback) gives OtherMeasurementRunning.
  //
  // Blocking single point: averages `count` (100 to 3000, else InvalidInputParameter) valid
  // samples of the tracked target, with the outliers of each coordinate left out, and gives the
  // point and its spread (mm). Success; TargetNotTracking when the beam is lost;
  // TaskOperationTimeout when too few valid samples arrive within count * 10 ms; TaskAborted when
  // Disconnect ends it. On any error point and spread are left untouched.
  // Thread: any host thread, not a measurement callback.
  ErrorType GetSinglePointMeasurement(unsigned int count, Vector3<float>& point, float& spread);
  // As above for the six-DoF sensor: averages count / 10 samples with distinct time stamps and
  // also gives the mean pitch, roll and yaw; TargetNotTracking also when the sensor is not tracked.
  ErrorType Get6DSinglePointMeasurement(unsigned int count, Vector3<float>& point,
                                        RotationAngles<float, 1>& angles, float& spread);
  // Streaming; results through the callback on the measurement's thread. A callback may call
  // StopMeasurement or Disconnect; it must return promptly.
  // Not available yet (Unsupported): multi-SMR.
  //
  // A usable sample is valid, tracking and has finite coordinates; each unusable one gives a
  // {MeasurementNotValid, 0, 0, 0} record. About ten seconds without samples, or more than 100
  // samples in a row with one time stamp, give {DataNotUpdating, 0, 0, 0} records (the latter
  // about every 100 such samples, which are not used).
  //
  // Temporal dynamic: one {Success, mean point} per `interval` (1 to 1000) of the tracker's time
  // stamps, given with the sample that closes the interval; runs until stopped. Interval out of
  // range or null callback: InvalidInputParameter.
  ErrorType StartTemporalDynamicMeasurement(unsigned int interval,
                                            MeasurementResultCallback callback, void* user_data);
  // Spatial dynamic: one {Success, point} for each usable sample at least `distance` (mm, finite
  // and above 0) from the previous reported point; the first one at least `distance` from the
  // origin. Empty sample waits count over the whole run. Runs until stopped.
  ErrorType StartSpatialDynamicMeasurement(float distance, MeasurementResultCallback callback,
                                           void* user_data);
  // Stable point: each time the target comes to rest after a move (the distance's range over the
  // last window_size samples first exceeds moving_threshold, then stays below stable_threshold),
  // a single point of `count` samples is reported. window_size 0 or above 1000000 gives
  // InvalidInputParameter. When samples stop for about ten seconds the callback gets
  // DataNotUpdating and the mode ends.
  ErrorType StartStablePointMeasurement(unsigned int count,
                                        const StablePointDataCollectionCriteria& criteria,
                                        MeasurementResultCallback callback, void* user_data);
  // Six-DoF dynamic: one {Success, mean point, mean pitch, roll, yaw} per `interval` (1 to 100)
  // of time stamps, each time stamp used once. The first sample that is not usable (also: sensor
  // not tracked, an angle not finite) ends it with one {MeasurementNotValid} record, a stall
  // with one {DataNotUpdating} record; the interval being collected is then dropped. On the legacy
  // link the sensor's samples are not processed yet, so a run ends at its first sample with
  // {MeasurementNotValid}.
  ErrorType Start6DDynamicMeasurement(unsigned int interval, MeasurementResult6DCallback callback,
                                      void* user_data);
  ErrorType StartMultiSmrMeasurement(unsigned int count, MeasurementResultCallback callback,
                                     void* user_data);
  // Ends a streaming measurement: Success, or NoMeasurementIsRunning. Nothing more is reported
  // once the measurement has seen the stop (an interval still open is dropped). Called on a host
  // thread it returns after the last report, when the measurement has ended (waiting at most 5 s,
  // for a callback that does not return); from a measurement callback it only asks. A single
  // point runs to its end regardless (then this does not wait).
  ErrorType StopMeasurement();

  // --- real-time data ---

  // A copy of the latest sample (guarded).
  ErrorType GetRealTimeData(RealTimeInfo& info);
  ErrorType GetWeatherStationData(WeatherStationInfo& info);
  // Callback for every sample on the legacy link's sampling thread; does nothing when not
  // connected. A null callback switches the calls off.
  void SetRealTimeDataCallback(RealTimeDataCallback callback, void* user_data);
  bool IsKORATrackingAffected() const;
  bool IsBeamLockedOnAcc() const;

  // --- camera ---

  ErrorType EnableCameraSearch(bool on);
  ErrorType SetSeekcamOperationMode(const SeekcamOperationMode& mode);
  ErrorType SetReflectorType(SeekcamReflectorType type);
  ErrorType UserClick(float x, float y);
  ErrorType GetDisplayResolution(float& width, float& height);

  // --- observers ---

  // Frames are delivered on the camera's video thread. Guarded.
  ErrorType RegisterCameraFrameProcessorObserver(common::Observer<ImageWithSmr>* observer);
  // Waits for a delivery still running to it, so the observer may be destroyed right after.
  // Works also while not connected. Must not be called from that observer's Update.
  ErrorType RemoveCameraFrameProcessorObserver(common::Observer<ImageWithSmr>* observer);
  // Task results are delivered on a thread of their own per observer; an observer still busy
  // with the previous result misses a result. Guarded.
  ErrorType RegisterTaskResultObserver(common::Observer<TaskResult>* observer);
  // As RemoveCameraFrameProcessorObserver.
  ErrorType RemoveTaskResultObserver(common::Observer<TaskResult>* observer);

  // --- accessories, diagnostics ---

  ErrorType SetAccessoryPrmFile(const char* path);
  void EnableAdmDiagnosticDataDump(bool on);
  void DumpDiagnosticData(bool on);

 private:
  bool IsConnected() const;

  std::shared_ptr<Logger> logger_;
  std::unique_ptr<TaskManager> task_manager_;
  std::shared_ptr<DataCollection> data_collection_;
};

}  // namespace tovik::lt
