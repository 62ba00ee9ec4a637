// Measurement engine: runs one measurement mode at a time over the tracker's real-time samples.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "DeviceTypes.h"
#include "ErrorType.h"
#include "MeasurementTypes.h"
#include "Observer.h"
#include "RealTimeInfo.h"
#include "core/LogMacros.h"
#include "core/RingBuffer.h"

namespace tovik::lt {

class DataSampler;
class CameraFrameProcessor;
class Logger;

// The measurement procedures; printed in logs as their number.
enum class MeasurementMode : std::uint8_t {
  Idle = 0,
  SinglePointMeasurement = 1,
  TemporalDynamicMeasurement = 2,
  SpatialDynamicMeasurement = 3,
  MultiSmrMeasurement = 4,
  StablePointMeasurement = 5,
  SinglePointMeasurement6D = 6,
  DynamicMeasurement6D = 7,
};

// Runs at most one measurement mode at a time. A request occupies the engine atomically (a second
// one is refused with OtherMeasurementRunning, also one made from inside a measurement callback),
// and is handed to the dispatcher thread through a mailbox with a promise of its own; the
// dispatcher runs the mode on a thread of its own (the mode run), which subscribes the engine to
// DataSampler's samples only while it runs and keeps the two newest of them in a ring.
//
// Built modes: single point (1), temporal dynamic (2), spatial dynamic (3), multi-SMR (4), stable
// point (5), single point with six degrees of freedom (6), dynamic with six degrees of freedom (7).
//
// Callbacks of the streaming modes run on the mode run's thread. A callback may call
// StopDataCollection and CancelMeasurement (which then do not wait); any other request from it
// is refused with OtherMeasurementRunning. A stop or a cancel raises its flag under the report
// gate, where the run decides each report: no callback begins once the flag is raised. The run
// then ends at its next sample wait with TaskAborted, a nested single-point run of the
// stable-point and multi-SMR modes included (without its point), and the multi-SMR mode sends
// nothing more to the camera.
//
// Thread: every member may be called from any thread. The engine must not be destroyed from a
// measurement callback (the destructor waits for the mode run to end).
class DataCollection : public common::Observer<RealTimeInfo> {
 public:
  // Samples a mode run keeps; older ones are dropped, so a run never works on a backlog.
  static constexpr std::int32_t kRingCapacity = 2;
  // How long a mode run waits for one sample before it counts an empty pop.
  static constexpr int kPopTimeoutMs = 100;
  // How long CancelMeasurement waits for the engine to become idle.
  static constexpr std::chrono::milliseconds kCancelWaitLimit{5000};
  // How long StopDataCollection waits, on a host thread, for a streaming run to end.
  static constexpr std::chrono::milliseconds kStopWaitLimit{5000};
  // Largest stable-point window accepted (samples); larger ones are refused.
  static constexpr std::uint32_t kMaxStableWindowSize = 1000000;
  // Largest intervals (time-stamp units) of the temporal dynamic and the dynamic six-DoF modes.
  static constexpr std::uint32_t kMaxTemporalInterval = 1000;
  static constexpr std::uint32_t kMaxDynamic6DInterval = 100;
  // Empty sample waits, and samples in a row without a new time stamp, beyond which the stream
  // counts as stalled.
  static constexpr std::uint32_t kStallCount = 100;
  // Bound of the points one interval of a dynamic mode collects. A tracker whose time stamps
  // advance never needs more (every stamp of the longest interval, each repeated up to the stall
  // count); stamps that go back and forth could hold an interval open for ever, so one that
  // reaches it is closed at once.
  static constexpr std::uint32_t kMaxPointsPerInterval =
      (kMaxTemporalInterval + 1) * (kStallCount + 1);

  // Parameters of the temporal dynamic mode: interval in time-stamp units.
  struct TemporalDynamicMeasurementParams {
    std::uint32_t interval = 0;
    MeasurementResultCallback callback = nullptr;
    void* user_data = nullptr;
  };

  // Parameters of the spatial dynamic mode: distance in millimetres.
  struct SpatialDynamicMeasurementParams {
    float distance = 0.0f;
    MeasurementResultCallback callback = nullptr;
    void* user_data = nullptr;
  };

  // Parameters of the dynamic six-DoF mode: interval in time-stamp units.
  struct DynamicMeasurementParams6D {
    std::uint32_t interval = 0;
    MeasurementResult6DCallback callback = nullptr;
    void* user_data = nullptr;
  };

  // Parameters of the stable-point mode.
  struct StablePointMeasurementParams {
    std::uint32_t point_count = 0;
    MeasurementResultCallback callback = nullptr;
    void* user_data = nullptr;
    StablePointDataCollectionCriteria criteria;
  };

  // Parameters of the multi-SMR mode: the point count of each reflector's single-point run.
  struct MultiSmrMeasurementParams {
    std::uint32_t point_count = 0;
    MeasurementResultCallback callback = nullptr;
    void* user_data = nullptr;
  };

  // How long a multi-SMR pass waits for its reflector to become ready to be measured.
  static constexpr std::chrono::milliseconds kSmrReadyLimit{30000};

  // Starts the dispatcher thread. Nothing is subscribed until a mode runs.
  DataCollection(std::shared_ptr<DataSampler> data_sampler,
                 std::shared_ptr<CameraFrameProcessor> camera_frame_processor,
                 std::shared_ptr<Logger> logger);
  // Ends a running mode promptly (as CancelMeasurement) and joins the dispatcher; a blocking
  // request still waiting gets TaskAborted.
  ~DataCollection() override;

  DataCollection(const DataCollection&) = delete;
  DataCollection& operator=(const DataCollection&) = delete;

  // Keeps a copy of the sample for the mode run (the oldest of the two kept is dropped).
  // Thread: DataSampler's publishing thread, while a mode run is subscribed.
  void Update(const RealTimeInfo& info) override;

  // Blocking single point of `count` valid samples (at least 1; the caller checks the range):
  // Success (point and spread written), TargetNotTracking, TaskOperationTimeout (count * 10 ms),
  // TaskAborted (CancelMeasurement), OtherMeasurementRunning, MeasurementNotValid (the average is
  // not a finite number). On any result but Success `point` and `spread` stay untouched.
  ErrorType GetSinglePointMeasurement(std::uint32_t count, Vector3<float>& point, float& spread);
  // As above for a caller that can be aborted (the task engine): the run also ends with
  // TaskAborted as soon as `abort` is raised, also when it was raised just before the request was
  // handed over. The run stops looking at the flag before this returns.
  ErrorType GetSinglePointMeasurement(std::uint32_t count, Vector3<float>& point, float& spread,
                                      const std::atomic<bool>& abort);
  // As above for a six-DoF target: averages count / 10 samples with distinct time stamps (count at
  // least 10) and also writes the means of pitch, roll and yaw on Success.
  ErrorType GetSinglePointMeasurement6D(std::uint32_t count, Vector3<float>& point,
                                        RotationAngles<float, 1>& angles, float& spread);
  // Starts the temporal dynamic mode: one mean point per `interval` (1 to kMaxTemporalInterval)
  // of the samples' time stamps, counted modulo 2^32. Records: {Success, mean} when a sample
  // closes the interval; {MeasurementNotValid} per unusable sample (not valid, not tracking or a
  // coordinate not finite); {DataNotUpdating} per empty sample wait beyond kStallCount in a row,
  // and per kStallCount samples once more than kStallCount in a row repeat one time stamp
  // (those samples are not used). The mode goes on until stopped. Success (started),
  // OtherMeasurementRunning, InvalidInputParameter (interval out of range). A null callback runs
  // the mode without reports.
  ErrorType StartTemporalDynamicMeasurement(std::uint32_t interval,
                                            MeasurementResultCallback callback, void* user_data);
  // Starts the spatial dynamic mode: {Success, point} for each usable sample at least `distance`
  // (finite, above 0) from the last reported point, the first one at least `distance` from the
  // origin. Unusable samples and stalls as the temporal mode, except that empty sample waits
  // count over the whole run. Success (started), OtherMeasurementRunning, InvalidInputParameter.
  ErrorType StartSpatialDynamicMeasurement(float distance, MeasurementResultCallback callback,
                                           void* user_data);
  // Starts the stable-point mode: a point of `count` samples is measured and handed to the
  // callback each time the target comes to rest after a movement. Success (started),
  // OtherMeasurementRunning, InvalidInputParameter (window_size 0 or above kMaxStableWindowSize).
  // Returns at once; StopDataCollection or CancelMeasurement ends the mode, also while it
  // collects a point (which is then not reported).
  ErrorType StartStablePointDataCollection(std::uint32_t count,
                                           const StablePointDataCollectionCriteria& criteria,
                                           MeasurementResultCallback callback, void* user_data);
  // Starts the dynamic six-DoF mode: one mean point and mean pitch, roll and yaw per `interval`
  // (1 to kMaxDynamic6DInterval) of time stamps, each time stamp used once. The first unusable
  // sample (also: six-DoF sensor not tracked, an angle not finite) ends the mode with one
  // {MeasurementNotValid} record, a stall (beyond kStallCount empty waits or repeated time stamps
  // in a row) with one {DataNotUpdating} record; the open interval is dropped. Success (started),
  // OtherMeasurementRunning, InvalidInputParameter (interval out of range).
  ErrorType StartDynamicMeasurement6D(std::uint32_t interval, MeasurementResult6DCallback callback,
                                      void* user_data);
  // Starts the multi-SMR mode: the camera steers the tracker from reflector to reflector; each
  // one is measured with a single-point run of `count` samples and reported {Success, x, y, z}
  // (a reflector whose run fails, say the target is lost, gets no report). The run ends with one
  // last report: {MultiSmrMeasurementFinished} when the camera has no next reflector, the
  // camera's error when NextSMR fails otherwise, {TaskOperationTimeout} when a reflector is not
  // ready within kSmrReadyLimit, {DataNotUpdating} at the 101st empty wait for a sample. A stop
  // or a cancel ends it without a further report whatever it is doing: the reflector being
  // collected is not reported, and nothing more is sent to the camera once the run has seen it
  // (the legacy camera's wait before its step ends without the step; a step already sent ends,
  // and its outcome is not reported). Success (started), OtherMeasurementRunning,
  // InvalidInputParameter (count 0), Unsupported (no camera front end).
  ErrorType StartMultiSmrDataCollection(std::uint32_t count, MeasurementResultCallback callback,
                                        void* user_data);
  // Test seam: the multi-SMR readiness limit of every engine of the process (kSmrReadyLimit
  // unless a test shortens it). Thread: any.
  static void SetSmrReadyLimit(std::chrono::milliseconds limit);
  // Ends a streaming mode: Success, or NoMeasurementIsRunning when idle. No callback begins once
  // the stop is raised (an interval still open is dropped, a point being collected by the
  // stable-point or multi-SMR mode is not reported, and the multi-SMR mode sends no further
  // NextSMR), and the run ends at its next sample wait with TaskAborted. On a host thread this
  // returns once the run has ended and the engine takes a new request: after at most one sample
  // wait (kPopTimeoutMs), a callback already running, the run's closing steps (the measurement
  // indication switched off, in the dynamic modes the optical reference resumed: exchanges with the
  // tracker; a nested point being opened is opened first) and a NextSMR already sent (the camera's
  // acknowledgement wait, or the legacy camera's pause between its two modes; its wait before the
  // step ends at the stop), waiting at most kStopWaitLimit. When the wait ends at that limit (a
  // callback that does not return, or a closing exchange the tracker does not answer: a lost reply
  // is awaited the link's acknowledgement wait, longer than the limit) no callback begins after the
  // return either, but the run still occupies the engine (requests get OtherMeasurementRunning)
  // until that callback or exchange has ended. From a measurement callback it only asks. A stop
  // that answers Success while a start request is being handed over ends that request's run. A
  // blocking single-point run ignores it and ends normally (this then does not wait).
  ErrorType StopDataCollection();

  // Ends whatever runs or is about to run, single-point modes included: a cancelled blocking
  // request returns TaskAborted, a streaming mode ends without a further callback. Waits (at most
  // kCancelWaitLimit) until the engine is idle again, except on the mode run's own thread (from a
  // callback), where it only asks. Requests accepted after it returns run normally.
  // Thread: any; used by the task engine's disconnect before the links close.
  void CancelMeasurement();

  // While false every request is refused with DeviceNotConnected, without occupying the engine.
  // The task engine lowers it before it cancels a measurement at disconnect, so a request that
  // passed the device's connection check just before is either cancelled or refused, never left
  // running after the disconnect; it raises it again when a connection is made. Raised at
  // construction.
  void SetAcceptingRequests(bool accepting);

  // True on the thread of this engine's mode run (inside a measurement callback).
  bool IsMeasurementThread() const;

  // sqrt(S / size of fx), S the sum of the squared deviations of fx, fy and fz from mx, my and mz
  // (each deviation and square in single precision, the sum in double); 0 when fx is empty.
  static float ComputeSpread(const std::vector<float>& fx, const std::vector<float>& fy,
                             const std::vector<float>& fz, float mx, float my, float mz);

 private:
  using ModeFunction = std::function<ErrorType(const std::any&)>;

  // The engine's own logger, looked up for one operation.
  common::LoggerHandle Log() const;

  // Stability of the stable-point window.
  enum StabilityState : std::uint8_t { kNone = 0, kBetween = 1, kMoving = 2, kStable = 3 };

  // The end of a run as its blocking caller receives it: the results are copied while the engine
  // is still occupied, so a later run cannot overwrite them while the caller reads.
  struct RunResult {
    ErrorType status = ErrorType::InternalError;
    Vector3<float> point;
    RotationAngles<float, 1> angles;
    float spread = 0.0f;
  };

  // A blocking caller's own abort flag, watched by its run only while the caller still waits (the
  // flag belongs to the caller and may be gone once it has returned).
  class AbortWatch {
   public:
    explicit AbortWatch(const std::atomic<bool>* flag) : flag_(flag) {}
    bool IsRaised() {
      std::lock_guard<std::mutex> lock(mutex_);
      return flag_ != nullptr && flag_->load();
    }
    void Detach() {
      std::lock_guard<std::mutex> lock(mutex_);
      flag_ = nullptr;
    }

   private:
    std::mutex mutex_;
    const std::atomic<bool>* flag_;
  };

  // One accepted request on its way to the dispatcher.
  struct Request {
    MeasurementMode mode = MeasurementMode::Idle;
    std::uint32_t cancel_generation = 0;
    std::shared_ptr<std::promise<RunResult>> result;
    std::shared_ptr<AbortWatch> abort_watch;  // null: nothing but CancelMeasurement ends the run
  };

  // Occupies the engine for `mode` (or refuses), stores the parameters and posts the request.
  // `future` receives the run's result.
  ErrorType Submit(MeasurementMode mode, std::any params, std::future<RunResult>* future,
                   std::uint32_t window_size = 0,
                   std::shared_ptr<AbortWatch> abort_watch = nullptr);
  // Waits for a blocking request's result; the run is bounded by `run_limit` and its closing
  // steps.
  RunResult AwaitResult(std::future<RunResult>& future, std::chrono::milliseconds run_limit);
  void DataCollectionProc();
  ErrorType RunMode(const Request& request);
  bool IsCancelled() const;
  bool PopSample(RealTimeInfo& sample);
  void SubscribeToSamples();
  void UnsubscribeFromSamples();

  // The mode functions (member of the same name as the mode).
  ErrorType SinglePointMeasurement(const std::any& params);
  ErrorType SinglePointMeasurement6D(const std::any& params);
  ErrorType StablePointMeasurement(const std::any& params);
  ErrorType MultiSmrMeasurement(const std::any& params);
  // Sleeps up to `duration`, less when the run is stopped or cancelled; false when it is.
  bool PauseUnlessStopped(std::chrono::milliseconds duration);
  ErrorType TemporalDynamicMeasurement(const std::any& params);
  ErrorType SpatialDynamicMeasurement(const std::any& params);
  ErrorType DynamicMeasurement6D(const std::any& params);
  // Looks at one sample of a dynamic run; false ends the run.
  using SampleVerdict = std::function<bool(const RealTimeInfo& sample)>;
  // The sample loop of the dynamic modes, until a stop. `stalled` is called for each empty sample
  // wait beyond kStallCount (in a row, or over the whole run with gaps_over_the_run) and for the
  // first of each kStallCount samples beyond kStallCount in a row that repeat one time stamp;
  // those samples are passed over, every other goes to `take`. `screen`, when given, sees each
  // sample before its time stamp is counted. Any of them returning false ends the loop.
  void StreamDynamicSamples(bool gaps_over_the_run, const std::function<bool()>& stalled,
                            const SampleVerdict& screen, const SampleVerdict& take);
  // True once the running streaming mode must end and report nothing more.
  bool IsStopSeen() const;
  // The report gate: true when a report may begin, decided under stop_mutex_, where every stop
  // and cancel raises its flag, so none begins once a stop or a cancel has been raised.
  bool MayReport();
  // `nested`: a point of a streaming mode, which a stop ends too (TaskAborted).
  ErrorType CollectSinglePoint(std::uint32_t count, bool nested);
  ErrorType CollectSinglePoint6D(std::uint32_t count);
  // Looks at one sample: an error ends the run with it; `taken` says it counts towards the run.
  using SampleTaker = std::function<ErrorType(const RealTimeInfo& sample, bool& taken)>;
  // The collection loop of a single-point run, inside its opening and closing steps: until
  // `wanted` samples are taken (Success), count x 10 ms have passed (TaskOperationTimeout), `take`
  // reports an error, or the run is cancelled or, when `nested`, stopped (TaskAborted).
  ErrorType CollectSamples(std::uint32_t wanted, std::uint32_t count, bool nested,
                           const common::LoggerHandle& log, const SampleTaker& take);

  std::unordered_map<MeasurementMode, ModeFunction> mode_functions_;
  std::mutex params_mutex_;
  std::map<MeasurementMode, std::any> mode_params_;
  RingBuffer<RealTimeInfo, kRingCapacity> rt_info_buffer_;
  std::atomic<bool> stop_requested_{false};
  // Makes a request's occupation of the engine and its lowering of stop_requested_ one step for
  // StopDataCollection, so a stop answered Success for the new run is never lowered by it. Also
  // the report gate (MayReport): stops and cancels raise their flags under it.
  std::mutex stop_mutex_;
  // Counts occupations, so a stop waits for the run it stopped and not for a later one.
  std::atomic<std::uint64_t> occupation_serial_{0};
  // Raised by CancelMeasurement; a run whose request was taken before it sees a mismatch.
  std::atomic<std::uint32_t> cancel_generation_{0};
  std::atomic<std::uint32_t> run_generation_{0};
  std::atomic<bool> accepting_requests_{true};
  // The running request's abort watch; set by the dispatcher before the run starts and cleared
  // after it has ended, read only by the run.
  std::shared_ptr<AbortWatch> run_abort_watch_;
  // Mailbox of the dispatcher: at most one request is ever pending (the engine is occupied from
  // its acceptance to the end of its run).
  std::mutex mailbox_mutex_;
  std::condition_variable mailbox_condition_;
  std::unique_ptr<Request> pending_request_;
  // Written by a mode run before the dispatcher sets the result.
  Vector3<float> measured_point_;
  RotationAngles<float, 1> measured_angles_;
  float spread_ = 0.0f;
  std::atomic<MeasurementMode> current_mode_{MeasurementMode::Idle};
  // Signalled when the engine becomes idle.
  std::mutex idle_mutex_;
  std::condition_variable idle_condition_;
  std::atomic<bool> is_running_{false};
  std::thread dispatcher_thread_;
  std::atomic<std::thread::id> run_thread_id_{};
  std::shared_ptr<DataSampler> data_sampler_;
  std::shared_ptr<CameraFrameProcessor> camera_frame_processor_;
  std::vector<float> stable_window_;
  std::uint32_t stable_window_count_ = 0;
  std::uint8_t stability_state_ = kNone;
  std::shared_ptr<Logger> logger_;
};

}  // namespace tovik::lt
