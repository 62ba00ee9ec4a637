// Measurement engine: request hand-over, dispatcher, mode runs, sample intake and cancellation.
#include "measurement/DataCollection.h"

#include <cmath>
#include <exception>
#include <utility>

#include "core/EnumNames.h"
#include "core/LogMacros.h"
#include "core/Logger.h"
#include "sampling/DataSampler.h"

namespace tovik::lt {

namespace {

// The engine whose mode run this thread is; null on every other thread.
thread_local const DataCollection* tl_run_engine = nullptr;

// Slice of the waits for a mode run's end, and how long a blocking caller waits beyond the run's
// own limit (closing steps, a slow link) before it gives up.
constexpr std::chrono::milliseconds kRunWaitSlice{1000};
constexpr std::chrono::milliseconds kResultGrace{30000};

int ModeNumber(MeasurementMode mode) { return static_cast<int>(mode); }

}  // namespace

DataCollection::DataCollection(std::shared_ptr<DataSampler> data_sampler,
                               std::shared_ptr<CameraFrameProcessor> camera_frame_processor,
                               std::shared_ptr<Logger> logger)
    : data_sampler_(std::move(data_sampler)),
      camera_frame_processor_(std::move(camera_frame_processor)),
      logger_(std::move(logger)) {
  is_running_.store(true);
  // A failure to start the thread reaches the owner's constructor, which treats it like any other
  // failure to build the device.
  dispatcher_thread_ = std::thread([this] { DataCollectionProc(); });
}

common::LoggerHandle DataCollection::Log() const {
  return common::FetchLogger(logger_ ? logger_->GetDataColLoggerName() : nullptr);
}

DataCollection::~DataCollection() {
  is_running_.store(false);
  {
    // Raised under the report gate, as a cancel's (see MayReport). A running single-point run
    // would otherwise hold the destruction for up to its time-out.
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stop_requested_.store(true);
    cancel_generation_.fetch_add(1);
  }
  {
    std::lock_guard<std::mutex> lock(mailbox_mutex_);
    mailbox_condition_.notify_all();
  }
  if (dispatcher_thread_.joinable()) {
    if (dispatcher_thread_.get_id() == std::this_thread::get_id()) {
      dispatcher_thread_.detach();  // unreachable: the dispatcher runs no host code
    } else {
      dispatcher_thread_.join();
    }
  }
  UnsubscribeFromSamples();
}

void DataCollection::Update(const RealTimeInfo& info) { rt_info_buffer_.Push(info); }

bool DataCollection::IsMeasurementThread() const { return tl_run_engine == this; }

bool DataCollection::IsCancelled() const {
  if (cancel_generation_.load() != run_generation_.load()) return true;
  return run_abort_watch_ && run_abort_watch_->IsRaised();
}

// --- requests ---

ErrorType DataCollection::Submit(MeasurementMode mode, std::any params,
                                 std::future<RunResult>* future, std::uint32_t window_size,
                                 std::shared_ptr<AbortWatch> abort_watch) {
  const auto log = Log();
  // Taken before the engine is occupied: a CancelMeasurement that comes between this and the
  // occupation still cancels this request, one that came before it does not.
  const std::uint32_t generation = cancel_generation_.load();
  bool occupied = false;
  {
    // A stop that finds the engine occupied by this request raises the flag after it was lowered
    // here, never before.
    std::lock_guard<std::mutex> lock(stop_mutex_);
    MeasurementMode expected = MeasurementMode::Idle;
    occupied = current_mode_.compare_exchange_strong(expected, mode);
    if (occupied) {
      stop_requested_.store(false);
      occupation_serial_.fetch_add(1);
    }
  }
  if (!occupied) {
    BEAMHOST_LOG_ERROR(log, "Measurement is already running");
    return ErrorType::OtherMeasurementRunning;
  }
  const auto release = [this] {
    {
      std::lock_guard<std::mutex> lock(idle_mutex_);
      current_mode_.store(MeasurementMode::Idle);
    }
    idle_condition_.notify_all();
  };
  if (!is_running_.load()) {
    release();
    return ErrorType::TaskAborted;
  }
  // Looked at after the occupation: a disconnect lowers it before it cancels, so a request either
  // sees it lowered here or carries a generation that the cancel makes stale.
  if (!accepting_requests_.load()) {
    release();
    return ErrorType::DeviceNotConnected;
  }
  std::unique_ptr<Request> request;
  try {
    request = std::make_unique<Request>();
    request->mode = mode;
    request->cancel_generation = generation;
    request->abort_watch = std::move(abort_watch);
    request->result = std::make_shared<std::promise<RunResult>>();
    if (future != nullptr) *future = request->result->get_future();
    if (mode == MeasurementMode::StablePointMeasurement) {
      stable_window_count_ = 0;
      stable_window_.clear();
      // Reserved here so a window that cannot be had is refused instead of failing in the run.
      stable_window_.reserve(window_size);
    }
    std::lock_guard<std::mutex> lock(params_mutex_);
    mode_params_[mode] = std::move(params);
  } catch (...) {
    release();
    return mode == MeasurementMode::StablePointMeasurement ? ErrorType::InvalidInputParameter
                                                           : ErrorType::InternalError;
  }
  BEAMHOST_LOG_TRACE(log, "assigned to do the data collection");
  {
    std::lock_guard<std::mutex> lock(mailbox_mutex_);
    pending_request_ = std::move(request);
    mailbox_condition_.notify_all();
  }
  return ErrorType::Success;
}

DataCollection::RunResult DataCollection::AwaitResult(std::future<RunResult>& future,
                                                      std::chrono::milliseconds run_limit) {
  const auto log = Log();
  BEAMHOST_LOG_TRACE(log, "waiting for the result");
  const auto give_up = std::chrono::steady_clock::now() + run_limit + kResultGrace;
  RunResult failed;
  try {
    while (future.wait_for(kRunWaitSlice) != std::future_status::ready) {
      // The run ends by itself well before this; reaching it means the run is stuck in a link
      // call, and the caller is not held hostage by it.
      if (std::chrono::steady_clock::now() >= give_up) {
        BEAMHOST_LOG_ERROR(log, "Gave up waiting for the measurement result");
        failed.status = ErrorType::TaskOperationTimeout;
        return failed;
      }
    }
    return future.get();
  } catch (...) {
    // A broken promise: the dispatcher could not run the request.
    return failed;
  }
}

ErrorType DataCollection::GetSinglePointMeasurement(std::uint32_t count, Vector3<float>& point,
                                                    float& spread) {
  if (count == 0) return ErrorType::InvalidInputParameter;
  std::future<RunResult> future;
  const ErrorType accepted = Submit(MeasurementMode::SinglePointMeasurement, count, &future);
  if (accepted != ErrorType::Success) return accepted;
  const RunResult result = AwaitResult(future, std::chrono::milliseconds(10) * count);
  if (result.status == ErrorType::Success) {
    point = result.point;
    spread = result.spread;
  }
  return result.status;
}

ErrorType DataCollection::GetSinglePointMeasurement(std::uint32_t count, Vector3<float>& point,
                                                    float& spread, const std::atomic<bool>& abort) {
  if (count == 0) return ErrorType::InvalidInputParameter;
  std::shared_ptr<AbortWatch> watch;
  try {
    watch = std::make_shared<AbortWatch>(&abort);
  } catch (...) {
    return ErrorType::InternalError;
  }
  std::future<RunResult> future;
  const ErrorType accepted =
      Submit(MeasurementMode::SinglePointMeasurement, count, &future, 0, watch);
  if (accepted != ErrorType::Success) return accepted;
  const RunResult result = AwaitResult(future, std::chrono::milliseconds(10) * count);
  // A run the caller gave up on must not look at the caller's flag any more.
  watch->Detach();
  if (result.status == ErrorType::Success) {
    point = result.point;
    spread = result.spread;
  }
  return result.status;
}

ErrorType DataCollection::GetSinglePointMeasurement6D(std::uint32_t count, Vector3<float>& point,
                                                      RotationAngles<float, 1>& angles,
                                                      float& spread) {
  if (count < 10) return ErrorType::InvalidInputParameter;
  std::future<RunResult> future;
  const ErrorType accepted = Submit(MeasurementMode::SinglePointMeasurement6D, count, &future);
  if (accepted != ErrorType::Success) return accepted;
  const RunResult result = AwaitResult(future, std::chrono::milliseconds(10) * count);
  if (result.status == ErrorType::Success) {
    point = result.point;
    angles = result.angles;
    spread = result.spread;
  }
  return result.status;
}

ErrorType DataCollection::StartStablePointDataCollection(
    std::uint32_t count, const StablePointDataCollectionCriteria& criteria,
    MeasurementResultCallback callback, void* user_data) {
  // An empty window has no range and no position to write to; a huge one cannot be had.
  if (criteria.window_size == 0 || criteria.window_size > kMaxStableWindowSize || count == 0) {
    return ErrorType::InvalidInputParameter;
  }
  StablePointMeasurementParams params;
  params.point_count = count;
  params.callback = callback;
  params.user_data = user_data;
  params.criteria = criteria;
  return Submit(MeasurementMode::StablePointMeasurement, params, nullptr, criteria.window_size);
}

// The ranges are checked here too: an interval of 0 would close every interval at its first
// sample, before anything is collected, and a distance that is not a finite positive number
// would report every sample or none.
ErrorType DataCollection::StartTemporalDynamicMeasurement(std::uint32_t interval,
                                                          MeasurementResultCallback callback,
                                                          void* user_data) {
  if (interval == 0 || interval > kMaxTemporalInterval) return ErrorType::InvalidInputParameter;
  TemporalDynamicMeasurementParams params;
  params.interval = interval;
  params.callback = callback;
  params.user_data = user_data;
  return Submit(MeasurementMode::TemporalDynamicMeasurement, params, nullptr);
}

ErrorType DataCollection::StartSpatialDynamicMeasurement(float distance,
                                                         MeasurementResultCallback callback,
                                                         void* user_data) {
  if (!std::isfinite(distance) || !(distance > 0.0f)) return ErrorType::InvalidInputParameter;
  SpatialDynamicMeasurementParams params;
  params.distance = distance;
  params.callback = callback;
  params.user_data = user_data;
  return Submit(MeasurementMode::SpatialDynamicMeasurement, params, nullptr);
}

ErrorType DataCollection::StartDynamicMeasurement6D(std::uint32_t interval,
                                                    MeasurementResult6DCallback callback,
                                                    void* user_data) {
  if (interval == 0 || interval > kMaxDynamic6DInterval) return ErrorType::InvalidInputParameter;
  DynamicMeasurementParams6D params;
  params.interval = interval;
  params.callback = callback;
  params.user_data = user_data;
  return Submit(MeasurementMode::DynamicMeasurement6D, params, nullptr);
}

ErrorType DataCollection::StartMultiSmrDataCollection(std::uint32_t count,
                                                      MeasurementResultCallback callback,
                                                      void* user_data) {
  if (count == 0) return ErrorType::InvalidInputParameter;
  if (!camera_frame_processor_) return ErrorType::Unsupported;
  MultiSmrMeasurementParams params;
  params.point_count = count;
  params.callback = callback;
  params.user_data = user_data;
  return Submit(MeasurementMode::MultiSmrMeasurement, params, nullptr);
}

ErrorType DataCollection::StopDataCollection() {
  MeasurementMode mode = MeasurementMode::Idle;
  std::uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    mode = current_mode_.load();
    if (mode == MeasurementMode::Idle) return ErrorType::NoMeasurementIsRunning;
    stop_requested_.store(true);
    serial = occupation_serial_.load();
  }
  // A blocking single-point run does not look at the flag, and a callback cannot wait for its
  // own run.
  if (mode == MeasurementMode::SinglePointMeasurement ||
      mode == MeasurementMode::SinglePointMeasurement6D || IsMeasurementThread()) {
    return ErrorType::Success;
  }
  // The host may free what its callback uses once this returns. The flag was raised under the
  // report gate, so no callback begins from here on; the wait is for one that already runs (a
  // callback that is blocked on this very thread holds it only for the limit) and for the run's
  // closing steps, after which the engine takes a new request.
  std::unique_lock<std::mutex> lock(idle_mutex_);
  idle_condition_.wait_for(lock, kStopWaitLimit, [this, serial] {
    return current_mode_.load() == MeasurementMode::Idle || occupation_serial_.load() != serial;
  });
  return ErrorType::Success;
}

bool DataCollection::IsStopSeen() const { return stop_requested_.load() || IsCancelled(); }

bool DataCollection::MayReport() {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  return !IsStopSeen();
}

void DataCollection::SetAcceptingRequests(bool accepting) { accepting_requests_.store(accepting); }

void DataCollection::CancelMeasurement() {
  {
    // Under the report gate: no callback begins once this has raised the flags.
    std::lock_guard<std::mutex> lock(stop_mutex_);
    cancel_generation_.fetch_add(1);
    stop_requested_.store(true);
  }
  if (IsMeasurementThread()) return;  // the run ends once the callback has returned
  std::unique_lock<std::mutex> lock(idle_mutex_);
  idle_condition_.wait_for(lock, kCancelWaitLimit,
                           [this] { return current_mode_.load() == MeasurementMode::Idle; });
}

// --- dispatcher ---

void DataCollection::DataCollectionProc() {
  try {
    using ModeMethod = ErrorType (DataCollection::*)(const std::any&);
    static constexpr std::pair<MeasurementMode, ModeMethod> kModes[] = {
        {MeasurementMode::SinglePointMeasurement, &DataCollection::SinglePointMeasurement},
        {MeasurementMode::StablePointMeasurement, &DataCollection::StablePointMeasurement},
        {MeasurementMode::SinglePointMeasurement6D, &DataCollection::SinglePointMeasurement6D},
        {MeasurementMode::MultiSmrMeasurement, &DataCollection::MultiSmrMeasurement},
        {MeasurementMode::TemporalDynamicMeasurement, &DataCollection::TemporalDynamicMeasurement},
        {MeasurementMode::SpatialDynamicMeasurement, &DataCollection::SpatialDynamicMeasurement},
        {MeasurementMode::DynamicMeasurement6D, &DataCollection::DynamicMeasurement6D},
    };
    for (const auto& [mode, method] : kModes) {
      mode_functions_[mode] = [this, method = method](const std::any& params) {
        return (this->*method)(params);
      };
    }
  } catch (...) {
    // Without the table every run ends with InternalError.
  }
  const auto log = Log();
  for (;;) {
    std::unique_ptr<Request> request;
    {
      std::unique_lock<std::mutex> lock(mailbox_mutex_);
      mailbox_condition_.wait(lock, [this] { return pending_request_ || !is_running_.load(); });
      request = std::move(pending_request_);
    }
    if (!request) break;  // woken for shut-down with nothing pending
    if (request->mode == MeasurementMode::Idle) {
      BEAMHOST_LOG_TRACE(log, "measurement mode set is idle");
      continue;
    }
    // A request accepted while the engine is being destroyed is answered, not run.
    RunResult result;
    result.status = is_running_.load() ? RunMode(*request) : ErrorType::TaskAborted;
    BEAMHOST_LOG_DEBUG(log, "Measurement mode {} ended with {}", ModeNumber(request->mode),
                       result.status);
    result.point = measured_point_;
    result.angles = measured_angles_;
    result.spread = spread_;
    // Idle before the result goes out: a caller that makes its next request as soon as it has
    // its result must not find the engine still occupied by the run that just gave it.
    {
      std::lock_guard<std::mutex> lock(idle_mutex_);
      current_mode_.store(MeasurementMode::Idle);
    }
    idle_condition_.notify_all();
    try {
      request->result->set_value(result);
    } catch (...) {
      // Cannot happen: each request has a promise of its own, set once.
    }
    if (!is_running_.load()) {
      std::lock_guard<std::mutex> lock(mailbox_mutex_);
      if (!pending_request_) break;
    }
  }
}

ErrorType DataCollection::RunMode(const Request& request) {
  const auto log = Log();
  run_generation_.store(request.cancel_generation);
  run_abort_watch_ = request.abort_watch;
  // Cleared on every way out, once the run has ended (or was never started).
  struct WatchReset {
    std::shared_ptr<AbortWatch>& watch;
    ~WatchReset() { watch.reset(); }
  } watch_reset{run_abort_watch_};
  std::any params;
  ModeFunction function;
  {
    std::lock_guard<std::mutex> lock(params_mutex_);
    auto it = mode_params_.find(request.mode);
    if (it != mode_params_.end()) params = it->second;
  }
  auto entry = mode_functions_.find(request.mode);
  if (entry == mode_functions_.end()) return ErrorType::Unsupported;
  function = entry->second;

  std::future<ErrorType> run;
  try {
    run = std::async(std::launch::async, [this, function, params]() noexcept {
      tl_run_engine = this;
      run_thread_id_.store(std::this_thread::get_id());
      ErrorType result = ErrorType::InternalError;
      try {
        result = function(params);
      } catch (...) {
        // A mode that fails inside (no memory) has done its closing steps through its guard.
      }
      run_thread_id_.store(std::thread::id());
      tl_run_engine = nullptr;
      return result;
    });
  } catch (const std::exception& e) {
    BEAMHOST_LOG_ERROR(log, "Exception caught when launching the measurement, message: {}",
                       e.what());
    return ErrorType::InternalError;
  }
  BEAMHOST_LOG_TRACE(log,
                     "Measurement function is launched asynchronously, current measurement mode "
                     "is {}",
                     ModeNumber(request.mode));
  // Every mode run waits for samples in 100 ms steps and tests the cancel flag, so this ends.
  while (run.wait_for(kRunWaitSlice) != std::future_status::ready) {
  }
  return run.get();
}

// --- sample intake ---

bool DataCollection::PopSample(RealTimeInfo& sample) {
  return rt_info_buffer_.Pop(sample, kPopTimeoutMs);
}

void DataCollection::SubscribeToSamples() {
  if (data_sampler_) static_cast<common::Publisher<RealTimeInfo>&>(*data_sampler_).Subscribe(this);
}

void DataCollection::UnsubscribeFromSamples() {
  // Returns once no Update is in progress: the publisher delivers under the lock this takes.
  if (data_sampler_) {
    static_cast<common::Publisher<RealTimeInfo>&>(*data_sampler_).Unsubscribe(this);
  }
}

float DataCollection::ComputeSpread(const std::vector<float>& fx, const std::vector<float>& fy,
                                    const std::vector<float>& fz, float mx, float my, float mz) {
  if (fx.empty()) return 0.0f;
  double sum = 0.0;
  const auto add = [&sum](const std::vector<float>& values, float mean) {
    for (const float v : values) {
      const float d = v - mean;
      sum += static_cast<double>(d * d);
    }
  };
  add(fx, mx);
  add(fy, my);
  add(fz, mz);
  return static_cast<float>(std::sqrt(sum / static_cast<double>(fx.size())));
}

}  // namespace tovik::lt
