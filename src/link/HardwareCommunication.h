// The protobuf firmware link: connection, command exchange, command set and real-time stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceTypes.h"
#include "ErrorType.h"
#include "LaserTrackerCommunication.pb.h"
#include "core/Publisher.h"
#include "RealTimeInfo.h"
#include "core/Communication.h"
#include "core/LogMacros.h"
#include "link/RunningAverage.h"
#include "link/TrackerOpModeMapping.h"
#include "link/UnawaitedReplies.h"

namespace tovik::common {
class SimpleBroadcastSocket;
class SimpleTCPClientSocket;
}  // namespace tovik::common

namespace tovik::lt {

class Logger;

// The firmware's error code as the ErrorType of the same name: 0 to 20 keep their number, 22 to 46
// become one less. 21 and numbers outside 0 to 46 have no such name and give InternalError.
ErrorType ToErrorType(std::int32_t wire_error_code) noexcept;

// The firmware's OpMode as the host's TrackerOpMode (3 and 4 swap; other numbers give Internal).
inline TrackerOpMode ToDeviceOpMode(std::int32_t wire_op_mode) noexcept {
  return TrackerOpModeFromWire(wire_op_mode);
}

// Link to tracker firmware that speaks LaserTrackerCommunication over TCP: every operation is one
// BasicCommands request on the command connection (port 4001) answered by a Response
// acknowledgement and, for procedures, a later notification; the real-time connection (port 4002)
// streams RealTimeData, published to observers as RealTimeInfo on the receive thread.
//
// The command connection carries one exchange at a time: an exchange claims it by an atomic
// compare-and-exchange of its method and gives it back on every way out. Waiting for the claim,
// for an acknowledgement and for a notification all have deadlines, and all end at once when the
// link is not connected or the peer closed the connection. The waits for a reply also end at
// once when an AbortProcedure is asked for, and when the peer is judged lost for its silence: an
// exchange waiting on a reply applies that rule itself, with or without a task probing the peer
// (nothing at all heard for common::kPeerSilenceLimit makes its request the query; kPeerProbeWait
// more without anything judges the peer lost), so a command to a frozen tracker ends
// CommunicationFailed within their sum of the freeze. While that verdict stands (until anything
// arrives from the peer) an exchange fails at once, without sending its request, except two kinds
// that are still written, unawaited, for a tracker that comes back: AbortProcedure (not again
// while the last request written is an abort still unanswered), for the tracker must stop
// whatever it still does; and a Drel write or an LED command, which a task sends to put the
// tracker back as it was, once (not again while the same request is still unanswered). Each
// exchange that ends without its reply logs one line.
//
// A reply is taken only by the exchange that asked for it, and a reply that never comes costs only
// the exchange that waited for it, once the tracker answers a request of another method written
// after it. Not so while it answers none: with the four settling queries (below) never answered
// and, for a procedure, an abort left unanswered too, each later call of the method whose request
// differs from the one owed can end TimedoutNotificationNotReceived though the tracker answered
// and carried it out (see "The limit of that rule" below). The tracker answers in
// the order it reads, so the link keeps the requests whose replies are still to come in that order
// (UnawaitedReplies): a reply is matched to the oldest request of its method still owed one (a
// notification only to a procedure already acknowledged), and discarded when that request's
// exchange no longer waits. What the order proves ends a debt for good: an acknowledgement ends the
// acknowledgements owed for the requests written before the one it is matched to (they came or
// never come); an abort shown read and not refused (its acknowledgement without an error, or, when
// its own never came, that of any request written after it) ends the notifications of the
// procedures written before it (a refused abort stopped nothing); an acknowledgement without an
// error ends those of the procedures of its method written before its request (a tracker still
// running a procedure refuses another, so one accepted shows them over, whatever the tracker
// answered to an abort); a refusal owes no notification. A procedure that ends without its
// notification (its wait passed, which covers what its own parameters let it run, see
// kSpiralSearchReportMargin; the verdict) may still run: the link writes AbortProcedure within the
// same claim, unawaited, unless an abort asked for meanwhile does it.
//
// A method that still owes acknowledgements gets no request before the tracker is shown to have
// read past them: the answer of a read-only query (GetEnvironment, GetFWVersion, GetSerialNumber
// or GetModelNumber), matched to the oldest request of its method still owed, ends every debt
// written before that request. The query asked is one that owes nothing, else one whose oldest
// debt came after the method's (either settles them at once), else the one whose oldest debt is
// oldest: its answer ends that debt and all before it, and the next query's the rest. So a
// tracker that answers is never left unasked, and k lost replies cost at most k calls. A query
// owing kUnawaitedReplyLimit answers is asked by the settling only when all four do, and never by
// ProbeSilentPeer: the account then keeps its two oldest as one entry owing both answers
// (forgotten, the oldest's answer, coming late, would be taken for a later one's and end debts
// still to be answered), whose answers prove only the writes they surely follow. A request
// of another method written within the last acknowledgement deadline whose answer is still to come
// is awaited instead of a new query (a tracker that does not read is not sent one per call). The
// same request as one owed is written only once the method owes nothing (a Drel request still
// unanswered may be answered late, which answers the retry too); a different one, and an abort, go
// out right behind a query whose answer settles everything the method owes (not behind one that
// only ends older debts), and that answer, coming first, still tells theirs from an earlier one.
// The queries and the request share the exchange's acknowledgement deadline (ExchangeLimits:
// receive_wait x ack_timeouts; one receive_wait for the Drel exchanges); when a query is not
// answered within it the request is not written, except an abort, which the tracker must read
// whatever it owes: it goes out then, unawaited (its acknowledgement cannot be told from an earlier
// abort's). A new connection starts with nothing owed.
//
// The limit of that rule: an acknowledgement that never comes stays owed until an answer to a
// request of another method written after it comes. When none comes (the settling queries never
// answered, and for a procedure an abort left unanswered too: the one written for it, its
// acknowledgement lost, or an AbortProcedure whose acknowledgement was lost before, nothing
// answered since, whose debt then takes the answers of the aborts written for the procedure), a
// later request of the method that differs from the one owed goes out right behind a query that
// would prove (or behind that abort, a request still to be answered), whose answer never comes;
// its acknowledgement, matched to the request owed, is discarded as that one's late answer, so its
// exchange ends TimedoutNotificationNotReceived at the acknowledgement deadline although the
// tracker answered at once and carried the request out (a procedure is then aborted as left
// running), and its own request is owed in turn. An answer to a request of another method, or a new
// connection, ends it; nothing else does, however many calls it costs (40 pointings in a row, each
// ended so after 8 s with the tracker at its target). A host meets it through a method it never
// calls too: one lost SetLEDMode acknowledgement makes each later switch of the measurement
// indication end so, and every single-point measurement, which switches it on and off, take 16 s
// (8 s each way with the firmware's limits) until another method is answered.
//
// Result codes common to every command: Success; CommunicationFailed (not connected, connection
// lost, the peer judged lost, request not sent, reply unparseable, or the claim's deadline
// passed); TimedoutNotificationNotReceived (no acknowledgement or notification in time);
// TaskAborted (an AbortProcedure asked for while the exchange waited for its reply); otherwise the
// firmware's own error, mapped by ToErrorType.
//
// Thread: the commands may be called from any thread, concurrently (they run one after the other);
// Disconnect also while a Connect runs on another thread (two Connects do not overlap); none of
// Connect, Disconnect and the destructor from an observer's Update. Observers are called on the
// receive thread with the publisher's gate held: they must return quickly; they may subscribe and
// unsubscribe, themselves included (see common::Publisher: such a change does not wait for the
// delivery it runs in).
class HardwareCommunication : public common::Communication, public common::Publisher<RealTimeInfo> {
 public:
  static constexpr std::uint16_t kCommandPort = 4001;
  static constexpr std::uint16_t kRealTimePort = 4002;
  static constexpr int kCommandReceiveTimeoutMs = 200;
  static constexpr int kRealTimeReceiveTimeoutMs = 5000;
  // How long a query to a peer silent for common::kPeerSilenceLimit waits for anything to arrive
  // before the peer counts as lost (see ProbeSilentPeer).
  static constexpr std::chrono::milliseconds kPeerProbeWait{2000};
  // How often that wait looks for an arrival while an exchange holds the link.
  static constexpr std::chrono::milliseconds kPeerProbePoll{10};
  // Entries of requests of one method (and notifications of one method) the link keeps owed at
  // most: a tracker that never answers cannot grow the account beyond it (see
  // UnawaitedReplies::kLimit). A settling query owing this many is asked only when all four do,
  // the probe's not at all (see the class comment).
  static constexpr int kUnawaitedReplyLimit = UnawaitedReplies::kLimit;
  // A SpiralSearch searches for as long as its time limit (its third float, in milliseconds)
  // allows and reports at the end: its notification is awaited for that limit and this margin
  // more, and never less than the usual notification deadline (ExchangeLimits). Only past that
  // wait does the link end it TimedoutNotificationNotReceived and abort it.
  static constexpr std::chrono::milliseconds kSpiralSearchReportMargin{5000};
  // The longest time limit of a SpiralSearch that the link waits for (the longest the device
  // admits); a longer one is waited for this long.
  static constexpr std::chrono::milliseconds kLongestSpiralSearch{120000};

  // How long exchanges wait. The defaults are the firmware's: replies are awaited in waits of
  // 80 ms, 100 of them for the acknowledgement (about 8 s) and 1000 for a notification (about
  // 80 s); these products are also the phases' overall deadlines, which replies of the wrong
  // method or type do not extend. A procedure whose own parameters let it run longer is awaited
  // longer (see kSpiralSearchReportMargin).
  struct ExchangeLimits {
    std::chrono::milliseconds receive_wait{80};
    int ack_timeouts = 100;
    int notification_timeouts = 1000;
  };

  // Takes the sockets and the Logger (all shared); opens nothing and starts no thread.
  HardwareCommunication(std::shared_ptr<common::SimpleBroadcastSocket> broadcast_socket,
                        std::shared_ptr<common::SimpleTCPClientSocket> command_socket,
                        std::shared_ptr<common::SimpleTCPClientSocket> realtime_socket,
                        std::shared_ptr<Logger> logger);
  // Disconnects when connected.
  ~HardwareCommunication() override;

  // Connects the command connection, then the real-time connection, to address (a host name or a
  // dotted address) and starts the receive thread. A link that is connected is disconnected first.
  // Results: Success, FailedToConnectToFirmware (nothing is left open).
  ErrorType Connect(const char* address);
  ErrorType Connect(const char* address, std::uint16_t command_port, std::uint16_t realtime_port);
  // Closes both connections (which wakes the receive thread at once) and joins the receive
  // thread; nothing when not connected. Exchanges still waiting end with CommunicationFailed. A
  // Connect under way on another thread gives up (FailedToConnectToFirmware) and leaves the link
  // closed.
  void Disconnect();
  bool IsConnected() const { return connected_.load(); }
  // False once the real-time connection was lost (peer closed it or broke the framing) while
  // connected: the receive thread has then logged the loss and ended; reconnect to resume.
  bool IsRealTimeStreamUp() const { return connected_.load() && !stream_lost_.load(); }
  // True once the peer closed or broke either connection while connected (the link stays
  // connected until Disconnect, but no exchange or sample will come through it any more), and
  // while the peer counts as lost for its silence (ProbeSilentPeer; anything arriving ends that).
  bool IsPeerLost() const {
    return connected_.load() &&
           (IsCommandConnectionLost() || stream_lost_.load() || Silence().IsLost());
  }
  // The rule for a peer that falls silent without closing anything (a hang, a pulled cable): when
  // nothing at all (no stream frame, no reply) has come for common::kPeerSilenceLimit and no
  // verdict is in, asks it GetEnvironment and waits up to kPeerProbeWait for anything to arrive;
  // nothing marks it lost. While another exchange holds the link, its own request is the query
  // asked and the same wait is kept without sending; so too while a GetEnvironment written within
  // an acknowledgement's wait is still to be answered, or GetEnvironment owes kUnawaitedReplyLimit
  // answers. Returns IsPeerLost(). A shorter silence, or
  // one whose query is answered, costs nothing; one probe at a time (a second caller waits for it
  // and takes its verdict). Thread: any.
  bool ProbeSilentPeer();
  // One whole exchange: sends method with the parameter lists and waits for the acknowledgement
  // and, when wait_for_notification, the notification. On Success the outputs are replaced by the
  // last reply's lists; on any failure they are left as they were. An AbortProcedure ends neither
  // its own wait nor one begun after it.
  ErrorType ProcessCommand(LaserTrackerCommunication::MethodId method,
                           const std::vector<float>& floats, const std::vector<std::int32_t>& ints,
                           const std::vector<std::string>& strings, bool wait_for_notification,
                           std::vector<float>& out_floats, std::vector<std::int32_t>& out_ints,
                           std::string& out_text);

  // Frames and writes one request. The replies still queued are set aside first (none can answer
  // it; those owed to exchanges no longer waiting are settled), and the request is counted as
  // awaited from then on; ticket, when given, receives its place in the account (for the
  // exchange's end). Results: Success, FailedToSerialize, FailedToSendPacket.
  common::CommunicationError SerializeAndSend(
      const LaserTrackerCommunication::BasicCommands& request,
      UnawaitedReplies::Ticket* ticket = nullptr);
  // Takes the next reply frame (one wait) and parses it. Results: Success,
  // TimedoutReceivingMessage, FailedToDeserialize (also when the connection is lost).
  common::CommunicationError ReceiveAndDeserialize(LaserTrackerCommunication::Response& reply);
  // Checks a reply against the method sent. Results: Success, WrongCommandMethod,
  // WrongResponseType (not an ack, respectively not a notif).
  common::CommunicationError ProcessAck(const LaserTrackerCommunication::Response& reply,
                                        LaserTrackerCommunication::MethodId sent);
  common::CommunicationError ProcessNotification(const LaserTrackerCommunication::Response& reply,
                                                 LaserTrackerCommunication::MethodId sent);
  // Fills request with the method and the three lists in order.
  static void BuildBasicCommands(LaserTrackerCommunication::MethodId method,
                                 const std::vector<float>& floats,
                                 const std::vector<std::int32_t>& ints,
                                 const std::vector<std::string>& strings,
                                 LaserTrackerCommunication::BasicCommands& request);

  // The command set. Each sends one request of the method named in its comment.
  ErrorType AbortProcedure();  // AbortProcedure; also ends a procedure waiting for its notification
  // The closing link's abort: asks for the stop as AbortProcedure does (the exchanges waiting for
  // a reply end, a move not sent yet stays unsent) and writes the request, but waits for no reply
  // (its acknowledgement, should it come, belongs to no exchange), whether or not the peer is
  // judged lost. The link is claimed until `deadline` at most. Success (written), or
  // CommunicationFailed (not connected, not claimed in time, not written).
  ErrorType WriteAbortProcedure(std::chrono::steady_clock::time_point deadline);
  // The closing device's first step, before it waits for anything: the exchanges waiting for a
  // reply end as for an abort, and until the next Connect every request is treated as to a lost
  // peer (the abort and the settings a task puts back are written, not awaited; nothing else is
  // sent), so the way out of a task or a measurement cannot hold the link, and the closing abort
  // and those settings all reach a peer that comes back. Thread: any.
  void BeginClosing();
  bool IsClosing() const { return closing_.load(); }
  ErrorType DisableOpticalReference();    // DisableOpticalReference
  ErrorType DisableVL();                  // NoVirtualLevelFrame
  ErrorType EnableCameraSearch(bool on);  // CameraSearch, int 1 or 0
  ErrorType EnableOpticalReference();     // EnableOpticalReference
  ErrorType EnableVL();                   // ApplyVirtualLevelFrame
  ErrorType ForceOpticalReference();      // ForceOpticalReference
  // GetConnectedAccessory: the first int (16 bits); none gives CommunicationFailed.
  ErrorType GetConnectedAccessory(std::uint16_t& accessory);
  // GetDrelCalibrationParameters: one 80 ms wait for the acknowledgement, no retry on time-out.
  // Asked again while the same request is still unanswered (and no Drel write went out since), it
  // is not written again: the exchange waits for that request's answer, which answers it too.
  ErrorType GetDrelCalibrationParameters(DrelParameters& parameters);
  // GetEnvironment: temperature, pressure, humidity (three floats, else CommunicationFailed). While
  // another exchange holds the link, answers at once from the last reading (20, 760, 50 before
  // any).
  ErrorType GetEnvironment(WeatherStationInfo& environment);
  ErrorType GetFirmwareVersion(std::string& version);  // GetFWVersion
  // GetModelNumber: model 80 gives Zarn, 90 VeyraCore2, 120 asks GetUnderlyingModelNumber for the
  // device model; other models leave device_model as it was.
  ErrorType GetModelNumber(std::uint16_t& model_number, DeviceModel& device_model);
  ErrorType GetSerialNumber(std::string& serial_number);  // GetSerialNumber
  // GetVirtualLevelMatrix: exactly nine floats, else CommunicationFailed (the list holds what
  // came).
  ErrorType GetVirtualLevelMatrix(std::vector<float>& matrix);
  ErrorType Home(int smr_size);  // Home, waits for the notification
  // KORAPointToSpherical: int 1 and the notification awaited when wait, else 0.
  ErrorType KORAPointToSpherical(float az, float el, bool wait);
  ErrorType PauseOpticalReference();  // PauseOpticalReference
  // PointToCartesian: int 0 and the notification awaited when wait, else 2.
  ErrorType PointToCartesian(float x, float y, float z, bool wait);
  // PointToSpherical: floats az, el, distance, target az, target el; int 0 when wait, else 2.
  ErrorType PointToSpherical(float az, float el, float distance, bool wait, float target_az,
                             float target_el);
  ErrorType RelaxMotors();  // RelaxMotors
  ErrorType SetAccessoryPrmFile(const std::string& file_name, const std::string& contents);
  // SetDrelCalibrationParameters: one 80 ms wait for the acknowledgement, no retry on time-out.
  // The same set asked again while its last write is still unanswered is not written again: the
  // exchange waits for that write's answer (the tracker applies the set once either way).
  ErrorType SetDrelCalibrationParameters(const DrelParameters& parameters);
  ErrorType SetGreenLEDBlinking(bool on);                             // SetLEDMode, int 1 or 0
  ErrorType SetVirtualLevelMatrix(const std::vector<float>& matrix);  // SetVirtualLevelMatrix
  ErrorType SpiralSearch(float first, float second, float third);     // SpiralSearch, notified
  ErrorType Track();                                                  // Track
  ErrorType VirtualLevel();                                           // VirtualLevel, notified
  ErrorType WriteCalibrationParameters();                             // WriteCalibrationParameters

  // Tells whether the task sending the procedures has been asked to stop. A procedure that moves
  // the tracker (Home, the pointing methods, SpiralSearch, VirtualLevel) asks it once it holds the
  // link, just before sending: an abort that came while it waited for the link must not be
  // overtaken by the move it was meant to stop. Such a procedure also stays unsent when an
  // AbortProcedure was asked for on this link after it began. An empty check is never asked.
  // Thread: any; the check runs on the thread of the exchange.
  void SetProcedureAbortCheck(std::function<bool()> aborted);

  // Replaces the exchange limits (tests shorten them). Thread: while no exchange runs.
  void SetExchangeLimits(const ExchangeLimits& limits);
  ExchangeLimits GetExchangeLimits() const { return limits_; }

  // Test seam: called in Connect once both connections are open, just before the link is
  // published (empty by default). Thread: any.
  void SetConnectPause(std::function<void()> pause);

  // Builds the record of one message and publishes it.
  // Thread: the receive thread; one caller at a time (it fills one record owned by the link).
  void ProcessRealTimeData(const LaserTrackerCommunication::RealTimeData& message);

 private:
  // The link's own logger, looked up for one operation.
  common::LoggerHandle Log() const;
  common::LoggerHandle FenceLog() const override { return Log(); }
  // The receive thread: one frame, one parse, one publication per sample.
  void DataProc();
  // Stops the receive thread and closes both connections; Disconnect and a failed Connect end
  // through it.
  void CloseLink();
  // The one reply check behind ProcessAck and ProcessNotification.
  common::CommunicationError CheckReply(const LaserTrackerCommunication::Response& reply,
                                        LaserTrackerCommunication::MethodId sent,
                                        LaserTrackerCommunication::ResponseType expected,
                                        const char* expected_name);
  // True for a procedure that moves the tracker and whose stop was asked for since the exchange
  // began (aborts_at_start: the abort count then).
  bool MoveAborted(LaserTrackerCommunication::MethodId method, std::uint32_t aborts_at_start);
  // Claims the command connection for method; false (logged) when not connected or when the
  // claim's deadline passes.
  bool ClaimLink(LaserTrackerCommunication::MethodId method);
  // The same claim, given up at deadline.
  bool ClaimLink(LaserTrackerCommunication::MethodId method,
                 std::chrono::steady_clock::time_point deadline);
  void ReleaseLink() { current_command_.store(LaserTrackerCommunication::M_PH); }
  // The two Drel exchanges: one acknowledgement, no notification, a single reply wait.
  ErrorType DrelExchange(LaserTrackerCommunication::BasicCommands& request,
                         LaserTrackerCommunication::Response& reply);
  // An operation that sends only its method and reads nothing back.
  ErrorType SimpleCommand(LaserTrackerCommunication::MethodId method, bool wait, const char* trace);
  // The end of an exchange that holds the link while the peer is judged lost: CommunicationFailed
  // at once, one line logged; the request written, unawaited, only when it is an abort and the
  // last request written is not an abort still unanswered, or when it puts back a setting (Drel
  // set, LED) and is not the same as the last one still unanswered.
  ErrorType FailWhileLost(const LaserTrackerCommunication::BasicCommands& request);
  using Clock = std::chrono::steady_clock;
  // What an exchange wrote and still waits for when it ends.
  struct Exchange {
    UnawaitedReplies::Ticket ticket;  // its request (write 0: not written)
    bool ack_owed = false;
    bool notification_owed = false;
    bool gone = false;  // the connection failed under it: nothing more comes
  };
  // The wait for an acknowledgement: it ends when the acknowledgement of first or of second is
  // taken (with read_past, also once the tracker is shown to have read past first), when it is
  // cut short (WaitCutShort), after `slices` reply waits with nothing (0: no such bound), at the
  // deadline, or when the connection fails. asked: when the request awaited was written (the
  // silence rule counts its query's wait from there at the earliest).
  struct AckWait {
    UnawaitedReplies::Ticket first;
    UnawaitedReplies::Ticket second;
    Clock::time_point asked;
    Clock::time_point deadline;
    int slices = 0;
    std::uint32_t aborts_at_start = 0;
    bool read_past = false;
  };
  enum class AckOutcome { kFirst, kSecond, kCut, kTimedOut, kGone };
  // The exchange of ProcessCommand once it holds the link and may write: the settling query when
  // its method owes acknowledgements, the request, its acknowledgement and notification.
  ErrorType RunExchange(const LaserTrackerCommunication::BasicCommands& request,
                        bool wait_for_notification, std::uint32_t aborts_at_start,
                        Exchange& exchange, std::vector<float>& out_floats,
                        std::vector<std::int32_t>& out_ints, std::string& out_text);
  // Writes a request (the queued replies set aside first) and enters it in the account; write 0
  // when it cannot be written.
  UnawaitedReplies::Ticket Write(const LaserTrackerCommunication::BasicCommands& request,
                                 bool awaited, bool notified);
  // One round of settling what method owes: the request whose answer is awaited (awaited, the
  // request of its method that answer is matched to) and whether that answer ends every debt of
  // method (proves). It is a request still to be answered that was written within the last
  // acknowledgement deadline (UnawaitedReplies::PendingBarrier), when its answer proves; else a
  // read-only query written now: one that owes nothing, else one whose oldest debt came after
  // the method's (both prove), else a pending request as above or the query whose oldest debt is
  // oldest (its answer ends that debt and all before it). Write 0 when the query cannot be
  // written.
  struct Settling {
    UnawaitedReplies::Ticket awaited;
    bool proves = false;
  };
  Settling SettlingQuery(LaserTrackerCommunication::MethodId method);
  // Settles what method owes before its request (these bytes) goes out, in rounds of
  // SettlingQuery sharing `wait`: kFirst when the request may be written (right behind a query
  // that proves, or with nothing owed any more), kSecond when wait.second's acknowledgement came,
  // else how the wait ended (kGone also when a query could not be written).
  AckOutcome SettleOwed(LaserTrackerCommunication::MethodId method, const std::string& request,
                        AckWait& wait, LaserTrackerCommunication::Response& reply, int& timeouts);
  // Takes replies (each settled) until the wait ends.
  AckOutcome AwaitAcknowledgement(const AckWait& wait, LaserTrackerCommunication::Response& reply,
                                  int& timeouts);
  // The silence rule for an exchange waiting on a reply to its request written at `asked`: nothing
  // heard for common::kPeerSilenceLimit makes the request the query; kPeerProbeWait more without
  // anything judges the peer lost.
  void JudgeSilence(Clock::time_point asked);
  // Marks the peer lost unless anything arrived after `heard` (one line logged).
  void DeclareLost(std::int64_t heard);
  // Writes AbortProcedure, unawaited, for a procedure that ended without its notification.
  void StopLeftRunning(LaserTrackerCommunication::MethodId procedure);
  // Takes the next reply (one wait) as ReceiveAndDeserialize does and settles it against the
  // replies owed (match: what it answers; stale when no exchange waits for it).
  common::CommunicationError TakeReply(LaserTrackerCommunication::Response& reply,
                                       UnawaitedReplies::Match& match);
  // Takes the replies still queued and settles each (none can answer a request written next).
  void SetAsideQueuedReplies();
  // Settles a reply taken from the connection (only acknowledgements and notifications count).
  UnawaitedReplies::Match SettleReply(const LaserTrackerCommunication::Response& reply);
  // Why an exchange that began at the abort count aborts_at_start stops waiting for its reply
  // now: CommunicationFailed while the peer is judged lost, TaskAborted once an abort was asked for
  // since; Success while neither.
  ErrorType WaitCutShort(std::uint32_t aborts_at_start) const;
  std::chrono::nanoseconds AckDeadline() const;
  std::chrono::nanoseconds NotificationDeadline() const;
  // How long the notification of request is awaited: the usual deadline, longer for a procedure
  // whose own parameters let it run longer (a SpiralSearch's time limit and its report margin).
  std::chrono::nanoseconds NotificationWait(
      const LaserTrackerCommunication::BasicCommands& request) const;
  // The longest NotificationWait any request gets.
  std::chrono::nanoseconds LongestNotificationWait() const;

  std::shared_ptr<Logger> logger_;
  // Serialises publishing and closing the link (never held while connecting or exchanging).
  std::mutex connection_mutex_;
  // Disconnect calls so far; a Connect that sees it change while it connects gives up.
  std::uint64_t close_requests_ = 0;
  std::function<void()> connect_pause_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> data_proc_running_{false};
  std::atomic<bool> stream_lost_{false};
  std::thread data_thread_;
  // Counts AbortProcedure requests. An exchange notes the count when it starts; a different count
  // during its notification wait means an abort was asked for after it began. A counter, unlike a
  // flag cleared by each new exchange, cannot be erased by exchanges that start meanwhile.
  std::atomic<std::uint32_t> abort_requests_{0};
  std::atomic<bool> closing_{false};  // BeginClosing until the next Connect
  std::atomic<std::int32_t> current_command_{LaserTrackerCommunication::M_PH};
  std::mutex procedure_abort_mutex_;
  std::function<bool()> procedure_aborted_;
  std::mutex probe_mutex_;    // one ProbeSilentPeer at a time
  std::mutex verdict_mutex_;  // one verdict (and its log line) for one silence
  std::mutex environment_mutex_;
  WeatherStationInfo environment_;
  // The receive thread's record, filled anew for each sample; fields the stream does not carry
  // keep the values set here.
  RealTimeInfo real_time_record_ = [] {
    RealTimeInfo info;
    info.temperature = 20.0f;  // the stream carries no temperature
    return info;
  }();
  RunningAveragePair level_averages_;  // level_x and level_y
  ExchangeLimits limits_;
  UnawaitedReplies unawaited_{LaserTrackerCommunication::AbortProcedure};
};

}  // namespace tovik::lt
