// Link to trackers of the older firmware: framed byte packets over UDP, discovery, reader and
// commands.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DeviceTypes.h"
#include "ErrorType.h"
#include "core/Publisher.h"
#include "core/LogMacros.h"
#include "core/Logger.h"
#include "core/RawData.h"
#include "core/SilenceWatch.h"
#include "core/WeatherStationData.h"
#include "link/LegacyPacket.h"
#include "link/LegacyReplySlot.h"
#include "link/RawDataDump.h"

namespace tovik::common {
class SimpleUDPSocket;
class SimpleBroadcastSocket;
}  // namespace tovik::common

namespace tovik::lt {

// The legacy tracker link. Publishes every good real-time sample as RawData, synchronously on its
// reader thread; commands run on the caller's thread. A query left unanswered is asked again every
// kQueryRetryInterval, so one lost request or reply costs a retry, not the query: it fails only when
// the tracker counts as lost (nothing from it for kPeerSilenceLimit, then a query unanswered for
// kReplyTimeout, a try being asked as soon as the silence limit passes; while it counts as lost
// a query is still asked, once, for its answer may be the first thing to come back) or after
// kQueryLimit, at the abort check or when the link closes. An answer is
// taken only by the query that asked it in this connection (see LegacyReplySlot): a late answer to
// an earlier try of the query still asking counts; one to a query that has ended, a duplicate, an
// answer nobody asked for and anything left from an earlier connection do not.
//
// Thread: Connect, Disconnect and EnableRawDataDump from one controlling thread at a time; the
// commands from any thread (at most one query per reply slot at a time: TckGetSerialNumber and
// TckGetAccSerialNumber share one, and on model 40 DetectAccessory uses TckGetModelNumber's).
// Observers' Update runs on the reader thread with the publisher's lock held: it must be short,
// must not subscribe or unsubscribe on this link, and must not wait for an answer of this link.
class CommunicationLegacy : public common::Publisher<RawData> {
 public:
  static constexpr int kPort = 40975;
  static constexpr int kReceiveTimeoutMs = 2000;
  static constexpr std::chrono::milliseconds kReplyTimeout{2000};
  // Each try of a query waits this long for its answer before the query is sent again; an answer
  // to an earlier try that comes later is still taken.
  static constexpr std::chrono::milliseconds kQueryRetryInterval{1000};
  // The longest a query goes on asking, for a tracker that sends other things (its stream) but
  // leaves the query unanswered; a silent one fails the query earlier by the silence rule.
  static constexpr std::chrono::milliseconds kQueryLimit =
      common::kPeerSilenceLimit + kReplyTimeout + kQueryRetryInterval;
  // How long after a query's last try the answers still owed to its unanswered tries are awaited
  // (and dropped when they come): a later one counts as lost. A request or reply that was lost
  // outright costs the next query of the same slot within this bound one retry.
  static constexpr std::chrono::milliseconds kLateAnswerLimit = kReplyTimeout;
  // How often the waits of a query and of discovery look at the abort check.
  static constexpr std::chrono::milliseconds kAbortPoll{20};
  static constexpr double kDiscoveryDeadlineS = 2.0;
  static constexpr std::size_t kReadBufferSize = 1024;
  // Receive buffer asked of the platform: bursts of several thousand packets wait there while
  // the reader is held up (the platform may grant less; the size in force is logged at connect).
  static constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

  // Keeps the logger (may be null: nothing is logged); creates the sockets; opens nothing.
  explicit CommunicationLegacy(std::shared_ptr<Logger> logger);
  // Runs Disconnect, closes the dump file.
  ~CommunicationLegacy() override;

  CommunicationLegacy(const CommunicationLegacy&) = delete;
  CommunicationLegacy& operator=(const CommunicationLegacy&) = delete;

  // Connects to the tracker at `address` (dotted IPv4), or discovers it by broadcast when null or
  // empty, and starts the reader. Success, FailedToDiscoverIpAddress, FailedToConnectToFirmware,
  // or TaskAborted when the abort check ended the discovery.
  // Precondition: not connected (a running reader makes it fail with FailedToConnectToFirmware).
  ErrorType Connect(const char* address);
  // Sends the disconnect command (only while the link is open), stops the reader at once and
  // closes the socket. Always Success.
  ErrorType Disconnect();
  // Broadcasts the discovery request on `port` and waits up to 2 s for a valid reply; on Success
  // the model number, device model and the sender's address are kept. The abort check ends the
  // wait within kAbortPoll (TaskAborted).
  ErrorType DiscoverIpAddress(int port);
  bool BroadcastWorkerProc();
  // The reader: one datagram at a time, each a packet boundary (see LegacyPacketAssembler).
  bool ReceiveProc();

  // Dispatches one body (class byte first) by its class. Reader thread only.
  void ProcessPacket(const std::vector<std::uint8_t>& packet);
  void ProcessReferenceMapReply(const std::vector<std::uint8_t>& packet);
  void ProcessSixDTrackerPacket(const std::vector<std::uint8_t>& packet);

  // Switches the raw-data dump on (a new file "RawData_<100 ns ticks since 1970>.dat" in the
  // current directory with its header line; while a file is open it is kept) or off (the samples
  // already published are written, then the file is closed). Every sample the host gets while the
  // dump is on is written, one already being handed out at the switch-on too; only a sample whose
  // hand-out spans both a switch-on and the next switch-off is in no file. The lines are written
  // on the dump's own thread; see RawDataDump for what happens when the disk falls behind.
  void EnableRawDataDump(bool on);
  // Name of the open dump file; empty when none is open.
  std::string GetRawDataFileName() const;

  // Address in use after a successful Connect.
  const std::string& GetIpAddress() const { return ip_address_; }
  DeviceModel GetDiscoveredDeviceModel() const {
    return static_cast<DeviceModel>(device_model_.load());
  }
  // Model number the tracker reported (discovery or GetDeviceModel); 0 before.
  std::uint16_t GetModelNumber() const { return model_number_.load(); }
  bool IsConnected() const { return reader_running_.load(); }
  // When anything (a stream packet, a reply) last came from the tracker, and the verdict of the
  // query asked after kPeerSilenceLimit of silence (the keep-alive thread of the sampler asks it).
  // Restarted at Connect. Thread: any.
  common::SilenceWatch& Silence() { return silence_; }
  const common::SilenceWatch& Silence() const { return silence_; }
  // Answers to queries the reader has dealt with since the link was made (handed to their reply
  // slot, taken or dropped, and the weather answers): once an answer the tracker sent is counted,
  // no later query can take it for its own. Thread: any.
  std::uint64_t AnswersReceived() const { return answers_received_.load(); }

  // Sends one command: four 0x80, class, 0, method, 0xFF, the arguments' fields, four 0x81.
  // Success, or CommunicationFailed when the link is not open (nothing is sent) or the datagram
  // cannot be written.
  template <typename... Args>
  ErrorType SerializePacketLegacyAndSend(int packet_class, int method, const Args&... args) {
    return SendPacket(LegacyPacket::CommandHeader(packet_class, method), Fields(args...));
  }
  // Header form: the four header bytes go on the wire unchanged.
  template <typename... Args>
  ErrorType SerializePacketLegacyAndSend(const std::array<std::uint8_t, 4>& header,
                                         const Args&... args) {
    return SendPacket(header, Fields(args...));
  }

  // --- the stop of an abort ---
  // The tracker has no abort: Position mode holds the axes where they stand. The link counts the
  // commands it writes that set what the axes do, each under one lock with its write: operation
  // modes, moves, power, index searches, the camera's search, scan modes and the disconnect (not
  // the queries, the keep-alive, the LEDs, the stream's and trigger's switches or parameters), so
  // that a stop written again never follows one of them; and a stop holds the moves
  // (TckServoMoveTo, KoraJogTo) off until ReleaseStop, so that a move is written before it or not
  // at all (TaskAborted, unsent). Thread: any.
  std::uint64_t CommandsWritten() const;
  // Writes the stop, Position mode (not counted), and holds the moves off. `commands`: the count
  // at its write. Success or CommunicationFailed (the moves are held off all the same).
  ErrorType WriteStop(std::uint64_t& commands);
  // Writes the stop again, only while no command has been written since the count `commands`:
  // false (nothing written) once one has. `result`: the write's.
  bool WriteStopAgain(std::uint64_t commands, ErrorType& result);
  // Lets the moves through again (a new task; Connect does too).
  void ReleaseStop();
  bool IsStopHeld() const;
  template <typename... Values>
  static void SerializeFields(std::vector<std::uint8_t>& out, const Values&... values) {
    lt::SerializeFields(out, values...);
  }
  std::uint16_t ComputePacketChecksum(const std::vector<std::uint8_t>& body) const {
    return lt::ComputePacketChecksum(crc_table_, body);
  }

  // Tells whether the caller's procedure (the connect task) has been asked to stop: a query or a
  // discovery then ends at once instead of waiting on. An empty check is never asked.
  // Thread: any; the check runs on the thread of the query or discovery.
  void SetAbortCheck(std::function<bool()> aborted);

  // --- command set: Success, or CommunicationFailed when the send fails or a query ends without
  // its answer (see the class comment). Out-parameters are written on Success only. ---
  // Accessory: 1 KORA (code 380), 2 Lumo2 (400), 3 WKORA (410), 0 none/other.
  ErrorType DetectAccessory(std::uint16_t& accessory);
  // Model number and the DeviceModel derived from it (1 for 40, 2 for 60 and 70, else 0);
  // both are also kept by the link.
  ErrorType GetDeviceModel(std::uint16_t& model_number, DeviceModel& device_model);
  // Keep-alive; the answer updates the weather values copied into later samples.
  ErrorType GetWeatherStationData();
  ErrorType TckGetModelNumber(std::uint32_t& value);
  ErrorType TckGetSerialNumber(std::uint32_t& value);
  ErrorType TckGetAccSerialNumber(std::uint32_t& value);
  // "major.minor"; left untouched on failure.
  ErrorType TckGetFWVersion(std::string& version);
  ErrorType SetOperationMode(TrackerOperationMode mode);
  // Angles already converted for the encoders by the caller. TaskAborted, unsent, while a stop
  // holds the moves off (see WriteStop).
  ErrorType TckServoMoveTo(const float& azimuth, const float& elevation);
  ErrorType KoraJogTo(const float& azimuth, const float& elevation);
  ErrorType SetTckInitTrackDistance(float distance);
  ErrorType TckResetLaserDistance();
  ErrorType SetSpiralSearchFrequency(float value);
  ErrorType SetSpiralSearchMultiplier(float value);
  ErrorType SetOpticalReferenceMode(std::uint32_t mode, std::uint32_t value);
  // Method 1 waits for the two reference-map values; other methods only send.
  ErrorType StartReferenceMap(std::uint32_t method, std::uint32_t& first, std::uint32_t& second);
  ErrorType StartRTDataTransmission();
  ErrorType StopRTDataTransmission();
  ErrorType StartTTLTrigger();
  ErrorType StopTTLTrigger();
  ErrorType SetScanReady();
  ErrorType SetStartScan();
  ErrorType SetStopScan();
  ErrorType SetKoraIndexSearch();
  ErrorType SetKoraLedStatus(const std::uint8_t& state);
  ErrorType SetTrackerGreenLEDStatus(std::uint8_t state);
  ErrorType SetCameraMode(std::uint32_t mode);
  ErrorType EnableCameraSearch(std::uint8_t on);
  ErrorType TckPowerEnable();
  ErrorType TckPowerDisable();

 private:
  template <typename... Args>
  static std::vector<std::uint8_t> Fields(const Args&... args) {
    std::vector<std::uint8_t> fields;
    lt::SerializeFields(fields, args...);
    return fields;
  }
  ErrorType SendPacket(const std::array<std::uint8_t, 4>& header,
                       const std::vector<std::uint8_t>& fields);
  // A command that sets what the axes do: counted, under command_mutex_ with its write.
  template <typename... Args>
  ErrorType SendCommand(int packet_class, int method, const Args&... args) {
    return SendCounted(LegacyPacket::CommandHeader(packet_class, method), Fields(args...), false);
  }
  // A move: as a command, but not while a stop holds the moves off (TaskAborted, unsent).
  template <typename... Args>
  ErrorType SendMove(int packet_class, int method, const Args&... args) {
    return SendCounted(LegacyPacket::CommandHeader(packet_class, method), Fields(args...), true);
  }
  ErrorType SendCounted(const std::array<std::uint8_t, 4>& header,
                        const std::vector<std::uint8_t>& fields, bool move);
  // Sends a command without fields and waits for its answer in `slot`, asking again as the class
  // comment says.
  template <typename T>
  ErrorType Query(int packet_class, int method, LegacyReplySlot<T>& slot, T& value);
  // The asking behind Query: `send` sends one try's request.
  template <typename T>
  ErrorType Ask(const std::function<ErrorType()>& send, LegacyReplySlot<T>& slot, T& value);
  // True once the abort check says so.
  bool AbortAsked() const;
  // True once the abort check says so or the link is closing.
  bool Stopped() const;
  common::LoggerHandle Log() const;
  common::LoggerHandle FenceLog() const override { return Log(); }
  void StopReader();
  // Empties every reply slot and ends the queries waiting on them: nothing of one connection is
  // taken or awaited in the next. StopReader runs it once the reader has stopped; as every
  // connection ends there and Connect refuses while the reader runs, a connection starts empty.
  void ResetSlots();
  void LogDroppedAnswer(std::uint8_t packet_class, std::uint8_t method) const;

  std::unique_ptr<common::SimpleUDPSocket> udp_socket_;
  std::unique_ptr<common::SimpleBroadcastSocket> broadcast_socket_;
  CrcTable crc_table_;
  std::atomic<bool> discovery_pending_{false};
  std::atomic<bool> reader_running_{false};
  std::atomic<std::uint16_t> device_model_{0};
  std::atomic<std::uint16_t> model_number_{0};
  std::thread reader_thread_;
  std::uint8_t last_class_ = 0;
  std::uint8_t last_method_ = 0;
  std::atomic<std::uint64_t> answers_received_{0};
  LegacyReplySlot<std::uint32_t> model_number_slot_;
  LegacyReplySlot<std::uint32_t> fw_version_major_slot_;
  LegacyReplySlot<std::uint32_t> fw_version_minor_slot_;
  LegacyReplySlot<std::uint32_t> serial_number_slot_;
  LegacyReplySlot<std::pair<std::uint32_t, std::uint32_t>> reference_map_slot_;
  RawDataDump raw_data_dump_;
  WeatherStationData weather_data_;  // reader thread only
  common::SilenceWatch silence_;
  std::string ip_address_;
  LegacyReplySlot<std::uint32_t> accessory_slot_;
  LegacyReplySlot<std::uint32_t> device_model_slot_;
  std::shared_ptr<Logger> logger_;
  mutable std::mutex abort_check_mutex_;
  std::function<bool()> abort_check_;
  // Held for each command's count and write, and the stop's look at the count with its write.
  mutable std::mutex command_mutex_;
  std::uint64_t commands_written_ = 0;
  bool stop_held_ = false;
};

}  // namespace tovik::lt
