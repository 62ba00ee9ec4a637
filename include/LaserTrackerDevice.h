// The device interface of beamhost: one laser tracker, its tasks, samples, measurements and camera.
#pragma once

#include <chrono>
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
// States, and which members each accepts ("guarded" members return DeviceNotConnected unless the
// device is connected; the rest answer in every state):
//
//   state                 entered by                     accepted
//   unconnected           construction, Disconnect,      Connect; the unguarded members
//                         a failed connect task
//   connecting            Connect returned Success       Disconnect (aborts the connect task);
//                         (the connect task runs)        the unguarded members. Guarded members
//                                                        give DeviceNotConnected, Connect
//                                                        OtherTaskOnGoing
//   connected and idle    the connect task's Success     every member; Connect gives
//                                                        DeviceAlreadyConnected
//   task running          a task member's Success        every member but another task
//                                                        (OtherTaskOnGoing); AbortProcedure and
//                                                        Disconnect end it
//   measurement running   a measurement member           every member but another measurement
//                                                        (OtherMeasurementRunning); StopMeasurement
//                                                        ends a streaming one, Disconnect any
//   disconnecting         Disconnect or the destructor   as unconnected: guarded members give
//                                                        DeviceNotConnected from its start
//
// A failed connect task leaves the device unconnected; a lost link is seen by the running task and
// by the next exchange (their results), the device stays connected until Disconnect.
//
// A lost tracker ends the running task with CommunicationFailed, and a task assigned while it is
// lost ends so at once; the connect task too, in every wait (its queries, the index search). On
// both links the tracker counts as lost when nothing at all (no stream sample, no reply) has come
// from it for kTrackerSilenceLimit and a query then asked of it stays unanswered for
// kTrackerQueryWait, so a lost tracker ends a task at most about their sum after its last packet;
// on the protobuf link within 0.3 s more at any moment of the task, because from that verdict until
// anything arrives from the tracker again every command to it fails at once with
// CommunicationFailed, and also at once when it closes or resets a connection (an abort is written
// all the same, and a setting a task puts back is written once, so that a tracker that comes back
// stops and is left as it was). A single lost datagram, reply or sample and a shorter stall never
// end a task, and the tracker counts as there again as soon as anything arrives from it.
//
// Tasks (Connect, Home, JogTo, ...) return at once with the result of their assignment (Success,
// OtherTaskOnGoing, DeviceNotConnected or an argument error); the end of each task arrives as a
// TaskResult, first to the task-result observers, then to the task callback given to Connect.
// The short commands wait for the tracker's answer and return its result; besides the codes named
// below they may give CommunicationFailed, a time-out code or the tracker's own error code.
// The next task is taken once that callback has returned: an assignment made before, from the
// callback itself or from a thread it woke, is refused at once with OtherTaskOnGoing.
// Members with the connection guard return DeviceNotConnected while no device is connected.
//
// Thread: members may be called from any host thread; the device takes care of its own locking.
// From library threads (callbacks and observers, which must return promptly):
// - the task callback (worker thread): Disconnect, the destructor and every member that does not
//   start a task or a blocking measurement; a task assigned there gives OtherTaskOnGoing, because
//   the engine is idle only once the callback has returned;
// - a task-result observer (its own delivery thread): Disconnect, the destructor and every member
//   but the blocking measurements; removing itself does not wait for its own delivery;
// - a measurement callback (the measurement's thread): StopMeasurement, Disconnect and the
//   destructor; another measurement request gives OtherMeasurementRunning;
// - the real-time callback (legacy sampling thread): the reading members (GetRealTimeData,
//   IsDeviceConnected, ...) and SetRealTimeDataCallback; not Disconnect nor the destructor.
// Disconnect and the destructor called from the others do not wait for the library thread they
// run on. A host must not destroy an observer it registered before removing it.
class BEAMHOST_API LaserTrackerDevice {
 public:
  // The loss bounds of both links (see above).
  static constexpr std::chrono::milliseconds kTrackerSilenceLimit{3000};
  static constexpr std::chrono::milliseconds kTrackerQueryWait{2000};
  // The longest Disconnect waits in all (see Disconnect): the time in which a tracker that hangs
  // is judged lost.
  static constexpr std::chrono::milliseconds kDisconnectWaitLimit =
      kTrackerSilenceLimit + kTrackerQueryWait;
  // The longest StopMeasurement waits on a host thread for the measurement to end (see there).
  static constexpr std::chrono::milliseconds kStopMeasurementWaitLimit{5000};
  // The queries of a legacy connect (model, serial number, firmware version, accessory, reference
  // map): one left unanswered is asked again every kConnectQueryRetry, so a lost request or reply
  // costs a retry, not the connect. The connect fails with CommunicationFailed only when the
  // tracker counts as lost (see above: then at most about kTrackerSilenceLimit + kTrackerQueryWait
  // after its last packet, for a try is asked as soon as the silence limit passes), or when one
  // query stays unanswered for kConnectQueryLimit while other packets come. A late answer to an
  // earlier try of the query still asking counts; an answer to a query that has ended (awaited
  // kTrackerQueryWait after its last try), a second copy and anything from an earlier connection
  // are taken by no query.
  static constexpr std::chrono::milliseconds kConnectQueryRetry{1000};
  static constexpr std::chrono::milliseconds kConnectQueryLimit{6000};
  // How long a Drel read or write of the protobuf link is asked again while it is refused with
  // CommunicationFailed or left unanswered (DrelMeasure, SetDrelParameters).
  static constexpr std::chrono::milliseconds kDrelRepeatWindow{2000};
  // The legacy link's moves, operation modes, the connect's stream start, index search and
  // power-on and an accessory set-up's trigger start have no reply: the library waits for each
  // one's effect (the mode showing in the real-time stream, the axes turning toward the move's
  // target or standing at it, the first sample, the search showing, a sample in a trigger layout)
  // and sends the same command again when the effect has not begun
  // this long after the last send, up to kLegacyCommandTries sends in all, within the task's own
  // limits (Home, the jogs and pointings that wait for completion, VirtualLevel, the two-face
  // checks, the connect); AbortProcedure's stop is written again only while the stream shows
  // the axes moving on (see there). The power-on's effect shows only at the index search's end:
  // a search that falls back to Idle is run again after another power-on, kLegacyCommandTries
  // searches in all, within the index search's one limit. The wired six-DoF sensor's index
  // search shows only at its end (the sensor leaves Idle): it is due once the tracker's search has
  // ended, and is sent again when the sensor has not shown it this long after that (after a
  // repeat: this long after the time the tracker's search took), kLegacyCommandTries sends in
  // all. SwitchToIdle,
  // SwitchToPosition and SwitchToTrack (and the track mode that SetSeekcamOperationMode sends)
  // return once the mode shows, at most after kLegacyCommandTries sends and kLegacyCommandTries *
  // kLegacyCommandEffectWait; but when nothing at all has come from the tracker for
  // kLegacyCommandEffectWait as the sends end, they wait on until it speaks again or counts as
  // lost (CommunicationFailed about kTrackerSilenceLimit + kTrackerQueryWait after its last
  // packet), and while it counts as lost they fail at once, unsent (as does
  // SetSeekcamOperationMode on either link). An AbortProcedure after such a call's first send
  // ends its sends and its wait (Success): the abort came later, and its stop is never followed
  // by the call's mode again.
  static constexpr std::chrono::milliseconds kLegacyCommandEffectWait{500};
  static constexpr int kLegacyCommandTries = 4;

  // directory: working directory of the log file, the configuration file
  // "LaserTrackerConfiguration.cfg" and downloaded parameter files; null: the current directory.
  // Reads the configuration file (a missing one leaves the settings as they were). Without memory
  // or threads the device stays unusable: guarded members give DeviceNotConnected, Connect
  // InternalError.
  // Thread: any.
  LaserTrackerDevice();
  explicit LaserTrackerDevice(const char* directory);
  // Disconnects as Disconnect does (the running task is aborted first, the tracker commanded to
  // stop, the tracker and camera waited for at most kDisconnectWaitLimit) and releases every
  // component. The release waits for every thread of the device to end, and nothing bounds its
  // wait for a callback or observer of this device still running: one that breaks "must return
  // promptly" holds the destructor as long as it runs (a 15 s measurement callback holds it 15 s,
  // where Disconnect stops waiting for it after 5 s).
  // Thread: any, also a callback or observer of this device (the release then finishes on a thread
  // of its own; the task-result registrations end before it returns, so a result still waiting for
  // the Update running at an observer's address is dropped, not handed over after the device).
  ~LaserTrackerDevice();

  LaserTrackerDevice(const LaserTrackerDevice&) = delete;
  LaserTrackerDevice& operator=(const LaserTrackerDevice&) = delete;

  // --- life cycle ---

  // Starts the connect task. tracker_address: dotted address, or null/empty to discover the
  // tracker on the legacy link (a Disconnect ends the discovery's wait at once); camera_address:
  // the legacy camera's address (model 40 only).
  // The configuration value "CommunicationProtocol" chooses the link ("Auto": protobuf link
  // first, then the legacy link). Results: Success (the task's end comes as a TaskResult),
  // DeviceAlreadyConnected, InvalidCallbackParameter (null callback), OtherTaskOnGoing,
  // InternalError (the device could not be built).
  // Thread: any host thread. Needs no connection.
  ErrorType Connect(TaskResultCallback callback, void* user_data, const char* tracker_address,
                    const char* camera_address);
  // As above without a camera address.
  ErrorType Connect(TaskResultCallback callback, void* user_data, const char* tracker_address);
  // As above; the model chooses the link for this and every later connection of the process:
  // VeyraPro and VeyraPlus the legacy link, others the protobuf link; OldDevice gives
  // DeviceNotSupported (the callback is stored, nothing is started).
  ErrorType Connect(DeviceModel model, TaskResultCallback callback, void* user_data,
                    const char* tracker_address, const char* camera_address);
  // Ends a running measurement (a blocking one returns TaskAborted; a streaming one makes no
  // further callback once this has returned), aborts the running task, waits (bounded) for both
  // to end, then closes the camera and the link and stops the task worker. Always Success; the
  // components stay, so Connect may follow. Its closing commands stop the tracker where it stands,
  // with or without a task (a move whose task has ended, such as a pointing without
  // wait_for_completion, stops too): on the protobuf link the firmware's abort, written on every
  // Disconnect of a connected link and never awaited; on the legacy link idle mode, power-off
  // (the motors no longer drive the axes) and disconnect; and the camera's video only mode and
  // stop of its video. They are written also to a tracker judged lost, and their replies awaited
  // only while it is not: it waits (for the task's end and the replies together) at most
  // kDisconnectWaitLimit on a tracker or camera that hangs, and for nothing on a tracker already
  // judged lost, so a tracker that comes back reads them. The destructor runs the same.
  // Thread: any, also a callback or observer of this device. Needs no connection.
  ErrorType Disconnect();
  // True from the successful end of the connect task until Disconnect. Thread: any.
  bool IsDeviceConnected() const;
  // A copy of the connected device's information; all zero while none is connected. Thread: any.
  DeviceInformation GetDeviceInformation() const;
  // Writes the library version ("7.7.0.0") and a terminating zero (8 characters); a null buffer is
  // left alone. Thread: any; needs no connection.
  void GetSdkVersionNumber(char* buffer) const;
  // Writes the message of `error` and a zero into `buffer` of MAX_ERROR_STRING_LENGTH characters.
  // Thread: any; needs no connection.
  void GetErrorMessage(const ErrorType& error, char* buffer) const;
  // Powers the tracker on or off (legacy link; Unsupported on the protobuf link). Guarded.
  ErrorType ControlPower(bool on);
  // Downloads every "Tg*.prm" file (the six-DoF sensor's parameter files) of the tracker at
  // `tracker_address` over FTP into the existing folder `directory`, as user "veyra" with the
  // password of the "FtpPassword" setting of "LaserTrackerConfiguration.cfg" (read at each call;
  // plain FTP carries it in clear). Success, also when nothing matches;
  // FTPManagerErrorPerformingFTPCommands for a missing folder (no contact) or a failed transfer;
  // FTPManagerInvalidFileName when listed names were unsafe and skipped (the others are fetched);
  // TaskAborted when AbortProcedure or Disconnect of a device connected to that tracker (by the
  // same address text) ended it, within about a second (the file being written is removed).
  // Thread: any; blocks for the transfers: 10 s at most per listing or file, and 120 s at most
  // for the whole call.
  static ErrorType DownloadKoraPrmFile(const std::string& tracker_address,
                                       const std::string& directory);

  // --- motion tasks ---
  // Each is guarded and assigns a task: Success (the end comes as a TaskResult), OtherTaskOnGoing
  // or DeviceNotConnected. wait_for_completion: the task ends when the tracker reports the move
  // done, otherwise once the tracker has accepted it. Angles in degrees, lengths in millimetres.

  // Homes the tracker to the birdbath of the reflector size: size 0 (1.5 inch), 1 (0.5 inch) or 2
  // (7/8 inch), else InvalidInputParameter; distance_offset is used on the legacy link only.
  ErrorType Home(SmrSize size, float distance_offset);
  // Turns the tracker to the angles (az, el), respectively by them.
  ErrorType JogTo(float az, float el, bool wait_for_completion);
  ErrorType JogBy(float az, float el, bool wait_for_completion);
  // As JogTo and JogBy, in the six-DoF sensor's angles.
  ErrorType KoraJogTo(float az, float el, bool wait_for_completion);
  ErrorType KoraJogBy(float az, float el, bool wait_for_completion);
  // Points the beam at a point in the tracker's frame, Cartesian or spherical.
  ErrorType PointToCartesian(const Vector3<float>& point, bool wait_for_completion);
  ErrorType PointToSpherical(const PolarVector3<float, 1>& point, bool wait_for_completion);
  // Searches for the reflector in a spiral: target distance in (0, 100000], radius limit > 0, time
  // limit 1 to 120000 ms, else InvalidInputParameter.
  ErrorType SpiralSearch(const float& target_distance, const float& radius_limit,
                         const std::uint32_t& time_limit);
  // Asks the running task to stop (it ends with TaskAborted) and commands the tracker to stop
  // where it stands, with or without a task (a move whose task has ended, such as a jog without
  // wait_for_completion, stops too). Guarded; returns without waiting for the task's end.
  // - Protobuf link: writes the firmware's abort; a command waiting for the tracker's answer then
  //   ends at once with TaskAborted, and the abort reaches the tracker also while it counts as
  //   lost (it then returns CommunicationFailed, unacknowledged). Returns the tracker's answer.
  // - Legacy link, whose tracker has no abort command: writes Position mode, which holds the axes
  //   where they stand, and leaves the tracker in Position mode (a tracker that was tracking its
  //   reflector holds too: SwitchToTrack resumes). No move of the aborted task follows it, and no
  //   mode but Position, except that an aborted SpiralSearch then switches to Track mode, as every
  //   failed search does. The call returns once the stop is written, waiting for neither the task
  //   nor the tracker: Success, or CommunicationFailed when the write could not be sent or the
  //   tracker counts as lost (written all the same, for a tracker that comes back). The write has
  //   no reply: the real-time stream confirms it afterwards, on the library's sampling thread.
  //   The stop is confirmed once the samples show the axes standing (within 0.01 degrees for
  //   kLegacyCommandEffectWait), so a tracker that stands gets it once; while they show the axes
  //   still moving kLegacyCommandEffectWait after the last write (the stop lost on the way), it is
  //   written again, kLegacyCommandTries writes in all, none later than kLegacyCommandTries *
  //   kLegacyCommandEffectWait after the call. The confirmation ends at the next command that sets
  //   what the axes do, whoever sends it (an operation mode, power, the camera's operation mode or
  //   search, a scan mode, a new task, Disconnect): the stop is never written after such a
  //   command, also when it was lost and the axes move on. It ends too for a tracker judged lost
  //   and with a silent stream (nothing shows the axes moving).
  ErrorType AbortProcedure();
  // Operation modes (short commands, guarded): idle, position, track.
  ErrorType SwitchToIdle();
  ErrorType SwitchToPosition();
  ErrorType SwitchToTrack();

  // --- checks (guarded) ---

  // Task: measures the level at four azimuths and installs the levelling matrix.
  ErrorType PerformVirtualLevel();
  // Nine floats, row by row. Get: InvalidInputParameter for a null pointer, CommunicationFailed for
  // a reply that is not nine values; the array is untouched on any failure.
  ErrorType GetVirtualLevelMatrix(float* matrix);
  // Set: nine floats, row by row; InvalidInputParameter for a null pointer.
  ErrorType SetVirtualLevelMatrix(float* matrix);
  // Switches the tracker's virtual-level frame on or off (protobuf link; Unsupported on the
  // legacy link).
  ErrorType EnableVirtualLevelFrame(bool on);
  // Task: measures the target in front sight and back sight and turns back; the result of the
  // comparison comes from GetFrontsightBacksightResults.
  ErrorType PerformFrontsightBacksightCheck();
  // Absolute azimuth and elevation differences (degrees) of the stored front/back pair; passed
  // only when that pair comes from one whole run and both are below 0.003. Success.
  ErrorType GetFrontsightBacksightResults(float& az_difference, float& el_difference,
                                          bool& passed) const;
  // Task: measures both faces with the Drel correction off, then puts the tracker's Drel
  // parameters back on every exit. Each read and write of the Drel parameters on the protobuf
  // link is asked again within kDrelRepeatWindow while it fails with CommunicationFailed.
  ErrorType DrelMeasure();
  // A copy of the last Drel measurement's pair (not guarded; zeros before the first).
  DrelMeasurement GetDrelMeasurementData();
  // Sends Drel parameters to the tracker (guarded). The record is the volumetric check's result
  // as it computes it: T deviation, Z deviation and squareness in degrees. A record with a value
  // that is not finite (NaN, infinity) is refused with InvalidInputParameter before anything is
  // sent or kept, connected or not.
  ErrorType SetDrelParameters(const DrelParameters& parameters);
  // Writes the tracker's Drel parameters into its parameter file; not guarded (the link's result,
  // InternalError when the device could not be built). Legacy link: into "<serial>.json" in the
  // current directory in the tracker's own form: angles in rad, and squareness and slopes with the
  // opposite sign of the record's, as the tracker's correction takes them (Unsupported when the
  // parameters came from the text file, DeviceNotConnected without a connection).
  ErrorType WriteDrelParameters();

  // --- optical referencing, scanning (short commands, guarded) ---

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
  // StopMeasurement or Disconnect; it must return promptly. Success means started.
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
  // a single point of `count` samples is reported. Null callback: InvalidCallbackParameter; count
  // 100 to 3000 and window_size 1 to 1000000, else InvalidInputParameter. When samples stop for
  // about ten seconds the callback gets DataNotUpdating and the mode ends.
  ErrorType StartStablePointMeasurement(unsigned int count,
                                        const StablePointDataCollectionCriteria& criteria,
                                        MeasurementResultCallback callback, void* user_data);
  // Six-DoF dynamic: one {Success, mean point, mean pitch, roll, yaw} per `interval` (1 to 100)
  // of time stamps, each time stamp used once. The first sample that is not usable (also: sensor
  // not tracked, an angle not finite) ends it with one {MeasurementNotValid} record, a stall
  // with one {DataNotUpdating} record; the interval being collected is then dropped. On the legacy
  // link a tracked sensor whose pose is not solved yet gives a sample that is not usable.
  // Null callback: InvalidInputParameter.
  ErrorType Start6DDynamicMeasurement(unsigned int interval, MeasurementResult6DCallback callback,
                                      void* user_data);
  // Multi-SMR (camera models): Unsupported on OldDevice and VeyraPlus; null callback:
  // InvalidCallbackParameter; count 100 to 3000, else InvalidInputParameter; then the camera is
  // switched to multi-SMR mode, whose failure is returned. StopMeasurement ends the run at once
  // whatever it is doing: a reflector being measured is not reported, and the camera is not asked
  // for the next reflector once the run has seen the stop (a step already asked for ends, and its
  // outcome is not reported; the legacy camera's wait for the run's end before a step ends at the
  // stop, without the step).
  ErrorType StartMultiSmrMeasurement(unsigned int count, MeasurementResultCallback callback,
                                     void* user_data);
  // Ends a streaming measurement: Success, or NoMeasurementIsRunning. No callback begins once the
  // stop is made: an interval still open is dropped, and a stable or multi-SMR point being
  // measured ends at once without a report. Called on a host thread it returns once the
  // measurement has ended and a new one can start: after about one sample period, a callback
  // already running, the run's closing exchanges with the tracker (the measurement indication
  // switched off, and in the dynamic modes the optical reference resumed; a point whose
  // indication was being switched on waits for that too) and a multi-SMR camera step already
  // asked for, and at most kStopMeasurementWaitLimit. That wait ends at its limit when a callback
  // does not return promptly or when the tracker does not answer such an exchange (a lost reply
  // is awaited the link's reply wait, 8 s on the protobuf link; a tracker that stops answering,
  // until it is judged lost). The host may then free what its callback uses, unless a callback
  // is still running at that limit: none begins after the return, but that callback, or the
  // exchange, goes on, and a new measurement gets OtherMeasurementRunning until it has ended.
  // From a measurement callback it only asks. A blocking single point runs to its end regardless
  // (then this does not wait).
  // Thread: any, also a measurement callback.
  ErrorType StopMeasurement();

  // --- real-time data ---

  // A copy of the latest sample (guarded; Success also before the first sample, with a zero time
  // stamp).
  ErrorType GetRealTimeData(RealTimeInfo& info);
  // The tracker's weather-station values (short command, guarded).
  ErrorType GetWeatherStationData(WeatherStationInfo& info);
  // Callback for every sample on the legacy link's sampling thread; does nothing when not
  // connected. A null callback switches the calls off.
  void SetRealTimeDataCallback(RealTimeDataCallback callback, void* user_data);
  // Whether the six-DoF sensor's tracking is disturbed; false when not connected.
  bool IsKORATrackingAffected() const;
  // True when the six-DoF sensor is the accessory of the connection and the latest sample shows
  // it tracked; answers from the last connection after Disconnect.
  bool IsBeamLockedOnAcc() const;

  // --- camera (guarded unless said otherwise) ---

  // Switches the camera-assisted search on or off.
  ErrorType EnableCameraSearch(bool on);
  ErrorType SetSeekcamOperationMode(const SeekcamOperationMode& mode);
  ErrorType SetReflectorType(SeekcamReflectorType type);
  // Picks the reflector shown at (x, y) in the camera picture: x and y are fractions of the
  // picture's width and height, 0..1 from its left and top edge; a value outside that range is
  // moved to the nearest edge (-0.2 clicks at 0, 1.5 at 1). InvalidInputParameter (nothing sent)
  // for a NaN or an infinity; otherwise the camera's result (the legacy camera's:
  // CommunicationFailed while its command connection is lost, the click not kept for later).
  ErrorType UserClick(float x, float y);
  // The camera picture's size; not guarded (the camera's result).
  ErrorType GetDisplayResolution(float& width, float& height);

  // --- observers ---

  // Frames are delivered on the camera's video thread. Guarded; Success. Called from inside a
  // frame observer's Update, the observer gets the frames after the one being delivered.
  ErrorType RegisterCameraFrameProcessorObserver(common::Observer<ImageWithSmr>* observer);
  // Waits for a delivery still running to it, so the observer may be destroyed right after.
  // Works also while not connected; Success. Called from inside a delivery that it would wait for
  // (the observer's own Update; for frames, any frame observer's Update) it does not wait: the
  // observer gets nothing more, and may be destroyed once the Update on this thread has returned.
  ErrorType RemoveCameraFrameProcessorObserver(common::Observer<ImageWithSmr>* observer);
  // Task results are delivered on a thread of their own per observer; an observer still busy with
  // the previous result delivered to it misses a result. Within one device no address is called
  // twice at once: an observer registered at the address of one whose Update still runs (a new
  // object made there after a removal, or the observer itself registered again from inside its
  // Update) gets the results published after its registration once that Update has returned, on its
  // thread (up to 64 waiting; more are dropped and logged). Devices do not share that rule: one
  // observer registered on two devices is called from both at once (measured: 40 to 59 overlaps in
  // 80 results). Guarded; Success.
  ErrorType RegisterTaskResultObserver(common::Observer<TaskResult>* observer);
  // As RemoveCameraFrameProcessorObserver, and it waits for every Update still running at the
  // observer's address, also one of an earlier object removed there whose Update goes on (measured:
  // a new object made in the old one's memory took 1.46 s to remove, behind a 1.5 s Update of the
  // old one). The promise that nothing more reaches the observer once the removal has returned
  // holds only while no registration of it follows: a RegisterTaskResultObserver of the same
  // observer that has not returned before this call begins, such as one made by the observer's own
  // Update while the removal waits for that Update, may come after it and then stands (the later of
  // the two calls wins), and results reach the observer through it after the removal has returned
  // (measured: 3 of 3 runs; a host destroying such observers in a loop crashed 5 of 5 runs, calling
  // a destroyed one). The host destroys the observer only once no registration of it can follow the
  // removal, removing it again after any that may have.
  // Each observer has a delivery thread of its own, so observers whose Updates, running at the same
  // time, remove each other in a cycle of any length (two removing each other, six each removing
  // the next and the last the first) wait for one another for ever: each removal waits for the
  // delivery the next one's Update runs in. The device's destructor then waits for ever too (it
  // waits for every delivery), and so does a host's exit that destroys the device. The same holds
  // for anything that removes its observers, such as two beamview facades each destroyed from the
  // other's task-status callback. An Update that waits for a thread whose removal waits for that
  // Update holds both alike: measured, an old beamview facade's task-status callback that replaced
  // its facade and then waited for the GUI thread, while the GUI thread closed the new facade's
  // window, held the GUI thread 4.0 s, until the callback gave up its wait; a wait without a limit
  // would hold both for ever.
  ErrorType RemoveTaskResultObserver(common::Observer<TaskResult>* observer);

  // --- accessories, diagnostics ---

  // Checks the accessory's parameter file at `path` and hands it to the tracker (guarded;
  // protobuf link, Unsupported on the legacy link). AccessoryPrmFileNotFound for a null path or a
  // file that cannot be opened; the reader's error for a file that does not parse.
  ErrorType SetAccessoryPrmFile(const char* path);
  // Switches the distance meter's diagnostic dump on or off (not guarded).
  void EnableAdmDiagnosticDataDump(bool on);
  // Switches the legacy link's raw-sample dump and compensated-data log on or off; nothing on the
  // protobuf link or when not connected. Both files go into the current directory
  // ("RawData_<100 ns ticks since 1970>.dat", "CompensatedData_<ticks>.dat"). The raw-sample dump
  // takes each sample as the link receives it, before the sample waits in the device's queue for
  // its compensation (up to 1000 samples): a sample the host gets (real-time callback,
  // measurement) shortly after DumpDiagnosticData(true) has returned may have been received before
  // it and is then in no raw-sample file, and one it gets shortly after DumpDiagnosticData(false)
  // may still be in the file. The compensated-data log takes each sample on the sampling thread
  // right after handing it to the host: every sample handed out after DumpDiagnosticData(true)
  // has returned is in it, up to DumpDiagnosticData(false) (the one being handed out at that
  // switch may be missing). Switched on again while on, the raw-sample dump keeps its file and
  // the compensated-data log stops writing until it is switched off and on again.
  void DumpDiagnosticData(bool on);

 private:
  bool IsConnected() const;

  std::shared_ptr<Logger> logger_;
  std::unique_ptr<TaskManager> task_manager_;
  std::shared_ptr<DataCollection> data_collection_;
};

}  // namespace tovik::lt
