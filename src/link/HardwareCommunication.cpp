// The protobuf firmware link: connection and the command exchange every operation passes through.
#include "link/HardwareCommunication.h"

#include <algorithm>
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

// Read-only queries written to settle what another method owes (see SettlingQuery): answered at
// once by any tracker, and harmless to ask.
constexpr ltc::MethodId kSettlingQueries[] = {ltc::GetEnvironment, ltc::GetFWVersion,
                                              ltc::GetSerialNumber, ltc::GetModelNumber};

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
    closing_.store(false);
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

std::chrono::nanoseconds HardwareCommunication::NotificationWait(
    const ltc::BasicCommands& request) const {
  const std::chrono::nanoseconds usual = NotificationDeadline();
  if (request.method() != ltc::SpiralSearch || request.parameter_float_size() < 3) return usual;
  // The tracker searches for the time it was given and reports when the search ends; a limit that
  // is no number counts as none.
  const float given = request.parameter_float(2);
  const double limit_ms =
      given > 0.0f ? std::min<double>(given, static_cast<double>(kLongestSpiralSearch.count()))
                   : 0.0;
  const auto search = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::duration<double, std::milli>(limit_ms)) +
                      kSpiralSearchReportMargin;
  return std::max(usual, search);
}

std::chrono::nanoseconds HardwareCommunication::LongestNotificationWait() const {
  return std::max<std::chrono::nanoseconds>(NotificationDeadline(),
                                            kLongestSpiralSearch + kSpiralSearchReportMargin);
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
                                                          UnawaitedReplies::Ticket* ticket) {
  std::vector<std::uint8_t> frame;
  int length = common::FrameMessage(request, frame);
  if (length <= 0) return CommunicationError::FailedToSerialize;
  SetAsideQueuedReplies();
  if (!SendPacket(frame.data(), length)) return CommunicationError::FailedToSendPacket;
  const UnawaitedReplies::Ticket written = unawaited_.Written(
      request.method(), request.SerializeAsString(), true, false, Clock::now());
  if (ticket != nullptr) *ticket = written;
  return CommunicationError::Success;
}

UnawaitedReplies::Ticket HardwareCommunication::Write(const ltc::BasicCommands& request,
                                                      bool awaited, bool notified) {
  std::vector<std::uint8_t> frame;
  int length = common::FrameMessage(request, frame);
  if (length <= 0) return {};
  SetAsideQueuedReplies();
  if (!SendPacket(frame.data(), length)) return {};
  return unawaited_.Written(request.method(), request.SerializeAsString(), awaited, notified,
                            Clock::now());
}

HardwareCommunication::Settling HardwareCommunication::SettlingQuery(ltc::MethodId method) {
  // One unanswered for a while yet serves every exchange meanwhile: a tracker that does not read
  // is not sent one per call. One older than an acknowledgement's wait counts as lost.
  const UnawaitedReplies::Barrier pending =
      unawaited_.PendingBarrier(method, Clock::now() - AckDeadline());
  if (pending.proves) return {pending.awaited, true};
  // Else a query is written: one that owes nothing; else one whose oldest debt came after what
  // the method owes (its first answer, matched to that debt, shows the tracker read past them);
  // else, every query owing from before, the one whose oldest debt is oldest: its answer ends that
  // debt and all before it, and the next round's query proves. A query owing as many as the
  // account keeps is asked only when every query does (its two oldest debts then count as one).
  const std::uint64_t debt = unawaited_.LastOwed(method).write;
  ltc::MethodId chosen = ltc::M_PH;
  int chosen_rank = 3;
  std::uint64_t chosen_oldest = 0;
  for (const bool full : {false, true}) {
    for (const ltc::MethodId query : kSettlingQueries) {
      if (query == method || unawaited_.HasRoom(query) == full) continue;
      const std::uint64_t oldest = unawaited_.OldestOwed(query).write;
      const int rank = oldest == 0 ? 0 : (oldest > debt ? 1 : 2);
      if (rank < chosen_rank || (rank == 2 && chosen_rank == 2 && oldest < chosen_oldest)) {
        chosen = query;
        chosen_rank = rank;
        chosen_oldest = oldest;
      }
    }
    if (chosen != ltc::M_PH) break;
  }
  if (chosen_rank == 2 && pending.awaited.write != 0) return {pending.awaited, false};
  ltc::BasicCommands request;
  request.set_method(chosen);
  if (Write(request, false, false).write == 0) {
    BEAMHOST_LOG_ERROR(Log(), "Error in SerializeAndSend, Communication error: {}",
                       CommunicationError::FailedToSendPacket);
    return {};
  }
  const UnawaitedReplies::Ticket awaited = unawaited_.OldestOwed(chosen);
  return {awaited, awaited.write > unawaited_.LastOwed(method).write};
}

HardwareCommunication::AckOutcome HardwareCommunication::SettleOwed(ltc::MethodId method,
                                                                    const std::string& request,
                                                                    AckWait& wait,
                                                                    ltc::Response& reply,
                                                                    int& timeouts) {
  // Each round's answer ends at least the debt it was matched to and all before it, so the rounds
  // end; they share the wait's deadline.
  while (unawaited_.OwesAcknowledgement(method)) {
    const Settling settling = SettlingQuery(method);
    if (settling.awaited.write == 0) return AckOutcome::kGone;
    // The same request as one owed waits for the answer, which ends the debt (a tracker that does
    // not read is not sent it once per call); another, and an abort, go right behind a query that
    // proves: its answer, coming first, still tells theirs from an earlier one.
    const bool same = method != ltc::AbortProcedure && unawaited_.OwesRequest(method, request);
    if (settling.proves && !same) return AckOutcome::kFirst;
    wait.first = settling.awaited;
    wait.read_past = true;
    const AckOutcome outcome = AwaitAcknowledgement(wait, reply, timeouts);
    wait.read_past = false;
    if (outcome != AckOutcome::kFirst) return outcome;
  }
  return AckOutcome::kFirst;
}

void HardwareCommunication::SetAsideQueuedReplies() {
  // Replies still queued came before the next request and cannot answer it; those owed to
  // exchanges that stopped waiting are settled, so that they are not awaited any more.
  for (const std::vector<std::uint8_t>& queued : TakeReplies()) {
    ltc::Response reply;
    if (ParseLengthPrefixed(reply, queued.data(), queued.size())) SettleReply(reply);
  }
}

UnawaitedReplies::Match HardwareCommunication::SettleReply(const ltc::Response& reply) {
  const bool notification = reply.response_type() == ltc::notif;
  if (!notification && reply.response_type() != ltc::ack) return {};
  const bool refused = !notification && reply.error_code() != 0;
  const UnawaitedReplies::Match match =
      unawaited_.Settle(reply.method(), notification, refused);
  if (match.stale) {
    BEAMHOST_LOG_DEBUG(Log(), "Late {} of {} discarded: its exchange no longer waits",
                       ResponseTypeName(reply.response_type()), MethodName(reply.method()));
  }
  return match;
}

CommunicationError HardwareCommunication::TakeReply(ltc::Response& reply,
                                                    UnawaitedReplies::Match& match) {
  const CommunicationError received = ReceiveAndDeserialize(reply);
  match = received == CommunicationError::Success ? SettleReply(reply) : UnawaitedReplies::Match{};
  return received;
}

HardwareCommunication::AckOutcome HardwareCommunication::AwaitAcknowledgement(
    const AckWait& wait, ltc::Response& reply, int& timeouts) {
  const auto read_past = [&] { return wait.read_past && unawaited_.ReadPast(wait.first); };
  if (read_past()) return AckOutcome::kFirst;
  for (;;) {
    reply.Clear();
    UnawaitedReplies::Match match;
    const CommunicationError received = TakeReply(reply, match);
    if (received == CommunicationError::Success) {
      if (reply.response_type() == ltc::ack && match.ticket.write != 0) {
        if (match.ticket == wait.first) return AckOutcome::kFirst;
        if (match.ticket == wait.second) return AckOutcome::kSecond;
      }
      if (read_past()) return AckOutcome::kFirst;
    } else if (received == CommunicationError::TimedoutReceivingMessage) {
      ++timeouts;
      JudgeSilence(wait.asked);
    } else {
      return AckOutcome::kGone;
    }
    if (WaitCutShort(wait.aborts_at_start) != ErrorType::Success) return AckOutcome::kCut;
    if ((wait.slices > 0 && timeouts >= wait.slices) || Clock::now() >= wait.deadline) {
      return AckOutcome::kTimedOut;
    }
  }
}

void HardwareCommunication::JudgeSilence(Clock::time_point asked) {
  common::SilenceWatch& silence = Silence();
  if (silence.IsLost() || !connected_.load()) return;
  const std::int64_t heard = silence.LastHeard();
  const Clock::time_point heard_at{
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(heard))};
  // Silent past the limit, the request awaited is the query; asked later than that, it gets the
  // query's whole wait from its writing.
  const Clock::time_point queried = std::max(heard_at + common::kPeerSilenceLimit, asked);
  if (Clock::now() < queried + kPeerProbeWait) return;
  DeclareLost(heard);
}

void HardwareCommunication::DeclareLost(std::int64_t heard) {
  common::SilenceWatch& silence = Silence();
  {
    std::lock_guard<std::mutex> lock(verdict_mutex_);
    if (silence.IsLost() || silence.LastHeard() != heard) return;
    silence.MarkLost(heard);
  }
  // The exchange waiting on the link fails now rather than after its reply wait.
  WakeReceivers();
  BEAMHOST_LOG_ERROR(
      Log(), "The tracker sent nothing for {} ms and left a query unanswered",
      std::chrono::duration_cast<std::chrono::milliseconds>(silence.SilentFor()).count());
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
  // No exchange can hold the link longer than both of its phases; a claim waiting beyond that
  // means the link is wedged, and the caller gets an error instead of waiting for ever.
  return ClaimLink(
      method, Clock::now() + AckDeadline() + LongestNotificationWait() + std::chrono::seconds(5));
}

bool HardwareCommunication::ClaimLink(ltc::MethodId method, Clock::time_point deadline) {
  // An abort polls more often than anything else, so it usually wins the link right after the
  // procedure it ended gives it back.
  const auto step =
      method == ltc::AbortProcedure ? std::chrono::milliseconds(1) : std::chrono::milliseconds(10);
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

  ltc::BasicCommands request;
  BuildBasicCommands(method, floats, ints, strings, request);
  if (Silence().IsLost()) return FailWhileLost(request);
  if (MoveAborted(method, aborts_at_start)) {
    BEAMHOST_LOG_INFO(Log(), "{} not sent: the procedure was aborted while it waited for the link",
                      MethodName(method));
    return ErrorType::TaskAborted;
  }
  if (closing_.load()) return FailWhileLost(request);
  Exchange exchange;
  const ErrorType result = RunExchange(request, wait_for_notification, aborts_at_start, exchange,
                                       out_floats, out_ints, out_text);
  if (exchange.ticket.write != 0) {
    // A procedure left without its notification may still run (a Home that never reported its
    // end): it is stopped, within this claim, unless an abort asked for meanwhile does it. The
    // abort's acknowledgement, or that of any request after it, then ends the notification owed.
    if (exchange.notification_owed && !exchange.gone &&
        abort_requests_.load() == aborts_at_start) {
      StopLeftRunning(method);
    }
    unawaited_.Ended(exchange.ticket, exchange.ack_owed, exchange.notification_owed);
  }
  return result;
}

ErrorType HardwareCommunication::RunExchange(const ltc::BasicCommands& request,
                                             bool wait_for_notification,
                                             std::uint32_t aborts_at_start, Exchange& exchange,
                                             std::vector<float>& out_floats,
                                             std::vector<std::int32_t>& out_ints,
                                             std::string& out_text) {
  const common::LoggerHandle log = Log();
  const ltc::MethodId method = request.method();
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
  const auto timed_out = [&](const char* awaited, Clock::time_point since) {
    BEAMHOST_LOG_ERROR(
        log, "No {} of {} within {} ms", awaited, MethodName(method),
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
    return ErrorType::TimedoutNotificationNotReceived;
  };

  // Acknowledgement phase: the settling query, when one is needed, and the request share it.
  SetAsideQueuedReplies();
  const auto ack_start = Clock::now();
  AckWait wait{{}, {}, ack_start, ack_start + AckDeadline(), limits_.ack_timeouts,
               aborts_at_start};
  int timeouts = 0;
  ltc::Response reply;
  if (unawaited_.OwesAcknowledgement(method)) {
    // Acknowledgements of this method owed for earlier requests may never come; the answer to a
    // query written after them tells, as the tracker answers in order (SettleOwed).
    const AckOutcome settled =
        SettleOwed(method, request.SerializeAsString(), wait, reply, timeouts);
    if (settled != AckOutcome::kFirst) {
      // The tracker must stop whatever it still does: an abort goes out all the same, unawaited
      // (its acknowledgement cannot be told from an earlier abort's), once.
      const bool abort_written = method == ltc::AbortProcedure && settled != AckOutcome::kGone &&
                                 !unawaited_.LastWriteUnanswered(method) &&
                                 Write(request, false, false).write != 0;
      if (abort_written) {
        BEAMHOST_LOG_ERROR(log, "{} not awaited: what it owes is not settled", MethodName(method));
      }
      switch (settled) {
        case AckOutcome::kCut: return cut_short("acknowledgement");
        case AckOutcome::kGone: return ErrorType::CommunicationFailed;
        default:
          if (!abort_written) {
            BEAMHOST_LOG_ERROR(log, "{} not sent: the query settling what it owes went unanswered",
                               MethodName(method));
          }
          return timed_out("acknowledgement", ack_start);
      }
    }
  }
  exchange.ticket = Write(request, true, wait_for_notification);
  if (exchange.ticket.write == 0) {
    BEAMHOST_LOG_ERROR(log, "Error in SerializeAndSend, Communication error: {}",
                       CommunicationError::FailedToSendPacket);
    return ErrorType::CommunicationFailed;
  }
  exchange.ack_owed = true;
  exchange.notification_owed = wait_for_notification;
  // A frame that is no reply took a reply's place, or the connection is gone: nothing more comes.
  const auto nothing_more = [&] {
    exchange.ack_owed = false;
    exchange.notification_owed = false;
    exchange.gone = true;
    return ErrorType::CommunicationFailed;
  };
  wait.first = exchange.ticket;
  wait.second = {};
  wait.asked = Clock::now();
  switch (AwaitAcknowledgement(wait, reply, timeouts)) {
    case AckOutcome::kFirst:
    case AckOutcome::kSecond: break;
    case AckOutcome::kCut: return cut_short("acknowledgement");
    case AckOutcome::kGone: return nothing_more();
    case AckOutcome::kTimedOut: return timed_out("acknowledgement", ack_start);
  }
  BEAMHOST_LOG_DEBUG(log, "Received ack for command {}", MethodName(method));
  exchange.ack_owed = false;
  ErrorType result = ToErrorType(reply.error_code());
  // A refused procedure does not start, so no notification follows.
  if (result != ErrorType::Success) exchange.notification_owed = false;
  if (result != ErrorType::Success) return result;
  out_floats.assign(reply.parameter_float().begin(), reply.parameter_float().end());
  out_ints.assign(reply.parameter_int().begin(), reply.parameter_int().end());
  out_text = reply.parameter_string();
  if (!wait_for_notification) return ErrorType::Success;

  // Notification phase: as long as the procedure may run.
  const auto notification_start = Clock::now();
  const std::chrono::nanoseconds notification_wait = NotificationWait(request);
  const auto notification_deadline = notification_start + notification_wait;
  const auto notification_slices = std::max<std::int64_t>(
      limits_.notification_timeouts,
      limits_.receive_wait.count() > 0
          ? (notification_wait + limits_.receive_wait - std::chrono::nanoseconds(1)) /
                limits_.receive_wait
          : 0);
  timeouts = 0;
  for (;;) {
    reply.Clear();
    UnawaitedReplies::Match match;
    const CommunicationError received = TakeReply(reply, match);
    if (received == CommunicationError::Success) {
      if (reply.response_type() == ltc::notif && match.ticket == exchange.ticket) break;
      if (!match.stale) {
        BEAMHOST_LOG_DEBUG(log,
                           "Received {} of {} while waiting for the notification of {}: not its "
                           "own",
                           ResponseTypeName(reply.response_type()), MethodName(reply.method()),
                           MethodName(method));
      }
    } else if (received == CommunicationError::TimedoutReceivingMessage) {
      ++timeouts;
      JudgeSilence(notification_start);
    } else {
      return nothing_more();
    }
    const ErrorType cut = cut_short("notification");
    if (cut != ErrorType::Success) return cut;
    if (timeouts >= notification_slices || Clock::now() >= notification_deadline) {
      return timed_out("notification", notification_start);
    }
  }
  BEAMHOST_LOG_DEBUG(log, "Received notif for command {}", MethodName(method));
  exchange.notification_owed = false;
  if (abort_requests_.load() != aborts_at_start) return ErrorType::TaskAborted;
  result = ToErrorType(reply.error_code());
  if (result != ErrorType::Success) return result;
  out_floats.assign(reply.parameter_float().begin(), reply.parameter_float().end());
  out_ints.assign(reply.parameter_int().begin(), reply.parameter_int().end());
  out_text = reply.parameter_string();
  return ErrorType::Success;
}

void HardwareCommunication::StopLeftRunning(ltc::MethodId procedure) {
  ltc::BasicCommands abort;
  abort.set_method(ltc::AbortProcedure);
  // Nobody waits for its acknowledgement: it is discarded when it comes.
  const bool written = Write(abort, false, false).write != 0;
  BEAMHOST_LOG_INFO(Log(), "{} ended without its notification: AbortProcedure {}",
                    MethodName(procedure), written ? "written" : "not written");
}

bool HardwareCommunication::ProbeSilentPeer() {
  std::lock_guard<std::mutex> lock(probe_mutex_);
  common::SilenceWatch& silence = Silence();
  if (!connected_.load() || IsPeerLost() || !silence.IsSilentPastLimit()) return IsPeerLost();
  const std::int64_t heard = silence.LastHeard();
  const auto deadline = Clock::now() + kPeerProbeWait;
  // The link is taken only when free: a probe must never hold up the exchanges of a task. A query
  // of its method written within the last acknowledgement deadline and still to be answered is
  // asked already; another would add nothing.
  std::int32_t free = ltc::M_PH;
  // Nor is one asked when the account has no entry of its own left for it: its answers would
  // then prove less (see UnawaitedReplies::HasRoom).
  if (!unawaited_.Pending(ltc::GetEnvironment, Clock::now() - AckDeadline()) &&
      unawaited_.HasRoom(ltc::GetEnvironment) &&
      current_command_.compare_exchange_strong(free, ltc::GetEnvironment)) {
    struct Release {
      HardwareCommunication* link;
      ~Release() { link->ReleaseLink(); }
    } release{this};
    ltc::BasicCommands request;
    request.set_method(ltc::GetEnvironment);
    const UnawaitedReplies::Ticket ticket = Write(request, true, false);
    if (ticket.write != 0) {
      // The reply is taken here, or left to be discarded when it comes late, so it cannot be left
      // for the next exchange to trip over.
      bool ack_owed = true;
      ltc::Response reply;
      while (Clock::now() < deadline) {
        reply.Clear();
        UnawaitedReplies::Match match;
        const CommunicationError received = TakeReply(reply, match);
        // An answer matched to an earlier query still owed may be this one's: either way the
        // tracker answers.
        if (received == CommunicationError::Success && reply.response_type() == ltc::ack &&
            reply.method() == ltc::GetEnvironment && match.ticket.write != 0) {
          ack_owed = match.ticket != ticket;
          break;
        }
        if (received != CommunicationError::Success &&
            received != CommunicationError::TimedoutReceivingMessage) {
          ack_owed = false;
          break;
        }
      }
      unawaited_.Ended(ticket, ack_owed, false);
    }
  } else {
    silence.WaitForArrival(heard, deadline, kPeerProbePoll, [this] {
      return !connected_.load() || IsCommandConnectionLost() || stream_lost_.load();
    });
  }
  if (connected_.load()) DeclareLost(heard);
  return IsPeerLost();
}

ErrorType HardwareCommunication::FailWhileLost(const ltc::BasicCommands& request) {
  const ltc::MethodId method = request.method();
  // An abort is written whatever the verdict, a tracker that comes back must stop the move it may
  // still be making; once is enough, not again while the last request written is an abort still
  // unanswered. The settings a task puts back on its way out (the Drel set it switched off,
  // the measurement indication) are written too, so a tracker that comes back reads them and is
  // left as it was, but once: a request the same as one it has not answered yet adds nothing.
  // Nothing else is, so requests cannot pile up for a tracker that may never read them.
  bool write = false;
  if (method == ltc::AbortProcedure) {
    write = !unawaited_.LastWriteUnanswered(method);
  } else if (method == ltc::SetDrelCalibrationParameters || method == ltc::SetLEDMode) {
    write = !unawaited_.IsUnanswered(method, request.SerializeAsString());
  }
  // Its answer, should the tracker come back, belongs to no exchange.
  if (write) write = Write(request, false, false).write != 0;
  BEAMHOST_LOG_ERROR(Log(), "{} {}: {}", MethodName(method), write ? "not awaited" : "not sent",
                     Silence().IsLost() ? "the tracker is lost" : "the link is closing");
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
  const std::uint32_t aborts_at_start = abort_requests_.load();
  if (!ClaimLink(method)) return ErrorType::CommunicationFailed;
  struct Release {
    HardwareCommunication* link;
    ~Release() { link->ReleaseLink(); }
  } release{this};

  if (Silence().IsLost() || closing_.load()) return FailWhileLost(request);
  SetAsideQueuedReplies();
  const auto start = Clock::now();
  // One reply wait, as the caller asks again when the answer is late (both requests are
  // idempotent); the settling query and the request share it.
  AckWait wait{{}, {}, start, start + AckDeadline(), 1, aborts_at_start};
  int timeouts = 0;
  const auto failed = [&](AckOutcome outcome) {
    // A wait that ran out is the caller's to log, once for all its tries.
    if (outcome == AckOutcome::kGone || (outcome == AckOutcome::kTimedOut && timeouts == 0)) {
      BEAMHOST_LOG_ERROR(log, "Error in ReceiveAndDeserialize, Communication error: {}",
                         outcome == AckOutcome::kGone
                             ? CommunicationError::FailedToDeserialize
                             : CommunicationError::TimedoutReceivingMessage);
    }
    return ErrorType::CommunicationFailed;
  };
  UnawaitedReplies::Ticket own;
  const std::string bytes = request.SerializeAsString();
  if (unawaited_.OwesAcknowledgement(method)) {
    // As in RunExchange: a query's answer settles what the method owes; a request the same as one
    // owed waits for it, another goes out right behind a query that proves. The same request
    // still unanswered (with no Drel write after a read) may yet be answered late, which answers
    // this exchange too; answered or not, what is owed ends with the query's answer, and the
    // request is written anew.
    const UnawaitedReplies::Method invalidating =
        method == ltc::GetDrelCalibrationParameters ? ltc::SetDrelCalibrationParameters : -1;
    const UnawaitedReplies::Ticket same = unawaited_.SameUnanswered(method, bytes, invalidating);
    if (same.write != 0) unawaited_.Await(same);
    wait.second = same;
    const AckOutcome outcome = SettleOwed(method, bytes, wait, reply, timeouts);
    if (outcome == AckOutcome::kSecond) {
      own = same;
    } else {
      if (same.write != 0) unawaited_.Ended(same, true, false);
      if (outcome != AckOutcome::kFirst) return failed(outcome);
    }
  }
  if (own.write == 0) {
    own = Write(request, true, false);
    if (own.write == 0) {
      BEAMHOST_LOG_ERROR(log, "Error in SerializeAndSend, Communication error: {}",
                         CommunicationError::FailedToSendPacket);
      return ErrorType::CommunicationFailed;
    }
    wait.first = own;
    wait.second = {};
    const AckOutcome outcome = AwaitAcknowledgement(wait, reply, timeouts);
    if (outcome != AckOutcome::kFirst) {
      unawaited_.Ended(own, outcome != AckOutcome::kGone, false);
      return failed(outcome);
    }
  }
  unawaited_.Ended(own, false, false);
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

void HardwareCommunication::BeginClosing() {
  closing_.store(true);
  abort_requests_.fetch_add(1);
  WakeReceivers();
}

ErrorType HardwareCommunication::WriteAbortProcedure(Clock::time_point deadline) {
  const common::LoggerHandle log = Log();
  abort_requests_.fetch_add(1);
  // The exchange holding the link ends now and gives it up.
  WakeReceivers();
  if (!ClaimLink(ltc::AbortProcedure, deadline)) return ErrorType::CommunicationFailed;
  struct Release {
    HardwareCommunication* link;
    ~Release() { link->ReleaseLink(); }
  } release{this};
  ltc::BasicCommands request;
  request.set_method(ltc::AbortProcedure);
  // Its answer, should it come, belongs to no exchange.
  if (Write(request, false, false).write == 0) {
    BEAMHOST_LOG_ERROR(log, "Error in SerializeAndSend, Communication error: {}",
                       CommunicationError::FailedToSendPacket);
    return ErrorType::CommunicationFailed;
  }
  BEAMHOST_LOG_INFO(log, "AbortProcedure written, its acknowledgement not awaited");
  return ErrorType::Success;
}

}  // namespace tovik::lt
