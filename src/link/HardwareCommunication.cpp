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

CommunicationError HardwareCommunication::SerializeAndSend(const ltc::BasicCommands& request) {
  std::vector<std::uint8_t> frame;
  int length = common::FrameMessage(request, frame);
  if (length <= 0) return CommunicationError::FailedToSerialize;
  // Replies still queued belong to earlier exchanges (late answers after a time-out): they must
  // not be taken for this one.
  ClearReplies();
  return SendPacket(frame.data(), length) ? CommunicationError::Success
                                          : CommunicationError::FailedToSendPacket;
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
  const CommunicationError sent = SerializeAndSend(request);
  if (sent != CommunicationError::Success) {
    BEAMHOST_LOG_ERROR(log, "Error in SerializeAndSend, Communication error: {}", sent);
    return ErrorType::CommunicationFailed;
  }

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
  for (;;) {
    reply.Clear();
    const CommunicationError received = ReceiveAndDeserialize(reply);
    if (received == CommunicationError::TimedoutReceivingMessage) {
      const ErrorType cut = cut_short("acknowledgement");
      if (cut != ErrorType::Success) return cut;
      if (++timeouts >= limits_.ack_timeouts || Clock::now() >= ack_deadline) {
        return timed_out("acknowledgement", Clock::now() - ack_start);
      }
      continue;
    }
    if (received != CommunicationError::Success) return ErrorType::CommunicationFailed;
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
  ErrorType result = ToErrorType(reply.error_code());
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
    const CommunicationError received = ReceiveAndDeserialize(reply);
    if (received == CommunicationError::TimedoutReceivingMessage) {
      const ErrorType cut = cut_short("notification");
      if (cut != ErrorType::Success) return cut;
      if (++timeouts >= limits_.notification_timeouts || Clock::now() >= notification_deadline) {
        return timed_out("notification", Clock::now() - notification_start);
      }
      continue;
    }
    if (received != CommunicationError::Success) return ErrorType::CommunicationFailed;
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
    if (SerializeAndSend(request) == CommunicationError::Success) {
      // The reply is taken here, so it cannot be left for the next exchange to trip over.
      ltc::Response reply;
      while (Clock::now() < deadline) {
        reply.Clear();
        const CommunicationError received = ReceiveAndDeserialize(reply);
        if (received == CommunicationError::Success &&
            ProcessAck(reply, ltc::GetEnvironment) == CommunicationError::Success) {
          break;
        }
        if (received != CommunicationError::Success &&
            received != CommunicationError::TimedoutReceivingMessage) {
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
  // The settings a task puts back on its way out (the Drel set it switched off, the measurement
  // indication) are still written, so a tracker that comes back reads them and is left as it was;
  // nothing else is, so requests cannot pile up for a tracker that may never read them.
  const bool put_back = method == ltc::SetDrelCalibrationParameters || method == ltc::SetLEDMode;
  if (put_back) SerializeAndSend(request);
  BEAMHOST_LOG_ERROR(Log(), "{} {}: the tracker is lost", MethodName(method),
                     put_back ? "not awaited" : "not sent");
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
  const CommunicationError sent = SerializeAndSend(request);
  if (sent != CommunicationError::Success) {
    BEAMHOST_LOG_ERROR(log, "Error in SerializeAndSend, Communication error: {}", sent);
    return ErrorType::CommunicationFailed;
  }
  const auto deadline = Clock::now() + AckDeadline();
  for (;;) {
    reply.Clear();
    const CommunicationError received = ReceiveAndDeserialize(reply);
    if (received == CommunicationError::TimedoutReceivingMessage) {
      // The caller asks again and logs the end, once for all its tries.
      return ErrorType::CommunicationFailed;
    }
    if (received != CommunicationError::Success) {
      BEAMHOST_LOG_ERROR(log, "Error in ReceiveAndDeserialize, Communication error: {}", received);
      return ErrorType::CommunicationFailed;
    }
    if (ProcessAck(reply, method) == CommunicationError::Success) break;
    if (Clock::now() >= deadline) {
      BEAMHOST_LOG_ERROR(log, "Error in ReceiveAndDeserialize, Communication error: {}",
                         CommunicationError::TimedoutReceivingMessage);
      return ErrorType::CommunicationFailed;
    }
  }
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

}  // namespace tovik::lt
