// Task engine: runs one long tracker procedure at a time on its worker and reports its end.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "DeviceTypes.h"
#include "ErrorType.h"
#include "Observer.h"
#include "core/Publisher.h"
#include "RealTimeInfo.h"
#include "TaskResult.h"
#include "core/LogMacros.h"

namespace tovik::lt {

class HardwareCommunication;
class CommunicationLegacy;
class DataSampler;
class CameraFrameProcessor;
class TrackerLEDControl;
class DataCollection;
class Logger;
struct ImageWithSmr;
enum class TrackerOperationMode : std::uint8_t;

// Parameter records of the tasks, as the facade fills them.
struct IpAddress {
  std::string tracker_address;  // empty: discover the tracker (legacy link only)
  std::string camera_address;   // the legacy camera's address
};

struct HomeParams {
  SmrSize smr_size = SmrSize::OnePointFiveInch;
  float distance_offset = 0.0f;  // legacy home only
};

struct JogParams {
  float az = 0.0f;
  float el = 0.0f;
  bool wait_for_completion = false;
};

struct PointToCartesianParams {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  bool wait_for_completion = false;
  float reference_elevation = 0.0f;  // > 0: the elevation to stay near; else the current one
};

struct PointToSphericalParams {
  float az = 0.0f;
  float el = 0.0f;
  float distance = 0.0f;
  bool wait_for_completion = false;
  float reference_elevation = 0.0f;
};

struct SpiralSearchParams {
  float target_distance = 0.0f;
  float radius_limit = 0.0f;
  float time_limit = 0.0f;
};

// Runs the long procedures of the tracker one at a time. AssignTask claims the engine, stores the
// task's parameters and hands its mode to the worker; the worker runs the task body on a runner
// thread, then hands the TaskResult to the task-result observers (asynchronously, 10 ms gate) and
// to the host's callback. The engine also keeps the latest real-time sample, carries the short
// synchronous operations (forwarded to the link in use) and owns the disconnect sequence.
//
// Shut-down (Disconnect, destructor): abort the task (a connect not yet shown connected then ends
// TaskAborted) and wake its waits, put the protobuf link in its closing state (what a task or a
// measurement puts back is written, not awaited), write the firmware abort while the link is up
// (whenever the protobuf link is connected, with or without a task, to a lost tracker too),
// wait (bounded) for the task to end, stop the worker, then unsubscribe, switch a connected camera
// to video only (while its link is open), disconnect the camera and close the links. Its waits (for
// the task's end, a free link, the camera's replies) end kDisconnectWaitLimit after it began, and
// the camera's replies are not awaited at all once the tracker is judged lost: the closing commands
// are written all the same.
//
// Thread: members may be called from any thread. AssignTask and Disconnect are serialised.
// Disconnect called on the worker (from the task callback) does not join the worker; the next
// Connect or the destructor does.
class TaskManager : public common::Observer<RealTimeInfo>, public common::Publisher<TaskResult> {
 public:
  // Longest time Disconnect waits in all, for the running task to end and for the tracker's and
  // the camera's replies, before it closes the links anyway (closing them ends every wait of a
  // task at once): the silence limit and a query's wait, in which a tracker that hangs is judged
  // lost.
  static constexpr std::chrono::milliseconds kDisconnectWaitLimit{5000};
  // How often the worker looks at the tracker link while a task runs: a link whose tracker is
  // lost aborts the task, which then ends with CommunicationFailed; a task started on such a link
  // ends so at once. Lost is: the protobuf link's peer closed or reset a connection; or, on either
  // link, nothing at all came from the tracker for common::kPeerSilenceLimit and a query then
  // asked stayed unanswered (the legacy link's reply wait, CommunicationLegacy::kReplyTimeout,
  // or HardwareCommunication::kPeerProbeWait). A task that ends on a wait of its own (stream
  // stall, time-out) takes that verdict first: lost, it ends with CommunicationFailed too.
  static constexpr std::chrono::milliseconds kLinkWatchInterval{100};

  TaskManager(std::shared_ptr<HardwareCommunication> hardware_communication,
              std::shared_ptr<CommunicationLegacy> communication_legacy,
              std::shared_ptr<DataSampler> data_sampler,
              std::shared_ptr<CameraFrameProcessor> camera_frame_processor,
              std::shared_ptr<TrackerLEDControl> tracker_led_control,
              std::shared_ptr<DataCollection> data_collection, const char* directory,
              std::shared_ptr<Logger> logger);
  // Runs Disconnect; joins the worker.
  ~TaskManager() override;

  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Claims the engine for `mode` with parameter record `params` (std::nullptr_t for modes without
  // parameters) and wakes the worker. Returns at once: DeviceNotConnected (not connected and not
  // Connect, or a Disconnect is running), OtherTaskOnGoing (a task is assigned, running or still
  // handing out its result: the engine takes the next task once the task callback has returned,
  // observers having been told first), InternalError (no thread), else Success.
  template <typename T>
  ErrorType AssignTask(TaskMode mode, const T& params) {
    return AssignTaskAny(mode, std::any(params));
  }
  // A connect whose task callback (used for every later task) is put in place only once the
  // engine is claimed: a refused connect leaves the running task's callback alone.
  ErrorType AssignConnect(const IpAddress& address, TaskResultCallback callback, void* user_data);

  // The shut-down sequence above; always Success.
  ErrorType Disconnect();

  // Stores a sample (DataSampler's publishing thread); on the legacy link it also confirms a
  // host's abort's stop (ConfirmLegacyStop).
  void Update(const RealTimeInfo& info) override;
  // Copy of the latest sample; Success, also before the first one.
  ErrorType GetRealTimeData(RealTimeInfo& info);
  // Waits for a sample whose time stamp is non-zero and differs from the last one handed out
  // here, in 1 s cycles, at most 51 of them; false when none came or the task is being aborted.
  bool WaitForNewRealTimeData(RealTimeInfo& info);
  // As above, waiting at most `limit`.
  bool WaitForNewRealTimeData(RealTimeInfo& info, std::chrono::milliseconds limit);

  bool IsConnected() const { return connected_.load(); }
  // Longest wait of the connect task for one encoder index search to end (legacy link); a search
  // not ended by then fails the connect with DataNotUpdating.
  static constexpr std::chrono::seconds kIndexSearchLimit{60};
  // Longest wait of the legacy connect task, once its steps have succeeded, for the first sample
  // compensated in the state they left (DataSampler::StateEpoch: the trend rebuilt from the ORB
  // file) to be handed out: a task assigned the moment the connect reports success reads that
  // state, never a sample computed before it. None by then fails the connect with DataNotUpdating.
  static constexpr std::chrono::milliseconds kConnectedStateLimit{5000};
  // Test seam: replaces kIndexSearchLimit for every engine of the process. Thread: any, while no
  // connect runs.
  static void SetIndexSearchLimit(std::chrono::milliseconds limit);
  // Test seam: called by the connect task once every step has succeeded, just before it shows the
  // device connected (empty by default). Thread: any.
  void SetConnectPause(std::function<void()> pause);
  // Test seam: called by Disconnect right after it has put the protobuf link into its closing
  // state (the task's waits cut short), before it stops the measurements and writes the closing
  // abort (empty by default). Thread: any.
  void SetClosingPause(std::function<void()> pause);
  // True from a task's assignment until its result has been handed out and the engine is idle
  // again. Thread: any.
  bool IsTaskRunning() const { return current_task_.load() != TaskMode::Idle; }
  void SetTaskResultCallback(TaskResultCallback callback, void* user_data);
  lt::DrelMeasurement GetDrelMeasurementData();
  // A copy of the connection's device information, taken under its lock.
  DeviceInformation GetDeviceInformation() const;

  // Host task-result observers. Each registration is one of its own, whatever object was at the
  // observer's address before: one made after a removal gets every result published after it. No
  // address is ever called twice at once by this engine: a result for an observer at an address
  // whose Update still runs through another registration (an object removed there whose Update goes
  // on, or the observer itself, registered again from inside its Update) waits for that Update and
  // is handed over on its thread once it has returned, in order; more than
  // kMaxResultsWaitingAtAnAddress waiting there are dropped and logged. Each engine keeps its own
  // turns, so one observer registered with two devices is called from both at once (measured: 40 to
  // 59 overlaps in 80 results). An observer still busy with a result of its own registration misses
  // a result, as any observer of the publisher does.
  // Remove ends the registrations at the observer's address (the results waiting for them are
  // dropped) and waits until no Update runs through them: a delivery in flight to the observer
  // (with the results its thread hands over after it) and an Update still running through an ended
  // one (also the one in which the observer removed itself, and one of an earlier object removed at
  // that address whose Update goes on: a new object's removal measured 1.46 s behind a 1.5 s Update
  // of the old one); from inside an Update at that address it waits for neither (it would wait for
  // itself). That wait has no deadline, so an Update that waits for the removing thread holds both:
  // measured, an old beamview facade's task-status callback that replaced its facade and then
  // waited for the GUI thread, while the GUI thread closed the new facade's window, held the GUI
  // thread 4.0 s until the callback gave up; a wait without a limit would hold both for ever. Once
  // Remove has returned on another thread, nothing more reaches the observer through the
  // registrations it ended, and the host may destroy the observer unless a registration of it came
  // after: a Register that takes adapters_mutex_ after Remove has taken the observer's registration
  // out (the observer's own Update registering it again while Remove waits for that Update, or
  // another thread's call racing the removal) makes a new one, which Remove neither ends nor waits
  // for. The later call wins: results reach the observer after Remove has returned (measured: 3 of
  // 3 runs; a host churning so crashed 5 of 5 runs, calling a destroyed observer), and the host
  // must remove it again before destroying it.
  void RegisterTaskResultObserver(common::Observer<TaskResult>* observer);
  void RemoveTaskResultObserver(common::Observer<TaskResult>* observer);
  // Ends every registration at once, waiting for nothing: no host call through them begins later
  // (one another thread has already taken up runs on), and the results waiting at an address are
  // dropped. For the device
  // destroyed from a library thread, whose release waits elsewhere: a result waiting there would
  // otherwise be handed over after the device has gone. Thread: any.
  void EndTaskResultObservers();
  // Results that may wait at one address for the Update running there (see above): more than
  // a host's observer meets while one Update lingers, few enough to bound a removal's wait.
  static constexpr std::size_t kMaxResultsWaitingAtAnAddress = 64;

  // True on this engine's worker and task runner threads, where a join of the worker would wait
  // for itself.
  bool IsWorkerThread() const;
  // True on a thread that is delivering a task result of this engine to a host observer.
  bool IsDeliveryThread() const;
  // True on the camera's video thread (inside a frame observer).
  bool IsCameraVideoThread() const;

  // --- forwarders (no connection check; the facade checks) ---
  // Raises the task's abort and stops the tracker, with or without a task: the protobuf link's
  // firmware abort (its answer); on the legacy link, while the device counts as connected,
  // Position mode (the axes held where they stand; the tracker is left in Position mode, an
  // aborted SpiralSearch in Track mode), written under legacy_stop_mutex_ so that no mode of the
  // task follows it, and holding the task's moves off at the link, without a reply: the write's
  // result, CommunicationFailed also when the tracker counts as lost (written all the same).
  // Returns once written; the stream confirms it afterwards (ConfirmLegacyStop). Waits for no
  // task. Also ends the host's downloads of the six-DoF sensor's files from the connection's
  // tracker.
  ErrorType AbortProcedure();
  ErrorType ControlPower(bool on);
  ErrorType SwitchToIdle();
  ErrorType SwitchToPosition();
  ErrorType SwitchToTrack();
  ErrorType EnableVirtualLevelFrame();
  ErrorType DisableVirtualLevelFrame();
  ErrorType GetVirtualLevelMatrix(std::vector<float>& matrix);
  ErrorType SetVirtualLevelMatrix(const std::vector<float>& matrix);
  ErrorType GetWeatherStationData(WeatherStationInfo& info);
  ErrorType SetScanReadyMode();
  ErrorType SetStartScanMode();
  void DumpDiagnosticData(bool on);
  ErrorType SetAccessoryPrmFile(const std::string& path);
  ErrorType SetSeekcamOperationMode(const SeekcamOperationMode& mode);
  ErrorType EnableCameraSearch(bool on);
  ErrorType DisableOpticalReferencing();
  ErrorType EnableOpticalReferencing();
  ErrorType ForceOpticalReferencing();
  bool IsKORATrackingAffected();
  ErrorType SetDrelParameters(const DrelParameters& parameters);
  ErrorType WriteDrelParameters();
  void SetRealTimeDataCallback(RealTimeDataCallback callback, void* user_data);
  void EnableAdmDiagnosticDataDump(bool on);
  void RegisterCameraFrameProcessorObserver(common::Observer<ImageWithSmr>* observer);
  void RemoveCameraFrameProcessorObserver(common::Observer<ImageWithSmr>* observer);
  ErrorType SetReflectorType(const SeekcamReflectorType& type);
  ErrorType GetDisplayResolution(float& width, float& height);
  ErrorType UserClick(float x, float y);
  void GetFrontsightBacksightResults(float& az_difference, float& el_difference, bool& passed);

  // --- task bodies (run on the task runner; also called from other tasks) ---
  ErrorType Connect(const std::any& params);
  ErrorType Home(const std::any& params);
  ErrorType PointToCartesian(const std::any& params);
  ErrorType PointToAzEl(const std::any& params);
  ErrorType JogTo(const std::any& params);
  ErrorType JogBy(const std::any& params);
  ErrorType KoraJogTo(const std::any& params);
  ErrorType KoraJogBy(const std::any& params);
  ErrorType VirtualLevel(const std::any& params);
  ErrorType SpiralSearch(const std::any& params);
  ErrorType DrelMeasurement(const std::any& params);
  ErrorType FrontsightBacksightVerification(const std::any& params);

  // Waits until 50 fresh samples of both axes lie within 0.01 degrees of the target with a
  // deviation below 0.01. angle_source 1: the six-DoF sensor's angles; otherwise the tracker's.
  // Success, TaskOperationTimeout (30 s), DataNotUpdating, TaskAborted.
  // repeat_move, when given, sends the move that was just sent once more (the same target, so the
  // same move): it is called while the move's effect has not begun kLegacyCommandEffectWait after
  // the last send, up to kLegacyCommandTries sends in all (the caller's first one counted). Begun
  // is: both axes within 0.01 degrees of the target, or nearer to it by kMoveProgress than when
  // the wait started; a failed repeat ends the wait with its code.
  ErrorType WaitForEncoderStability(float target_az, float target_el, int angle_source,
                                    const std::function<ErrorType()>& repeat_move = nullptr);

  // The legacy link's moves and operation modes have no reply, and one can be lost on the way: a
  // task that waits for one's effect (the mode showing in the stream; the axes moving toward the
  // move's target or standing at it) sends the same command again when the effect has not begun
  // this long after the last send ...
  static constexpr std::chrono::milliseconds kLegacyCommandEffectWait{500};
  // ... up to this many sends in all, within the task's own limits (30 s for a move to settle).
  static constexpr int kLegacyCommandTries = 4;
  // How much nearer its target (degrees, on the farther axis) a move has to have come to count as
  // under way: more than the encoders' noise, less than any real move covers in the wait above.
  static constexpr float kMoveProgress = 0.01f;

  // --- check-task arithmetic (pure) ---
  // Nine floats, row by row, that level the tracker's frame from the level sensor's averages
  // (arc-seconds) at the azimuths -90, 0, 90 and 180.
  static void ComputeVirtualLevelMatrix(const float level_averages[4], float matrix[9]);
  // The same direction seen in the other face: azimuth + 180 brought into [-180, 180],
  // elevation 180 - el.
  static void BacksightDirection(float az, float el, float& back_az, float& back_el);
  // Absolute front/back differences of one pair (azimuth taken the short way round the circle);
  // true when both are below 0.003 degrees.
  static bool CompareFaces(const lt::DrelMeasurement& pair, float& az_difference,
                           float& el_difference);
  // The legacy pointing step: the levelled point (x, y, z) through the virtual-level matrix
  // (nine floats, M row by row: levelled -> tracker) into the tracker's frame, then its azimuth,
  // elevation and distance on the face and turn nearest the reference angles.
  static void LevelledPointToTrackerAngles(const float matrix[9], const float point[3],
                                           float reference_az, float reference_el, float out[3]);

  // Limits of one face measurement's wait for 2000 fresh valid samples: the whole wait, and the
  // longest stretch without a fresh valid sample (also the virtual level's longest stretch without
  // a sample).
  static constexpr std::chrono::seconds kFaceSampleLimit{60};
  static constexpr std::chrono::seconds kFaceStallLimit{5};

  // A Drel read or write on the protobuf link waits for its reply only once (80 ms), which a busy
  // tracker or host can miss: one that is refused with CommunicationFailed or left unanswered is
  // asked again until this long after the first try began (a lost link ends it at once), so an
  // answer that comes within it still counts ...
  static constexpr std::chrono::milliseconds kDrelRepeatWindow{2000};
  // ... each try starting at least this long after the one before (a refusal comes back at once).
  static constexpr std::chrono::milliseconds kDrelRepeatPause{50};

 private:
  using TaskFunction = std::function<ErrorType(const std::any&)>;
  class ObserverAdapter;
  struct HostTurn;

  // The engine's own logger, looked up for one operation.
  common::LoggerHandle Log() const;

  // Hand-over of the next mode to the worker: at most one task and one wake-up are ever pending,
  // so two slots suffice; a post never fails.
  class Mailbox {
   public:
    void Post(TaskMode mode);
    // Waits up to `limit` for a mode; false when none came.
    bool Take(TaskMode& mode, std::chrono::milliseconds limit);
    bool HasPending();
    void Clear();
    void Wake();

   private:
    std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<TaskMode> pending_;
  };

  struct ResultCallback {
    TaskResultCallback callback;
    void* user_data;
  };
  ErrorType AssignTaskAny(TaskMode mode, std::any params, const ResultCallback* callback = nullptr);
  void RegisterTasks();
  int TaskHandlerProc();
  ErrorType RunTask(TaskMode mode);
  ErrorType RunTaskBody(TaskMode mode);
  void Publish(TaskMode mode, ErrorType result);
  // The camera's replies are awaited until reply_deadline at most (see
  // CameraFrameProcessor::LimitReplyWaits).
  void CloseLinks(bool camera_video_only, std::chrono::steady_clock::time_point reply_deadline);
  // Back to the empty record the engine starts with (called once the sampler no longer feeds it).
  void ResetRealTimeData();
  void JoinWorker();
  bool IsProtobuf() const;
  // True when the link in use has lost its tracker while the device counts as connected.
  bool IsTrackerLost() const;
  // True when the link in use judges its tracker lost, connected or not (a Disconnect's look).
  bool LinkJudgesTrackerLost() const;
  // The link watch's look: as IsTrackerLost, first asking a protobuf tracker silent past the limit
  // (up to HardwareCommunication::kPeerProbeWait).
  bool WatchTracker();
  // True when `result` is a code a silent tracker causes and the tracker counts as lost now (one
  // that has been silent past the limit is asked first: at most one query's wait).
  bool TrackerSilent(ErrorType result);
  // Sleeps `ms` in short slices; false as soon as the task is being aborted.
  bool SleepUnlessAborted(int ms);
  // Legacy link: sends the operation mode, then waits until a sample shows it (Position as
  // Position, Track as Tracking or TrackIdle, Idle as Idle), sending it again each
  // kLegacyCommandEffectWait it does not, kLegacyCommandTries sends in all; a mode already showing
  // is not sent again. Other modes are sent once. The result of the sends (a failed one ends it);
  // a mode that never shows is logged and left to the steps that follow. A task's call
  // (for_task) ends its wait at the task's abort; a host's call (the mode members) when the
  // device no longer counts as connected. Neither ends the first send. A host's call applies the
  // silence rule itself (a task has the watch): to a tracker judged lost it fails at once,
  // unsent; when nothing has come from the tracker for kLegacyCommandEffectWait as its sends
  // end, it waits on until the tracker speaks or counts as lost (CommunicationFailed).
  // A task's sends go through WriteTaskMode: none is sent once the task is being aborted
  // (TaskAborted).
  ErrorType SetLegacyOperationMode(TrackerOperationMode mode, bool for_task = true);
  // Legacy link: the stop of an abort the host did not write (the link watch's): Position mode,
  // which holds the axes where they stand (a move under way ends there). Not written while a
  // host's abort holds the link's moves off: that stop is written and confirmed already, and a
  // command the host sent after it must not be followed by another. Under legacy_stop_mutex_; the
  // result of the write.
  ErrorType WriteLegacyStop();
  // Legacy link: a task's move (a servo move, the six-DoF jog), not sent once the task is being
  // aborted (TaskAborted); the link writes none after a host's abort's stop. A move sent as the
  // link watch's abort came is followed by the stop (WriteLegacyStop), and the result is
  // TaskAborted.
  ErrorType SendLegacyMove(const std::function<ErrorType()>& move);
  // Legacy link: a task's operation mode, not sent once the task is being aborted (TaskAborted);
  // under legacy_stop_mutex_, so that none follows the stop of a host's abort.
  ErrorType WriteTaskMode(TrackerOperationMode mode);
  // Legacy link: one step of the confirmation of a host's abort's stop, on each sample after it
  // (the sampler's thread; nobody waits for it). The axes stand once the samples after the stop
  // stay within kMoveProgress of one another for kLegacyCommandEffectWait: the confirmation ends.
  // While the samples show them still moving kLegacyCommandEffectWait after the last write (the
  // stop lost on the way), the stop is written again, kLegacyCommandTries writes in all, none
  // later than kLegacyCommandTries * kLegacyCommandEffectWait after the first. It ends at any
  // command the link writes after the stop (the host's or a task's: a mode, power, a move, the
  // camera's track, the disconnect's), at a new task's assignment, when the device no longer
  // counts as connected, and for a tracker judged lost.
  void ConfirmLegacyStop(const RealTimeInfo& sample);
  // Ends the confirmation. Caller holds legacy_stop_mutex_.
  void EndLegacyStopConfirmation();
  void SetTrackerAddress(const std::string& address);
  // Ends the host's downloads from the connection's tracker (see tracker_address_).
  void AbortTrackerDownloads();
  // Connect task, legacy link: the encoder index search. A search that falls back to Idle (the
  // motors without power: the connect's power-on may have been lost) is run again after another
  // power-on, kLegacyCommandTries searches in all, all within one kIndexSearchLimit; the last
  // one's IndexSearchFailed stands.
  ErrorType RunIndexSearch();
  // One search's wait: until a sample shows the search begun and then ended (Position, or Idle:
  // IndexSearchFailed; with a six-DoF sensor also its Position), by the deadline of the whole
  // search (DataNotUpdating). The search command is sent again each kLegacyCommandEffectWait no
  // sample shows it begun, kLegacyCommandTries sends in all. The wired six-DoF sensor's search
  // command (`sensor_sends` counts its sends over the connect) is sent again while the sensor has
  // not left Idle kLegacyCommandEffectWait after it was due, up to kLegacyCommandTries sends. A
  // tracker judged lost (the sampler's silence rule) ends it with CommunicationFailed, the abort
  // with TaskAborted.
  ErrorType WaitForIndexSearch(std::chrono::steady_clock::time_point deadline, int& sensor_sends);
  // True (and logged) when the legacy sampler judges the tracker lost; for the connect's waits,
  // which run before the device counts as connected and so outside the link watch.
  bool ConnectTrackerLost();
  // The wait of kConnectedStateLimit: Success, TaskAborted, CommunicationFailed (the tracker
  // judged lost) or DataNotUpdating.
  ErrorType WaitForConnectedState();
  ErrorType HomeLegacy(const HomeParams& params);
  // Check tasks' steps.
  // The latest sample of this connection as a task's start; right after connecting, when none
  // has come yet, waits (bounded) for the first (TaskAborted, DataNotUpdating when none comes).
  ErrorType StartSample(RealTimeInfo& info);
  ErrorType VirtualLevelLegacy();
  ErrorType SpiralSearchLegacy(const SpiralSearchParams& params);
  // Waits for 2000 fresh valid samples, measures a single point and stores it as the front or
  // back half of drel_measurement_.
  ErrorType MeasureFace(bool backsight);
  // Turns the tracker to one face of the start direction (distance d0 on the protobuf link).
  ErrorType TurnToFace(float az, float el, float distance, bool backsight);
  // A Drel read or write, asked again while it ends CommunicationFailed on a protobuf link whose
  // tracker is not lost, kDrelRepeatPause apart within kDrelRepeatWindow (with stop_on_abort, not
  // once the task is being aborted). A repeated exchange is logged once, at its end.
  ErrorType RepeatDrelExchange(const std::function<ErrorType()>& exchange, bool stop_on_abort);
  // Writes the saved Drel set back; repeated, as the restore must not be lost to one slow reply.
  ErrorType RestoreDrelParameters(const DrelParameters& saved);
  // Frees the retired adapters that no delivery and no Update at their address uses any more.
  // Caller holds adapters_mutex_.
  void FreeEndedAdapters();
  // The turn of the Update at `observer`'s address, shared with a retired adapter of that address
  // that still lives; a new one when none does. Caller holds adapters_mutex_.
  std::shared_ptr<HostTurn> TurnAt(common::Observer<TaskResult>* observer);

  std::unordered_map<TaskMode, TaskFunction> task_table_;
  std::mutex parameters_mutex_;
  std::map<TaskMode, std::any> task_parameters_;
  std::mutex callback_mutex_;
  TaskResultCallback task_result_callback_ = nullptr;
  void* task_result_user_data_ = nullptr;
  RealTimeInfo real_time_info_;
  std::mutex real_time_mutex_;
  std::condition_variable real_time_condition_;
  std::uint32_t last_time_stamp_ = 0;
  std::shared_ptr<HardwareCommunication> hardware_communication_;
  std::shared_ptr<CameraFrameProcessor> camera_frame_processor_;
  std::shared_ptr<DataSampler> data_sampler_;
  std::shared_ptr<CommunicationLegacy> communication_legacy_;
  std::shared_ptr<DataCollection> data_collection_;
  std::shared_ptr<TrackerLEDControl> tracker_led_control_;
  std::shared_ptr<Logger> logger_;
  std::string working_directory_;
  std::atomic<bool> abort_{false};
  // Legacy link: held by a host's abort from raising abort_ to the end of its stop's write, by a
  // task's mode writes, which look at abort_ under it, by a step of the stop's confirmation and by
  // a task's assignment, which clears abort_ under it. Held only for one write at a time, and
  // never while waiting for the sampler (whose thread runs the confirmation's steps).
  std::mutex legacy_stop_mutex_;
  // Legacy link: the confirmation of a host's abort's stop (ConfirmLegacyStop), under
  // legacy_stop_mutex_; legacy_stop_confirming_ tells the sampler's thread whether to look.
  struct LegacyStopConfirmation {
    std::uint64_t commands = 0;  // the link's count of commands at the stop's write
    std::chrono::steady_clock::time_point first{};
    std::chrono::steady_clock::time_point sent{};
    int writes = 0;
    bool seen = false;  // a sample since the stop: the reference below
    float az = 0.0f;
    float el = 0.0f;
    std::chrono::steady_clock::time_point still_since{};
  };
  LegacyStopConfirmation legacy_stop_;
  std::atomic<bool> legacy_stop_confirming_{false};
  // Legacy link: the stops of the host's aborts written so far (raised under legacy_stop_mutex_
  // with each one's write). A host's mode call writes its mode again only while none has come
  // since its first write: the abort is the later command, and stands.
  std::atomic<std::uint64_t> legacy_host_stops_{0};
  std::atomic<bool> worker_running_{false};
  std::atomic<bool> connected_{false};
  std::atomic<TaskMode> current_task_{TaskMode::Idle};
  std::thread worker_thread_;
  std::atomic<std::thread::id> worker_id_{};
  std::atomic<std::thread::id> runner_id_{};
  Mailbox task_mailbox_;
  // Serialises AssignTask with Disconnect, so no task can be claimed in the middle of a shut-down.
  std::mutex assign_mutex_;
  std::atomic<bool> disconnecting_{false};
  // Signalled when a task has fully ended (result delivered, engine idle again).
  std::mutex task_end_mutex_;
  std::condition_variable task_end_condition_;
  std::mutex connect_pause_mutex_;  // the two test seams' pauses
  std::function<void()> connect_pause_;
  std::function<void()> closing_pause_;
  // The tracker of the connection (the host's address text, or the one the legacy discovery
  // found): the host's downloads from it end with this engine's abort and disconnect.
  std::mutex tracker_address_mutex_;
  std::string tracker_address_;
  // Makes the connect task's last step and the start of a Disconnect one step each: Disconnect
  // raises the abort and takes the connected state back under it, and the connect shows the device
  // connected under it only while no abort is raised. A Disconnect that has begun thus always
  // wins over a connect that has not yet shown the device connected.
  std::mutex connection_mutex_;
  std::mutex drel_mutex_;
  lt::DrelMeasurement drel_measurement_;
  // True while drel_measurement_ holds both halves of one run of a two-face task.
  bool faces_complete_ = false;
  // Set while a two-face task waits for its single-point measurement, which an abort cancels.
  std::atomic<bool> face_measurement_running_{false};
  mutable std::mutex device_information_mutex_;
  DeviceInformation device_information_;
  std::mutex adapters_mutex_;
  // One adapter per registration; the publisher's entries are keyed by adapter. A retired adapter
  // is kept until its removal has ended it, its delivery has ended and no Update runs through it,
  // so that no new adapter is made at its address meanwhile; freed at the next registration or
  // removal after that. A registration keeps room here for every adapter, so that a removal never
  // needs memory. All adapters of one address share one HostTurn.
  std::unordered_map<common::Observer<TaskResult>*, std::shared_ptr<ObserverAdapter>> adapters_;
  std::vector<std::shared_ptr<ObserverAdapter>> retired_adapters_;
};

}  // namespace tovik::lt
