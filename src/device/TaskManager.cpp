// Task engine: assignment, worker, result publication, real-time sample and disconnect sequence.
#include "device/TaskManager.h"

#include <algorithm>
#include <exception>
#include <future>
#include <utility>

#include "camera/CameraFrameProcessor.h"
#include "core/EnumNames.h"
#include "core/LogMacros.h"
#include "core/Logger.h"
#include "link/CommunicationLegacy.h"
#include "link/HardwareCommunication.h"
#include "link/TrackerLEDControl.h"
#include "measurement/DataCollection.h"
#include "sampling/DataSampler.h"

namespace tovik::lt {

namespace {

// The engine whose worker or task runner this thread is, and the engine whose task result this
// thread is delivering; both null on every other thread.
thread_local const TaskManager* tl_worker_engine = nullptr;
thread_local const TaskManager* tl_delivery_engine = nullptr;

constexpr std::chrono::milliseconds kMailboxWait{1000};
constexpr std::chrono::milliseconds kRealTimeCycle{1000};
constexpr int kRealTimeCycles = 51;

}  // namespace

// The Update at one host address: at most one runs at a time, whichever registration it is for.
// Shared by every adapter of that address while any of them lives.
struct TaskManager::HostTurn {
  struct Waiting {
    std::shared_ptr<ObserverAdapter> adapter;
    TaskResult result;
  };
  std::mutex mutex;
  std::condition_variable call_ended;
  std::thread::id holder;                    // the thread whose Update runs at the address, if any
  const ObserverAdapter* calling = nullptr;  // the registration the holder calls the host for now
  std::uint64_t calls = 0;                   // host calls begun at the address
  std::deque<Waiting> waiting;               // results that came while the turn was held, in order

  // Ends `adapter`'s registration: nothing more reaches its host through it, and the results
  // waiting for it go. Caller holds mutex.
  void End(ObserverAdapter* adapter);
  // Waits until the host call running at the address has returned, when it runs through an ended
  // registration on another thread (on this thread it is the caller's own). No further call
  // through an ended registration begins. `lock` holds mutex.
  void WaitForEndedCall(std::unique_lock<std::mutex>& lock);
};

// Delivers task results of one registration to its host observer, marking the delivering thread
// so that a Disconnect or device destruction from inside the observer knows where it runs. A result
// that finds another Update at the same address running is left to that Update's thread, which
// hands it over once its own host call has returned: the publisher never finds this adapter busy
// for an Update that is not its own.
class TaskManager::ObserverAdapter : public common::Observer<TaskResult>,
                                     public std::enable_shared_from_this<ObserverAdapter> {
 public:
  ObserverAdapter(const TaskManager* engine, common::Observer<TaskResult>* host,
                  std::shared_ptr<HostTurn> turn)
      : engine_(engine), host_(host), turn_(std::move(turn)) {}
  common::Observer<TaskResult>* Host() const { return host_; }
  const std::shared_ptr<HostTurn>& Turn() const { return turn_; }
  // Set by the removal that ends this registration: nothing more is handed to the host through it.
  // Guarded by the turn's mutex.
  bool ended = false;

  // Nothing of the adapter is used once the host's Update has returned: an engine destroyed from
  // inside it frees the adapter without waiting for this delivery. The turn and the adapters
  // whose results wait are held here meanwhile.
  void Update(const TaskResult& result) override {
    const std::shared_ptr<HostTurn> turn = turn_;
    const TaskManager* const engine = engine_;
    {
      std::unique_lock<std::mutex> lock(turn->mutex);
      // A delivery in flight as another removal of the address ended this registration brings
      // nothing (the registration's own removal waits for it before ending it).
      if (ended) return;
      if (turn->holder != std::thread::id()) {
        if (turn->waiting.size() < kMaxResultsWaitingAtAnAddress) {
          turn->waiting.push_back({weak_from_this().lock(), result});
          return;
        }
        lock.unlock();
        const auto log = engine->Log();
        BEAMHOST_LOG_WARN(log,
                          "Task result {} ({}) dropped for an observer: {} results already wait "
                          "for the Update running at its address",
                          result.task_mode, result.error_type, kMaxResultsWaitingAtAnAddress);
        return;
      }
      turn->holder = std::this_thread::get_id();
      turn->calling = this;
      ++turn->calls;
    }
    tl_delivery_engine = engine;
    CallHost(host_, result);
    // The results that came meanwhile, on this thread, for the registrations not ended since.
    for (;;) {
      HostTurn::Waiting next;
      {
        std::lock_guard<std::mutex> lock(turn->mutex);
        turn->calling = nullptr;
        while (!turn->waiting.empty() &&
               (!turn->waiting.front().adapter || turn->waiting.front().adapter->ended)) {
          turn->waiting.pop_front();
        }
        if (turn->waiting.empty()) {
          turn->holder = std::thread::id();
          turn->call_ended.notify_all();
          break;
        }
        next = std::move(turn->waiting.front());
        turn->waiting.pop_front();
        turn->calling = next.adapter.get();
        ++turn->calls;
        turn->call_ended.notify_all();
      }
      CallHost(next.adapter->host_, next.result);
    }
    tl_delivery_engine = nullptr;
  }

 private:
  static void CallHost(common::Observer<TaskResult>* host, const TaskResult& result) {
    try {
      host->Update(result);
    } catch (...) {
      // A host's exception must not end the delivery thread.
    }
  }

  const TaskManager* engine_;
  common::Observer<TaskResult>* host_;
  const std::shared_ptr<HostTurn> turn_;
};

void TaskManager::HostTurn::End(ObserverAdapter* adapter) {
  adapter->ended = true;
  waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                               [adapter](const Waiting& w) { return w.adapter.get() == adapter; }),
                waiting.end());
}

void TaskManager::HostTurn::WaitForEndedCall(std::unique_lock<std::mutex>& lock) {
  if (holder == std::this_thread::get_id() || calling == nullptr || !calling->ended) return;
  // No deadline on purpose, as in the publisher's Unsubscribe: returning earlier would let the
  // host destroy an observer that is still in use.
  const std::uint64_t call = calls;
  call_ended.wait(lock, [this, call] { return calls != call || calling == nullptr; });
}

// --- mailbox ---

void TaskManager::Mailbox::Post(TaskMode mode) {
  // Notified under the lock: the task posted here can end, and its callback destroy the engine,
  // before a notification made after unlocking would have returned.
  std::lock_guard<std::mutex> lock(mutex_);
  // One task and one wake-up at most are ever pending; a surplus wake-up is redundant.
  if (mode == TaskMode::Idle && !pending_.empty() && pending_.back() == TaskMode::Idle) return;
  pending_.push_back(mode);
  condition_.notify_all();
}

bool TaskManager::Mailbox::Take(TaskMode& mode, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!condition_.wait_for(lock, limit, [this] { return !pending_.empty(); })) return false;
  mode = pending_.front();
  pending_.pop_front();
  return true;
}

bool TaskManager::Mailbox::HasPending() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (TaskMode mode : pending_) {
    if (mode != TaskMode::Idle) return true;
  }
  return false;
}

void TaskManager::Mailbox::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.clear();
}

void TaskManager::Mailbox::Wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  condition_.notify_all();
}

// --- construction ---

TaskManager::TaskManager(std::shared_ptr<HardwareCommunication> hardware_communication,
                         std::shared_ptr<CommunicationLegacy> communication_legacy,
                         std::shared_ptr<DataSampler> data_sampler,
                         std::shared_ptr<CameraFrameProcessor> camera_frame_processor,
                         std::shared_ptr<TrackerLEDControl> tracker_led_control,
                         std::shared_ptr<DataCollection> data_collection, const char* directory,
                         std::shared_ptr<Logger> logger)
    : common::Publisher<TaskResult>(10),
      hardware_communication_(std::move(hardware_communication)),
      camera_frame_processor_(std::move(camera_frame_processor)),
      data_sampler_(std::move(data_sampler)),
      communication_legacy_(std::move(communication_legacy)),
      data_collection_(std::move(data_collection)),
      tracker_led_control_(std::move(tracker_led_control)),
      logger_(std::move(logger)),
      working_directory_(directory != nullptr ? directory : "") {
  // The connection's steps, downloads and camera pauses ask the task's abort flag, so an abort
  // need not wait for a transfer's time-out or a pause's end.
  if (data_sampler_) data_sampler_->SetAbortCheck([this] { return abort_.load(); });
  if (camera_frame_processor_) {
    camera_frame_processor_->SetAbortCheck([this] { return abort_.load(); });
  }
  // A move that waited for the link while its task was aborted (by AbortProcedure or Disconnect)
  // is dropped there rather than sent after the firmware abort.
  if (hardware_communication_) {
    hardware_communication_->SetProcedureAbortCheck([this] { return abort_.load(); });
  }
  // The legacy link's queries and discovery belong to a task only during the connect; a query
  // outside it (an accessory swap's set-up) must not end on an abort an earlier task left raised.
  if (communication_legacy_) {
    communication_legacy_->SetAbortCheck(
        [this] { return abort_.load() && current_task_.load() == TaskMode::Connect; });
  }
}

common::LoggerHandle TaskManager::Log() const {
  return common::FetchLogger(logger_ ? logger_->GetTaskManLoggerName() : nullptr);
}

TaskManager::~TaskManager() {
  Disconnect();
  JoinWorker();
  if (data_sampler_) data_sampler_->SetAbortCheck(nullptr);
  if (communication_legacy_) communication_legacy_->SetAbortCheck(nullptr);
  if (camera_frame_processor_) camera_frame_processor_->SetAbortCheck(nullptr);
  // The link may outlive the engine.
  if (hardware_communication_) hardware_communication_->SetProcedureAbortCheck(nullptr);
  // Deliveries to the adapters, and the results they hand over at their addresses, must end
  // before the adapters go; the publisher base would wait for them only after this body.
  // They are taken out under the lock and waited for without it: a running delivery may itself
  // register or remove observers (what it registers is taken out in the next round).
  for (;;) {
    std::vector<std::shared_ptr<ObserverAdapter>> ending;
    {
      std::lock_guard<std::mutex> lock(adapters_mutex_);
      ending.swap(retired_adapters_);
      for (auto& [host, adapter] : adapters_) ending.push_back(std::move(adapter));
      adapters_.clear();
    }
    if (ending.empty()) break;
    for (const auto& adapter : ending) Unsubscribe(adapter.get());
    for (const auto& adapter : ending) {
      std::unique_lock<std::mutex> lock(adapter->Turn()->mutex);
      adapter->Turn()->End(adapter.get());
      adapter->Turn()->WaitForEndedCall(lock);
    }
  }
}

bool TaskManager::IsWorkerThread() const { return tl_worker_engine == this; }

bool TaskManager::IsDeliveryThread() const { return tl_delivery_engine == this; }

bool TaskManager::IsCameraVideoThread() const {
  return camera_frame_processor_ && camera_frame_processor_->IsVideoThread();
}

bool TaskManager::IsProtobuf() const {
  return data_sampler_ && data_sampler_->IsProtobufCommunication();
}

bool TaskManager::IsTrackerLost() const { return connected_.load() && LinkJudgesTrackerLost(); }

bool TaskManager::LinkJudgesTrackerLost() const {
  if (IsProtobuf()) return hardware_communication_ && hardware_communication_->IsPeerLost();
  return data_sampler_ && data_sampler_->IsTrackerLost();
}

bool TaskManager::WatchTracker() {
  if (!connected_.load()) return false;
  // The legacy link's tracker is asked by the sampler's keep-alive thread; the protobuf link has
  // no thread of its own to ask it, so the watch does.
  if (IsProtobuf() && hardware_communication_) return hardware_communication_->ProbeSilentPeer();
  return IsTrackerLost();
}

bool TaskManager::TrackerSilent(ErrorType result) {
  switch (result) {
    case ErrorType::DataNotUpdating:
    case ErrorType::TaskOperationTimeout:
    case ErrorType::CommunicationFailed:
    case ErrorType::TargetNotTracking:
    case ErrorType::TimedoutNotificationNotReceived: break;
    default: return false;
  }
  if (!connected_.load()) return false;
  if (IsProtobuf()) return hardware_communication_ && hardware_communication_->ProbeSilentPeer();
  return data_sampler_ && !data_sampler_->ProbeTracker();
}

// --- assignment ---

ErrorType TaskManager::AssignConnect(const IpAddress& address, TaskResultCallback callback,
                                     void* user_data) {
  const ResultCallback result_callback{callback, user_data};
  return AssignTaskAny(TaskMode::Connect, std::any(address), &result_callback);
}

ErrorType TaskManager::AssignTaskAny(TaskMode mode, std::any params,
                                     const ResultCallback* callback) {
  if (mode != TaskMode::Connect && !connected_.load()) return ErrorType::DeviceNotConnected;

  // The lock is held only for the claim below, except by a Disconnect, which takes seconds: an
  // assignment never waits for one, it is refused at once like any other busy engine.
  std::unique_lock<std::mutex> lock(assign_mutex_, std::defer_lock);
  while (!lock.try_lock()) {
    if (disconnecting_.load() || IsWorkerThread()) {
      return disconnecting_.load() && mode != TaskMode::Connect ? ErrorType::DeviceNotConnected
                                                                : ErrorType::OtherTaskOnGoing;
    }
    std::this_thread::yield();
  }
  if (mode != TaskMode::Connect && !connected_.load()) return ErrorType::DeviceNotConnected;

  // The engine stays claimed until the task's callback has returned, so a host thread (or the
  // callback itself) asking meanwhile is refused at once rather than kept waiting.
  TaskMode expected = TaskMode::Idle;
  if (!current_task_.compare_exchange_strong(expected, mode)) {
    const auto log = Log();
    BEAMHOST_LOG_ERROR(log, "Other task is on-going. Requested task: {}, Current task: {}", mode,
                       expected);
    return ErrorType::OtherTaskOnGoing;
  }
  // Cleared here rather than when the worker starts the task, so that an abort arriving between
  // this assignment and the start of the task is not lost. A legacy abort's stop ends with it:
  // the new task's moves go through, and its commands are never followed by that stop.
  {
    std::lock_guard<std::mutex> stop_lock(legacy_stop_mutex_);
    abort_.store(false);
    EndLegacyStopConfirmation();
    if (communication_legacy_) communication_legacy_->ReleaseStop();
  }
  // Claimed: no other task's result is on its way, so the callback may change now.
  if (callback != nullptr) SetTaskResultCallback(callback->callback, callback->user_data);

  if (mode == TaskMode::Connect && !worker_running_.load()) {
    // A worker stopped by a Disconnect on its own thread has ended (or is ending) by now.
    JoinWorker();
    worker_running_.store(true);
    try {
      worker_thread_ = std::thread([this] { TaskHandlerProc(); });
    } catch (...) {
      worker_running_.store(false);
      current_task_.store(TaskMode::Idle);
      return ErrorType::InternalError;
    }
  }
  {
    std::lock_guard<std::mutex> parameters_lock(parameters_mutex_);
    task_parameters_[mode] = std::move(params);
  }
  task_mailbox_.Post(mode);
  return ErrorType::Success;
}

void TaskManager::RegisterTasks() {
  task_table_.clear();
  const auto bind = [this](ErrorType (TaskManager::*body)(const std::any&)) {
    return [this, body](const std::any& params) { return (this->*body)(params); };
  };
  task_table_[TaskMode::Connect] = bind(&TaskManager::Connect);
  task_table_[TaskMode::VirtualLevel] = bind(&TaskManager::VirtualLevel);
  task_table_[TaskMode::Home] = bind(&TaskManager::Home);
  task_table_[TaskMode::PointToCartesian] = bind(&TaskManager::PointToCartesian);
  task_table_[TaskMode::PointToSpherical] = bind(&TaskManager::PointToAzEl);
  task_table_[TaskMode::JogTo] = bind(&TaskManager::JogTo);
  task_table_[TaskMode::JogBy] = bind(&TaskManager::JogBy);
  task_table_[TaskMode::SpiralSearch] = bind(&TaskManager::SpiralSearch);
  task_table_[TaskMode::KoraJogTo] = bind(&TaskManager::KoraJogTo);
  task_table_[TaskMode::KoraJogBy] = bind(&TaskManager::KoraJogBy);
  task_table_[TaskMode::DrelMeasurement] = bind(&TaskManager::DrelMeasurement);
  task_table_[TaskMode::FrontsightBacksightVerification] =
      bind(&TaskManager::FrontsightBacksightVerification);
}

// --- worker ---

int TaskManager::TaskHandlerProc() {
  tl_worker_engine = this;
  worker_id_.store(std::this_thread::get_id());
  try {
    RegisterTasks();
  } catch (...) {
    // Without a table every task ends with InternalError in RunTaskBody.
  }
  // A task that was posted before the stop is still run (it sees the abort and ends at once), so
  // its assigner gets its result and the engine is idle when the worker ends.
  while (worker_running_.load() || task_mailbox_.HasPending()) {
    TaskMode mode = TaskMode::Idle;
    if (!task_mailbox_.Take(mode, kMailboxWait)) continue;
    const auto log = Log();
    BEAMHOST_LOG_INFO(log, "Task assigned: {}", mode);
    if (mode == TaskMode::Idle) continue;

    const ErrorType result = RunTask(mode);
    BEAMHOST_LOG_INFO(log, "Task call has returned with error code {}", result);
    Publish(mode, result);
    {
      std::lock_guard<std::mutex> lock(task_end_mutex_);
      current_task_.store(TaskMode::Idle);
    }
    task_end_condition_.notify_all();
  }
  const auto log = Log();
  BEAMHOST_LOG_TRACE(log, "Thread exited");
  tl_worker_engine = nullptr;
  return 0;
}

ErrorType TaskManager::RunTask(TaskMode mode) {
  const auto log = Log();
  std::future<ErrorType> runner;
  try {
    runner = std::async(std::launch::async, [this, mode] {
      tl_worker_engine = this;
      runner_id_.store(std::this_thread::get_id());
      const ErrorType result = RunTaskBody(mode);
      runner_id_.store(std::thread::id());
      tl_worker_engine = nullptr;
      return result;
    });
  } catch (const std::exception& e) {
    BEAMHOST_LOG_ERROR(log, "Exception caught when executing task, exception message: {}",
                       e.what());
    return ErrorType::InternalError;
  }
  BEAMHOST_LOG_TRACE(log, "task function is launched asynchronously and waiting for the result");
  // Every task body polls the abort flag and has deadlines on its waits, so this ends. A tracker
  // that is gone will answer no wait of the task: the task is aborted at once rather than left to
  // run into its own time-outs, and its result says what happened.
  bool tracker_lost = false;
  while (runner.wait_for(kLinkWatchInterval) != std::future_status::ready) {
    if (mode == TaskMode::Connect || tracker_lost || !WatchTracker()) continue;
    BEAMHOST_LOG_ERROR(log, "Connection to the tracker lost, the task {} is ended", mode);
    tracker_lost = true;
    abort_.store(true);
    real_time_condition_.notify_all();
  }
  const ErrorType result = runner.get();
  if (tracker_lost) {
    return result != ErrorType::Success ? ErrorType::CommunicationFailed : result;
  }
  // A tracker that fell silent mid-task may end the task's own waits (a stream stall, a reply
  // wait) before the watch has a verdict: the verdict is taken now (a tracker silent past the
  // limit is asked once), which tells a pause of the stream from a tracker that no longer answers.
  if (mode != TaskMode::Connect && TrackerSilent(result)) {
    BEAMHOST_LOG_ERROR(log, "The tracker does not answer, the task {} ended with {}", mode, result);
    return ErrorType::CommunicationFailed;
  }
  return result;
}

ErrorType TaskManager::RunTaskBody(TaskMode mode) {
  const auto log = Log();
  // An abort that came before the task started ends it before it sends anything.
  if (abort_.load()) return ErrorType::TaskAborted;
  if (mode != TaskMode::Connect && IsTrackerLost()) {
    BEAMHOST_LOG_ERROR(log, "Connection to the tracker lost, the task {} is not started", mode);
    return ErrorType::CommunicationFailed;
  }
  ErrorType result = ErrorType::InternalError;
  try {
    auto function = task_table_.at(mode);
    std::any params;
    {
      std::lock_guard<std::mutex> lock(parameters_mutex_);
      auto it = task_parameters_.find(mode);
      if (it != task_parameters_.end()) params = it->second;
    }
    result = function(params);
  } catch (const std::exception& e) {
    BEAMHOST_LOG_ERROR(log, "Exception caught when executing task, exception message: {}",
                       e.what());
    return ErrorType::InternalError;
  } catch (...) {
    BEAMHOST_LOG_ERROR(log, "Exception caught when executing task, exception message: {}",
                       "unknown exception");
    return ErrorType::InternalError;
  }
  // A task that was asked to stop never reports that it completed. The connect task decides
  // this itself: once it has connected, an abort belongs to the tasks that follow.
  if (mode != TaskMode::Connect && abort_.load() && result == ErrorType::Success) {
    result = ErrorType::TaskAborted;
  }
  return result;
}

void TaskManager::Publish(TaskMode mode, ErrorType result) {
  const TaskResult task_result(mode, result);
  try {
    Notify(task_result);
  } catch (...) {
    // A delivery that cannot start is a missed result for that observer, not an end of the worker.
  }
  TaskResultCallback callback = nullptr;
  void* user_data = nullptr;
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    callback = task_result_callback_;
    user_data = task_result_user_data_;
  }
  if (callback == nullptr) return;
  try {
    callback(task_result, user_data);
  } catch (...) {
    // The host's exception must not end the worker.
  }
}

void TaskManager::SetTaskResultCallback(TaskResultCallback callback, void* user_data) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  task_result_callback_ = callback;
  task_result_user_data_ = user_data;
}

// --- shut-down ---

void TaskManager::JoinWorker() {
  if (!worker_thread_.joinable()) return;
  if (worker_thread_.get_id() == std::this_thread::get_id()) {
    // Only reachable when the engine is destroyed on its own worker; the worker's remaining code
    // after the callback touches nothing once it finds itself stopped.
    worker_thread_.detach();
    return;
  }
  worker_thread_.join();
}

void TaskManager::CloseLinks(bool camera_video_only,
                             std::chrono::steady_clock::time_point reply_deadline) {
  if (data_sampler_) data_sampler_->Unsubscribe(this);
  // A camera that hangs with its tracker cannot hold the closing up: its commands are written,
  // their replies awaited only so long.
  if (camera_frame_processor_) camera_frame_processor_->LimitReplyWaits(reply_deadline);
  // The camera is left in video only; the switch is sent while its link is still open (on a
  // closed link it could only fail).
  if (camera_video_only && camera_frame_processor_ && camera_frame_processor_->IsConnected()) {
    camera_frame_processor_->SetSeekcamOperationMode(SeekcamOperationMode::VideoOnly);
  }
  // The camera closes first: its video thread ends before the links it may still be reporting
  // through.
  if (camera_frame_processor_) camera_frame_processor_->DisconnectCamera();
  // The sampler stops on both links: on the protobuf link that ends its subscription to the
  // link's stream, which would otherwise outlive the connection.
  if (data_sampler_) data_sampler_->Disconnect();
  // Either link may be open: a half-made connection can leave the other one open as well. The
  // protobuf link is closed even when it is not open yet: a connect task still opening it then
  // gives up instead of opening it behind this shut-down (closing it sends nothing). A legacy
  // link that is not open is left alone (its disconnect would send a packet to nobody).
  if (hardware_communication_) hardware_communication_->Disconnect();
  if (communication_legacy_ && communication_legacy_->IsConnected()) {
    communication_legacy_->Disconnect();
  }
}

ErrorType TaskManager::Disconnect() {
  // A measurement must not go on calling the host once the device is gone, and a task waiting for
  // one (a check task's point) must get it back while the links are still up to restore the
  // tracker.
  // New requests are refused first, so one that passed the device's connection check just before
  // cannot start after the cancel.
  const auto stop_measurements = [this] {
    if (!data_collection_) return;
    data_collection_->SetAcceptingRequests(false);
    data_collection_->CancelMeasurement();
  };
  const bool on_worker = IsWorkerThread();
  std::unique_lock<std::mutex> lock(assign_mutex_, std::defer_lock);
  // A disconnect running on another thread may be waiting for the camera's video thread to end:
  // from a frame observer this call only adds its abort then, like one from the worker.
  if (on_worker || IsCameraVideoThread()) {
    // The worker cannot wait for a Disconnect that is waiting for the worker: when one runs, it
    // does everything; this call only adds its abort.
    if (!lock.try_lock()) {
      stop_measurements();
      abort_.store(true);
      return ErrorType::Success;
    }
  } else {
    lock.lock();
  }
  // Every wait below ends by then; a tracker judged lost is not waited for at all.
  const auto wait_end = std::chrono::steady_clock::now() + kDisconnectWaitLimit;
  disconnecting_.store(true);
  bool was_connected = false;
  {
    // 1. Stop the task: from here on a connect task cannot show the device connected any more,
    // and the assignment lock held keeps the abort raised until this call ends.
    std::lock_guard<std::mutex> connection_lock(connection_mutex_);
    abort_.store(true);
    was_connected = connected_.exchange(false);
  }
  // Before anything is waited for: the way out of a task or a measurement writes what it puts
  // back without waiting on a tracker that may hang, and leaves the link to the closing abort.
  if (IsProtobuf() && hardware_communication_) hardware_communication_->BeginClosing();
  {
    std::function<void()> pause;
    {
      std::lock_guard<std::mutex> pause_lock(connect_pause_mutex_);
      pause = closing_pause_;
    }
    if (pause) pause();
  }
  // Not before that step: a connect that showed the device connected just before it has let the
  // measurements in again.
  stop_measurements();
  AbortTrackerDownloads();
  // Wake the task's waits, write the firmware abort while the link is still up: with or without a
  // task (a move whose task ended at its acknowledgement still runs), and to a tracker judged lost
  // too (one that comes back stops). Its reply is not awaited: the task's own end says the tracker
  // stopped, and a tracker that hangs would hold the link for the whole acknowledgement wait.
  real_time_condition_.notify_all();
  if (IsProtobuf() && hardware_communication_ && hardware_communication_->IsConnected()) {
    hardware_communication_->WriteAbortProcedure(wait_end);
  }
  // 2. Wait (bounded) for the task to end; on the worker itself the task has ended already.
  if (!on_worker) {
    std::unique_lock<std::mutex> end_lock(task_end_mutex_);
    task_end_condition_.wait_until(end_lock, wait_end,
                                   [this] { return current_task_.load() == TaskMode::Idle; });
  }
  // 3. Stop the worker.
  worker_running_.store(false);
  task_mailbox_.Post(TaskMode::Idle);
  // 4. Camera and links (a task still running past the limit sees its waits end now).
  CloseLinks(was_connected && IsProtobuf(),
             LinkJudgesTrackerLost() ? std::chrono::steady_clock::now() : wait_end);
  ResetRealTimeData();
  // 5. Join the worker, unless this is it: it ends by itself when the callback returns, and the
  // next Connect or the destructor joins it.
  if (!on_worker) {
    JoinWorker();
    task_mailbox_.Clear();
    current_task_.store(TaskMode::Idle);
  }
  connected_.store(false);
  SetTrackerAddress({});
  disconnecting_.store(false);
  return ErrorType::Success;
}

// --- real-time sample ---

void TaskManager::Update(const RealTimeInfo& info) {
  {
    std::lock_guard<std::mutex> lock(real_time_mutex_);
    real_time_info_ = info;
  }
  real_time_condition_.notify_all();
  if (legacy_stop_confirming_.load()) ConfirmLegacyStop(info);
}

void TaskManager::ResetRealTimeData() {
  // The last sample of a closed connection is no position of the next tracker: every connect
  // starts from the empty record, as the first one does.
  std::lock_guard<std::mutex> lock(real_time_mutex_);
  real_time_info_ = RealTimeInfo();
  last_time_stamp_ = 0;
}

ErrorType TaskManager::GetRealTimeData(RealTimeInfo& info) {
  std::lock_guard<std::mutex> lock(real_time_mutex_);
  info = real_time_info_;
  return ErrorType::Success;
}

bool TaskManager::WaitForNewRealTimeData(RealTimeInfo& info) {
  return WaitForNewRealTimeData(info, kRealTimeCycle * kRealTimeCycles);
}

bool TaskManager::WaitForNewRealTimeData(RealTimeInfo& info, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(real_time_mutex_);
  const auto fresh = [this] {
    return real_time_info_.time_stamp != 0 && real_time_info_.time_stamp != last_time_stamp_;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fresh()) {
    if (abort_.load()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto cycle_end = std::min(deadline, now + kRealTimeCycle);
    real_time_condition_.wait_until(lock, cycle_end, [&] { return fresh() || abort_.load(); });
  }
  last_time_stamp_ = real_time_info_.time_stamp;
  info = real_time_info_;
  return true;
}

void TaskManager::SetTrackerAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(tracker_address_mutex_);
  tracker_address_ = address;
}

void TaskManager::AbortTrackerDownloads() {
  std::string address;
  {
    std::lock_guard<std::mutex> lock(tracker_address_mutex_);
    address = tracker_address_;
  }
  DataSampler::AbortKoraDownloads(address);
}

bool TaskManager::SleepUnlessAborted(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (abort_.load()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
        std::chrono::milliseconds(5), end - std::chrono::steady_clock::now()));
  }
  return !abort_.load();
}

// --- small accessors ---

lt::DrelMeasurement TaskManager::GetDrelMeasurementData() {
  std::lock_guard<std::mutex> lock(drel_mutex_);
  return drel_measurement_;
}

DeviceInformation TaskManager::GetDeviceInformation() const {
  DeviceInformation information;
  {
    std::lock_guard<std::mutex> lock(device_information_mutex_);
    information = device_information_;
  }
  // On the legacy link the accessory is detected again when it is swapped while connected.
  if (connected_.load() && data_sampler_ && !data_sampler_->IsProtobufCommunication()) {
    information.accessory = data_sampler_->GetDeviceInformation().accessory;
  }
  return information;
}

void TaskManager::RegisterTaskResultObserver(common::Observer<TaskResult>* observer) {
  if (observer == nullptr) return;
  std::lock_guard<std::mutex> lock(adapters_mutex_);
  FreeEndedAdapters();
  // Room for every adapter among the retired ones, so that a removal never needs memory.
  retired_adapters_.reserve(adapters_.size() + retired_adapters_.size() + 1);
  auto& adapter = adapters_[observer];
  if (!adapter) {
    // A registration of its own, also for an object at the address of one removed whose Update
    // still runs (or for the observer itself, registered again from inside its Update): the
    // address's turn makes its results wait for that Update rather than find it busy.
    adapter = std::make_shared<ObserverAdapter>(this, observer, TurnAt(observer));
  }
  Subscribe(adapter.get());
}

void TaskManager::RemoveTaskResultObserver(common::Observer<TaskResult>* observer) {
  // The adapter joins the retired ones at once, where a removal of the same address meanwhile
  // finds it. The retired adapters of the address are ended too: one retired by a removal from
  // inside its own Update may still be in that Update, and the host may destroy the observer once
  // this returns.
  std::shared_ptr<ObserverAdapter> removing;
  std::shared_ptr<HostTurn> turn;
  {
    std::lock_guard<std::mutex> lock(adapters_mutex_);
    const auto it = adapters_.find(observer);
    if (it != adapters_.end()) {
      removing = it->second;
      retired_adapters_.push_back(std::move(it->second));  // room kept by the registration
      adapters_.erase(it);
    }
    for (const auto& kept : retired_adapters_) {
      if (kept->Host() == observer) turn = kept->Turn();
    }
    if (!turn) return;
  }
  // Waits for a delivery in flight to it, which is handed over as to any observer being removed.
  // No lock of the engine is held meanwhile: that Update may register or remove other observers.
  // From inside that very delivery it does not wait, and the publisher keeps the adapter's entry
  // until the delivery ends.
  if (removing) Unsubscribe(removing.get());
  {
    std::unique_lock<std::mutex> turn_lock(turn->mutex, std::defer_lock);
    {
      std::lock_guard<std::mutex> lock(adapters_mutex_);
      turn_lock.lock();
      for (const auto& kept : retired_adapters_) {
        if (kept->Host() == observer && kept->Turn() == turn) turn->End(kept.get());
      }
    }
    turn->WaitForEndedCall(turn_lock);
  }
  std::lock_guard<std::mutex> lock(adapters_mutex_);
  FreeEndedAdapters();
}

void TaskManager::EndTaskResultObservers() {
  std::lock_guard<std::mutex> lock(adapters_mutex_);
  const auto end = [](const std::shared_ptr<ObserverAdapter>& adapter) {
    std::lock_guard<std::mutex> turn_lock(adapter->Turn()->mutex);
    adapter->Turn()->End(adapter.get());
  };
  for (const auto& [host, adapter] : adapters_) end(adapter);
  for (const auto& adapter : retired_adapters_) end(adapter);
}

void TaskManager::FreeEndedAdapters() {
  // Kept while not ended (a removal still waits for its delivery), while an Update at its address
  // runs through it, and while its delivery runs: freed, its address could go to a new adapter,
  // which the publisher would take for this one.
  const auto in_use = [this](const std::shared_ptr<ObserverAdapter>& adapter) {
    {
      std::lock_guard<std::mutex> lock(adapter->Turn()->mutex);
      if (!adapter->ended || adapter->Turn()->calling == adapter.get()) return true;
    }
    return DeliveryRunning(adapter.get());
  };
  retired_adapters_.erase(
      std::remove_if(retired_adapters_.begin(), retired_adapters_.end(),
                     [&in_use](const auto& adapter) { return !in_use(adapter); }),
      retired_adapters_.end());
}

std::shared_ptr<TaskManager::HostTurn> TaskManager::TurnAt(common::Observer<TaskResult>* observer) {
  for (const auto& kept : retired_adapters_) {
    if (kept->Host() == observer) return kept->Turn();
  }
  return std::make_shared<HostTurn>();
}

}  // namespace tovik::lt
