// The protobuf firmware link: connection and the command exchange every operation passes through.
#include "link/HardwareCommunication.h"

#include <system_error>

#include "core/EnumNames.h"
#include "core/LogMacros.h"
#include "core/Logger.h"

namespace tovik::lt {

namespace ltc = LaserTrackerCommunication;
using common::CommunicationError;

namespace {

std::string MethodName(std::int32_t method) {
  return ltc::MethodId_Name(static_cast<ltc::MethodId>(method));
}

std::string ResponseTypeName(std::int32_t type) {
  return ltc::ResponseType_Name(static_cast<ltc::ResponseType>(type));
}

using Clock = std::chrono::steady_clock;

// What an exchange still waits for since its request went out; what it still waits for when it
// ends, on whatever way, is left to be discarded when it comes.
struct Awaiting {
  UnawaitedReplies& account;
  std::uint64_t generation;
  std::int32_t method;
  bool ack;
  bool notification;
  ~Awaiting() { account.Ended(generation, method, ack, notification); }
};

}  // namespace

ErrorType ToErrorType(std::int32_t wire_error_code) noexcept {
  if (wire_error_code >= 0 && wire_error_code <= 20) return static_cast<ErrorType>(wire_error_code);
  if (wire_error_code >= 22 && wire_error_code <= 46) {
    return static_cast<ErrorType>(wire_error_code - 1);
  }
  return ErrorType::InternalError;
}

HardwareCommunication::HardwareCommunication(
    std::shared_ptr<common::SimpleBroadcastSocket> broadcast_socket,
    std::shared_ptr<common::SimpleTCPClientSocket> command_socket,
    std::shared_ptr<common::SimpleTCPClientSocket> realtime_socket, std::shared_ptr<Logger> logger)
    : common::Communication(std::move(broadcast_socket), std::move(command_socket),
                            std::move(realtime_socket), logger, common::kMaxStreamFrameLength),
      common::Publisher<RealTimeInfo>(-1),
      logger_(std::move(logger)) {}

common::LoggerHandle HardwareCommunication::Log() const {
  return common::FetchLogger(logger_ ? logger_->GetHwCommLoggerName() : nullptr);
}

HardwareCommunication::~HardwareCommunication() { Disconnect(); }

ErrorType HardwareCommunication::Connect(const char* address) {
  return Connect(address, kCommandPort, kRealTimePort);
}

ErrorType HardwareCommunication::Connect(const char* address, std::uint16_t command_port,
                                         std::uint16_t realtime_port) {
  std::uint64_t closes_at_start = 0;
  {
    std::lock_guard<std::mutex> lock(connection_mutex_);
    if (connected_.exchange(false)) CloseLink();
    closes_at_start = close_requests_;
  }
  const common::LoggerHandle log = Log();
  const char* host = address != nullptr ? address : "";
  // The connections are opened without the lock, so a Disconnect meanwhile returns at once; it
  // touches nothing of a link that is not published yet and only makes this Connect give up.
  if (!ConnectCommandClient(command_port, kCommandReceiveTimeoutMs, host)) {
    BEAMHOST_LOG_ERROR(log, "Error in TCP connection in the HwComm");
    return ErrorType::FailedToConnectToFirmware;
  }
  if (!ConnectDataClient(realtime_port, kRealTimeReceiveTimeoutMs, host)) {
    CloseLink();
    BEAMHOST_LOG_ERROR(log, "Error in TCP connection in the HwComm");
    return ErrorType::FailedToConnectToFirmware;
  }
  {
    std::function<void()> pause;
    {
      std::lock_guard<std::mutex> lock(connection_mutex_);
      pause = connect_pause_;
    }
    if (pause) pause();
  }
  // Publishing is one step under the lock: the receive thread is stored before the link shows
  // connected, so a Disconnect either finds both or neither.
  std::lock_guard<std::mutex> lock(connection_mutex_);
  if (close_requests_ != closes_at_start) {
    // A link closed by Disconnect stays closed: the caller that closed it believes it is.
    CloseLink();
    BEAMHOST_LOG_ERROR(log, "Connection closed by a Disconnect while it was being made");
    return ErrorType::FailedToConnectToFirmware;
  }
  stream_lost_.store(false);
  Silence().Restart();
  unawaited_.Restart();
  data_proc_running_.store(true);
  try {
    data_thread_ = std::thread(&HardwareCommunication::DataProc, this);
  } catch (const std::system_error&) {
    CloseLink();
    BEAMHOST_LOG_ERROR(log, "Error in TCP connection in the HwComm");
    return ErrorType::FailedToConnectToFirmware;
  }
  connected_.store(true);
  return ErrorType::Success;
}

void HardwareCommunication::Disconnect() {
  std::lock_guard<std::mutex> lock(connection_mutex_);
  ++close_requests_;
  if (!connected_.exchange(false)) return;
  CloseLink();
}

void HardwareCommunication::SetConnectPause(std::function<void()> pause) {
  std::lock_guard<std::mutex> lock(connection_mutex_);
  connect_pause_ = std::move(pause);
}

void HardwareCommunication::CloseLink() {
  data_proc_running_.store(false);
  // Closing the real-time connection wakes the receive thread from its read at once; otherwise it
  // would notice the stop only with the next sample or after the 5 s receive time-out.
  DisconnectDataClient();
  if (data_thread_.joinable()) data_thread_.join();
  DisconnectCommandClient();
}

void HardwareCommunication::SetExchangeLimits(const ExchangeLimits& limits) {
  limits_ = limits;
  SetReplyWait(limits.receive_wait);
}

std::chrono::nanoseconds HardwareCommunication::AckDeadline() const {
  return limits_.receive_wait * limits_.ack_timeouts;
}

std::chrono::nanoseconds HardwareCommunication::NotificationDeadline() const {
  return limits_.receive_wait * limits_.notification_timeouts;
}

void HardwareCommunication::BuildBasicCommands(ltc::MethodId method,
                                               const std::vector<float>& floats,
                                               const std::vector<std::int32_t>& ints,
                                               const std::vector<std::string>& strings,
                                               ltc::BasicCommands& request) {
  request.set_method(method);
  for (float f : floats) request.add_parameter_float(f);
  for (std::int32_t i : ints) request.add_parameter_int(i);
  for (const std::string& s : strings) request.add_parameter_str(s);
}

CommunicationError HardwareCommunication::SerializeAndSend(const ltc::BasicCommands& request,
                                                          std::uint64_t* generation) {
  std::vector<std::uint8_t> frame;
  int length = common::FrameMessage(request, frame);
  if (length <= 0) return CommunicationError::FailedToSerialize;
  SetAsideQueuedReplies();
  if (!SendPacket(frame.data(), length)) return CommunicationError::FailedToSendPacket;
  const std::uint64_t written = unawaited_.Written(request.method(), request.SerializeAsString());
  if (generation != nullptr) *generation = written;
  return CommunicationError::Success;
}

void HardwareCommunication::SetAsideQueuedReplies() {
  // Replies still queued came before the next request and cannot answer it; those owed to
  // exchanges that stopped waiting are counted off, so that they are not awaited any more.
  for (const std::vector<std::uint8_t>& queued : TakeReplies()) {
    ltc::Response reply;
    if (ParseLengthPrefixed(reply, queued.data(), queued.size())) SettleReply(reply);
  }
}

bool HardwareCommunication::SettleReply(const ltc::Response& reply) {
  const bool notification = reply.response_type() == ltc::notif;
  if (reply.method() == ltc::AbortProcedure && !notification) {
    unawaited_.AbortAcknowledged(ltc::AbortProcedure);
  }
  const bool refused = !notification && reply.error_code() != 0;
  if (!unawaited_.Settle(reply.method(), notification, refused)) return false;
  BEAMHOST_LOG_DEBUG(Log(), "Late {} of {} discarded: its exchange no longer waits",
                     ResponseTypeName(reply.response_type()), MethodName(reply.method()));
  return true;
}

CommunicationError HardwareCommunication::TakeReply(ltc::Response& reply, bool& stale) {
  const CommunicationError received = ReceiveAndDeserialize(reply);
  stale = received == CommunicationError::Success && SettleReply(reply);
  return received;
}

CommunicationError HardwareCommunication::ReceiveAndDeserialize(ltc::Response& reply) {
  std::vector<std::uint8_t> frame;
  int size = -1;
  if (!ReceivePacket(frame, size)) return CommunicationError::TimedoutReceivingMessage;
  if (size <= 0) return CommunicationError::FailedToDeserialize;
  const std::size_t count = std::min(static_cast<std::size_t>(size), frame.size());
  return ParseLengthPrefixed(reply, frame.data(), count) ? CommunicationError::Success
                                                         : CommunicationError::FailedToDeserialize;
}

CommunicationError HardwareCommunication::ProcessAck(const ltc::Response& reply,
                                                     ltc::MethodId sent) {
  return CheckReply(reply, sent, ltc::ack, "ack");
}

CommunicationError HardwareCommunication::ProcessNotification(const ltc::Response& reply,
                                                              ltc::MethodId sent) {
  return CheckReply(reply, sent, ltc::notif, "notif");
}

CommunicationError HardwareCommunication::CheckReply(const ltc::Response& reply, ltc::MethodId sent,
                                                     ltc::ResponseType expected,
                                                     const char* expected_name) {
  const common::LoggerHandle log = Log();
  if (reply.method() != sent) {
    BEAMHOST_LOG_ERROR(log, "Method received is not same as method sent");
    BEAMHOST_LOG_DEBUG(log, "Response Message received\nCommand: {}, Response Type: {}",
                       MethodName(reply.method()), ResponseTypeName(reply.response_type()));
    return CommunicationError::WrongCommandMethod;
  }
  if (reply.response_type() != expected) {
    BEAMHOST_LOG_ERROR(log, "response type received is not {}", expected_name);
    BEAMHOST_LOG_DEBUG(log, "Response Message received\nCommand: {}, Response Type: {}",
                       MethodName(reply.method()), ResponseTypeName(reply.response_type()));
    return CommunicationError::WrongResponseType;
  }
  return CommunicationError::Success;
}

bool HardwareCommunication::ClaimLink(ltc::MethodId method) {
  // An abort polls more often than anything else, so it usually wins the link right after the
  // procedure it ended gives it back.
  const auto step =
      method == ltc::AbortProcedure ? std::chrono::milliseconds(1) : std::chrono::milliseconds(10);
  // No exchange can hold the link longer than both of its phases; a claim waiting beyond that
  // means the link is wedged, and the caller gets an error instead of waiting for ever.
  const auto deadline =
      Clock::now() + AckDeadline() + NotificationDeadline() + std::chrono::seconds(5);
  for (;;) {
    if (!connected_.load()) break;
    std::int32_t expected = ltc::M_PH;
    if (current_command_.compare_exchange_strong(expected, method)) return true;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(step);
  }
  BEAMHOST_LOG_ERROR(Log(), "Error in SerializeAndSend, Communication error: {}",
                     CommunicationError::FailedToSendPacket);
  return false;
}

void HardwareCommunication::SetProcedureAbortCheck(std::function<bool()> aborted) {
  std::lock_guard<std::mutex> lock(procedure_abort_mutex_);
  procedure_aborted_ = std::move(aborted);
}

bool HardwareCommunication::MoveAborted(ltc::MethodId method, std::uint32_t aborts_at_start) {
  switch (method) {
    case ltc::Home:
    case ltc::PointToCartesian:
    case ltc::PointToSpherical:
    case ltc::KORAPointToSpherical:
    case ltc::SpiralSearch:
    case ltc::VirtualLevel: break;
    default: return false;
  }
  if (abort_requests_.load() != aborts_at_start) return true;
  std::lock_guard<std::mutex> lock(procedure_abort_mutex_);
  return procedure_aborted_ && procedure_aborted_();
}

ErrorType HardwareCommunication::ProcessCommand(
    ltc::MethodId method, const std::vector<float>& floats, const std::vector<std::int32_t>& ints,
    const std::vector<std::string>& strings, bool wait_for_notification,
    std::vector<float>& out_floats, std::vector<std::int32_t>& out_ints, std::string& out_text) {
  // Aborts asked for from here on concern this exchange; an abort's own request is not one.
  std::uint32_t aborts_at_start = abort_requests_.load();
  if (method == ltc::AbortProcedure) {
    aborts_at_start = abort_requests_.fetch_add(1) + 1;
    // The exchange waiting on the link ends now rather than after its reply wait.
    WakeReceivers();
  }
  if (!ClaimLink(method)) return ErrorType::CommunicationFailed;
  struct Release {
    HardwareCommunication* link;
    ~Release() { link->ReleaseLink(); }
  } release{this};

  const common::LoggerHandle log = Log();
  ltc::BasicCommands request;
  BuildBasicCommands(method, floats, ints, strings, request);
  if (Silence().IsLost()) return FailWhileLost(request);
  if (MoveAborted(method, aborts_at_start)) {
    BEAMHOST_LOG_INFO(log, "{} not sent: the procedure was aborted while it waited for the link",
                      MethodName(method));
    return ErrorType::TaskAborted;
  }
  std::uint64_t generation = 0;
  const CommunicationError sent = SerializeAndSend(request, &generation);
  if (sent != CommunicationError::Success) {
    BEAMHOST_LOG_ERROR(log, "Error in SerializeAndSend, Communication error: {}", sent);
    return ErrorType::CommunicationFailed;
  }
  Awaiting awaiting{unawaited_, generation, method, true, wait_for_notification};
  // A frame that is no reply took a reply's place, or the connection is gone: nothing more comes.
  const auto nothing_more = [&] {
    awaiting.ack = false;
    awaiting.notification = false;
    return ErrorType::CommunicationFailed;
  };

  // A wait ends early for an abort or the verdict, and late for its deadline, each with one line
  // (the reply wait is cut into slices, which are not logged).
  const auto cut_short = [&](const char* awaited) {
    const ErrorType why = WaitCutShort(aborts_at_start);
    if (why == ErrorType::CommunicationFailed) {
      BEAMHOST_LOG_ERROR(log, "No {} of {}: the tracker is lost", awaited, MethodName(method));
    } else if (why == ErrorType::TaskAborted) {
      BEAMHOST_LOG_INFO(log, "{} of {} no longer awaited: aborted", awaited, MethodName(method));
    }
    return why;
  };
  const auto timed_out = [&](const char* awaited, std::chrono::nanoseconds waited) {
    BEAMHOST_LOG_ERROR(log, "No {} of {} within {} ms", awaited, MethodName(method),
                       std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    return ErrorType::TimedoutNotificationNotReceived;
  };

  // Acknowledgement phase.
  ltc::Response reply;
  const auto ack_start = Clock::now();
  const auto ack_deadline = ack_start + AckDeadline();
  int timeouts = 0;
  bool stale = false;
  for (;;) {
    reply.Clear();
    const CommunicationError received = TakeReply(reply, stale);
    if (received == CommunicationError::TimedoutReceivingMessage) {
      const ErrorType cut = cut_short("acknowledgement");
      if (cut != ErrorType::Success) return cut;
      if (++timeouts >= limits_.ack_timeouts || Clock::now() >= ack_deadline) {
        return timed_out("acknowledgement", Clock::now() - ack_start);
      }
      continue;
    }
    if (received != CommunicationError::Success) return nothing_more();
    if (stale) {
      const ErrorType cut = cut_short("acknowledgement");
      if (cut != ErrorType::Success) return cut;
      if (Clock::now() >= ack_deadline) {
        return timed_out("acknowledgement", Clock::now() - ack_start);
      }
      continue;
    }
    if (ProcessAck(reply, method) != CommunicationError::Success) {
      BEAMHOST_LOG_DEBUG(
          log,
          "Received ack. But status is wrong command method or wrong response method. "
          "Command method: received: {}, expected: {}. Response Type: received: {}, "
          "expected: ack",
          MethodName(reply.method()), MethodName(method), ResponseTypeName(reply.response_type()));
      const ErrorType cut = cut_short("acknowledgement");
      if (cut != ErrorType::Success) return cut;
      if (Clock::now() >= ack_deadline) {
        return timed_out("acknowledgement", Clock::now() - ack_start);
      }
      continue;
    }
    BEAMHOST_LOG_DEBUG(log, "Received ack for command {}", MethodName(method));
    break;
  }
  awaiting.ack = false;
  ErrorType result = ToErrorType(reply.error_code());
  // A refused procedure does not start, so no notification follows.
  if (result != ErrorType::Success) awaiting.notification = false;
  if (result != ErrorType::Success) return result;
  out_floats.assign(reply.parameter_float().begin(), reply.parameter_float().end());
  out_ints.assign(reply.parameter_int().begin(), reply.parameter_int().end());
  out_text = reply.parameter_string();
  if (!wait_for_notification) return ErrorType::Success;

  // Notification phase.
  const auto notification_start = Clock::now();
  const auto notification_deadline = notification_start + NotificationDeadline();
  const auto aborted = [&] { return abort_requests_.load() != aborts_at_start; };
  timeouts = 0;
  for (;;) {
    reply.Clear();
    const CommunicationError received = TakeReply(reply, stale);
    if (received == CommunicationError::TimedoutReceivingMessage) {
      const ErrorType cut = cut_short("notification");
      if (cut != ErrorType::Success) return cut;
      if (++timeouts >= limits_.notification_timeouts || Clock::now() >= notification_deadline) {
        return timed_out("notification", Clock::now() - notification_start);
      }
      continue;
    }
    if (received != CommunicationError::Success) return nothing_more();
    if (stale) {
      const ErrorType cut = cut_short("notification");
      if (cut != ErrorType::Success) return cut;
      if (Clock::now() >= notification_deadline) {
        return timed_out("notification", Clock::now() - notification_start);
      }
      continue;
    }
    if (ProcessNotification(reply, method) != CommunicationError::Success) {
      BEAMHOST_LOG_DEBUG(log,
                         "Received notif. But status is wrong command method or wrong response "
                         "method. Command method: received: {}, expected: {}. Response Type: "
                         "received: {}, expected: notif",
                         MethodName(reply.method()), MethodName(method),
                         ResponseTypeName(reply.response_type()));
      const ErrorType cut = cut_short("notification");
      if (cut != ErrorType::Success) return cut;
      if (Clock::now() >= notification_deadline) {
        return timed_out("notification", Clock::now() - notification_start);
      }
      continue;
    }
    BEAMHOST_LOG_DEBUG(log, "Received notif for command {}", MethodName(method));
    awaiting.notification = false;
    if (aborted()) return ErrorType::TaskAborted;
    result = ToErrorType(reply.error_code());
    if (result != ErrorType::Success) return result;
    out_floats.assign(reply.parameter_float().begin(), reply.parameter_float().end());
    out_ints.assign(reply.parameter_int().begin(), reply.parameter_int().end());
    out_text = reply.parameter_string();
    return ErrorType::Success;
  }
}

bool HardwareCommunication::ProbeSilentPeer() {
  std::lock_guard<std::mutex> lock(probe_mutex_);
  common::SilenceWatch& silence = Silence();
  if (!connected_.load() || IsPeerLost() || !silence.IsSilentPastLimit()) return IsPeerLost();
  const std::int64_t heard = silence.LastHeard();
  const auto deadline = Clock::now() + kPeerProbeWait;
  // The link is taken only when free: a probe must never hold up the exchanges of a task.
  std::int32_t free = ltc::M_PH;
  if (current_command_.compare_exchange_strong(free, ltc::GetEnvironment)) {
    struct Release {
      HardwareCommunication* link;
      ~Release() { link->ReleaseLink(); }
    } release{this};
    ltc::BasicCommands request;
    request.set_method(ltc::GetEnvironment);
    std::uint64_t generation = 0;
    if (SerializeAndSend(request, &generation) == CommunicationError::Success) {
      // The reply is taken here, or left to be discarded when it comes late, so it cannot be left
      // for the next exchange to trip over.
      Awaiting awaiting{unawaited_, generation, ltc::GetEnvironment, true, false};
      ltc::Response reply;
      bool stale = false;
      while (Clock::now() < deadline) {
        reply.Clear();
        const CommunicationError received = TakeReply(reply, stale);
        if (received == CommunicationError::Success && !stale &&
            ProcessAck(reply, ltc::GetEnvironment) == CommunicationError::Success) {
          awaiting.ack = false;
          break;
        }
        if (received != CommunicationError::Success &&
            received != CommunicationError::TimedoutReceivingMessage) {
          awaiting.ack = false;
          break;
        }
      }
    }
  } else {
    silence.WaitForArrival(heard, deadline, kPeerProbePoll, [this] {
      return !connected_.load() || IsCommandConnectionLost() || stream_lost_.load();
    });
  }
  if (connected_.load() && silence.LastHeard() == heard) {
    silence.MarkLost(heard);
    // The exchange waiting on the link fails now rather than after its reply wait.
    WakeReceivers();
    BEAMHOST_LOG_ERROR(
        Log(), "The tracker sent nothing for {} ms and left a query unanswered",
        std::chrono::duration_cast<std::chrono::milliseconds>(silence.SilentFor()).count());
  }
  return IsPeerLost();
}

ErrorType HardwareCommunication::FailWhileLost(const ltc::BasicCommands& request) {
  const ltc::MethodId method = request.method();
  // An abort is written whatever the verdict: a tracker that comes back must stop the move it may
  // still be making. The settings a task puts back on its way out (the Drel set it switched off,
  // the measurement indication) are written too, so a tracker that comes back reads them and is
  // left as it was, but once: a request the same as one it has not answered yet adds nothing.
  // Nothing else is, so requests cannot pile up for a tracker that may never read them.
  bool write = method == ltc::AbortProcedure;
  if (method == ltc::SetDrelCalibrationParameters || method == ltc::SetLEDMode) {
    write = !unawaited_.IsUnanswered(method, request.SerializeAsString());
  }
  std::uint64_t generation = 0;
  if (write && SerializeAndSend(request, &generation) == CommunicationError::Success) {
    // Its answer, should the tracker come back, belongs to no exchange.
    unawaited_.Ended(generation, method, true, false);
  } else {
    write = false;
  }
  BEAMHOST_LOG_ERROR(Log(), "{} {}: the tracker is lost", MethodName(method),
                     write ? "not awaited" : "not sent");
  return ErrorType::CommunicationFailed;
}

ErrorType HardwareCommunication::WaitCutShort(std::uint32_t aborts_at_start) const {
  if (Silence().IsLost()) return ErrorType::CommunicationFailed;
  if (abort_requests_.load() != aborts_at_start) return ErrorType::TaskAborted;
  return ErrorType::Success;
}

ErrorType HardwareCommunication::DrelExchange(ltc::BasicCommands& request, ltc::Response& reply) {
  const common::LoggerHandle log = Log();
  const ltc::MethodId method = request.method();
  if (!ClaimLink(method)) return ErrorType::CommunicationFailed;
  struct Release {
    HardwareCommunication* link;
    ~Release() { link->ReleaseLink(); }
  } release{this};

  if (Silence().IsLost()) return FailWhileLost(request);
  // The caller asks again when the answer is late (both requests are idempotent). The same request
  // still unanswered, with no Drel write after it, need not go out again: its answer, when it
  // comes, answers this exchange as well. One that has come meanwhile is old: it is set aside and
  // the request written anew.
  SetAsideQueuedReplies();
  std::uint64_t generation = 0;
  const UnawaitedReplies::Method invalidating =
      method == ltc::GetDrelCalibrationParameters ? ltc::SetDrelCalibrationParameters : -1;
  if (!unawaited_.TakeOver(method, request.SerializeAsString(), invalidating, generation)) {
    const CommunicationError sent = SerializeAndSend(request, &generation);
    if (sent != CommunicationError::Success) {
      BEAMHOST_LOG_ERROR(log, "Error in SerializeAndSend, Communication error: {}", sent);
      return ErrorType::CommunicationFailed;
    }
  }
  Awaiting awaiting{unawaited_, generation, method, true, false};
  const auto deadline = Clock::now() + AckDeadline();
  bool stale = false;
  for (;;) {
    reply.Clear();
    const CommunicationError received = TakeReply(reply, stale);
    if (received == CommunicationError::TimedoutReceivingMessage) {
      // The caller asks again and logs the end, once for all its tries.
      return ErrorType::CommunicationFailed;
    }
    if (received != CommunicationError::Success) {
      awaiting.ack = false;
      BEAMHOST_LOG_ERROR(log, "Error in ReceiveAndDeserialize, Communication error: {}", received);
      return ErrorType::CommunicationFailed;
    }
    if (!stale && ProcessAck(reply, method) == CommunicationError::Success) break;
    if (Clock::now() >= deadline) {
      BEAMHOST_LOG_ERROR(log, "Error in ReceiveAndDeserialize, Communication error: {}",
                         CommunicationError::TimedoutReceivingMessage);
      return ErrorType::CommunicationFailed;
    }
  }
  awaiting.ack = false;
  if (reply.error_code() != 0) {
    const ErrorType error = ToErrorType(reply.error_code());
    BEAMHOST_LOG_DEBUG(log,
                       "Response Message received\nCommand: {}, Response Type: {}, Error code: {}",
                       MethodName(reply.method()), ResponseTypeName(reply.response_type()), error);
    return error;
  }
  BEAMHOST_LOG_TRACE(log, "Process Ack is successful");
  return ErrorType::Success;
}

ErrorType HardwareCommunication::WriteAbortProcedure(Clock::time_point deadline) {
  const common::LoggerHandle log = Log();
  abort_requests_.fetch_add(1);
  // The exchange holding the link ends now and gives it up.
  WakeReceivers();
  for (;;) {
    if (!connected_.load()) return ErrorType::CommunicationFailed;
    std::int32_t free = ltc::M_PH;
    if (current_command_.compare_exchange_strong(free, ltc::AbortProcedure)) break;
    if (Clock::now() >= deadline) {
      BEAMHOST_LOG_ERROR(log, "AbortProcedure not sent: the link stayed busy");
      return ErrorType::CommunicationFailed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  struct Release {
    HardwareCommunication* link;
    ~Release() { link->ReleaseLink(); }
  } release{this};
  ltc::BasicCommands request;
  request.set_method(ltc::AbortProcedure);
  std::uint64_t generation = 0;
  const CommunicationError sent = SerializeAndSend(request, &generation);
  if (sent != CommunicationError::Success) {
    BEAMHOST_LOG_ERROR(log, "Error in SerializeAndSend, Communication error: {}", sent);
    return ErrorType::CommunicationFailed;
  }
  unawaited_.Ended(generation, ltc::AbortProcedure, true, false);
  BEAMHOST_LOG_INFO(log, "AbortProcedure written, its acknowledgement not awaited");
  return ErrorType::Success;
}

}  // namespace tovik::lt
