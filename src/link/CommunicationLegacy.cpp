// Legacy tracker link: connection, discovery, reader thread, packet dispatch and the raw-data dump.
#include "link/CommunicationLegacy.h"

#include <chrono>
#include <cstring>
#include <future>

#include "core/EnumNames.h"
#include "core/SimpleBroadcastSocket.h"
#include "core/SimpleUDPSocket.h"
#include "core/Stopwatch.h"
#include "link/LegacyRealTimePacket.h"

namespace tovik::lt {

namespace {

// The request is broadcast exactly as these bytes, and the Broadcast call takes its length with
// sizeof, so the array length is the datagram length.
constexpr std::uint8_t kDiscoveryRequest[] = {0x80, 0x80, 0x80, 0x80, 0x9A, 0xF0, 0x85, 0x50,
                                              0x5F, 0x02, 0x00, 0x00, 0x81, 0x81, 0x81, 0x81};
// A packet counts as a discovery reply only when it is exactly 20 bytes long and carries this
// method in the six-D tracker class. Its last four bytes hold a sum of the first sixteen.
constexpr std::uint8_t kDiscoveryReplyMethod = 0x86;
constexpr std::size_t kDiscoveryReplyLength = 20;
// Sent in the six-D tracker class by Disconnect while the socket is still open.
constexpr std::uint8_t kMethodDisconnect = 8;
// Connect rejects any target of this many characters or more.
constexpr std::size_t kAddressBufferLength = 40;

// Makes no bounds check of its own: each caller tests the packet length before it reads a word at
// an offset.
std::uint32_t WordAt(const std::vector<std::uint8_t>& packet, std::size_t offset) {
  std::uint32_t value = 0;
  FromWireOrder(packet.data() + offset, value);
  return value;
}

}  // namespace

// The CRC table is built once here and handed to every decode of a six-D tracker packet on the
// reader thread.
CommunicationLegacy::CommunicationLegacy(std::shared_ptr<Logger> logger)
    : common::Publisher<RawData>(-1),
      udp_socket_(std::make_unique<common::SimpleUDPSocket>()),
      broadcast_socket_(std::make_unique<common::SimpleBroadcastSocket>()),
      crc_table_(MakeCrcTable()),
      raw_data_dump_(logger),
      logger_(std::move(logger)) {}

// Disconnect joins the reader before the dump is switched off, so no sample is added to the dump
// from the reader after that point.
CommunicationLegacy::~CommunicationLegacy() {
  Disconnect();
  raw_data_dump_.Enable(false);
}

common::LoggerHandle CommunicationLegacy::Log() const {
  return common::FetchLogger(logger_ ? logger_->GetCommLegacyLoggerName() : nullptr);
}

// Frames the header and fields into one datagram and writes it whole. A write returning zero or
// less counts as a failure. The counted callers reach it under command_mutex_.
ErrorType CommunicationLegacy::SendPacket(const std::array<std::uint8_t, 4>& header,
                                          const std::vector<std::uint8_t>& fields) {
  const auto log = Log();
  BEAMHOST_LOG_TRACE(log, "Sending command with class: {:#x}, method: {:#x}", header[0], header[2]);
  // A link that is not open has nobody to send to: the command fails without a write, so a
  // clean-up after a failed connect does not fill the log with send errors.
  if (!udp_socket_->IsOpen()) return ErrorType::CommunicationFailed;
  const std::vector<std::uint8_t> datagram = LegacyPacket::Frame(header, fields);
  if (udp_socket_->Write(datagram.data(), static_cast<std::int32_t>(datagram.size())) <= 0) {
    BEAMHOST_LOG_ERROR(log, "Error in sending the command");
    return ErrorType::CommunicationFailed;
  }
  return ErrorType::Success;
}

// A command that passes the stop check is counted before it is sent, so a failed write still moves
// the count. While a stop holds the axes, only commands with move set are refused.
ErrorType CommunicationLegacy::SendCounted(const std::array<std::uint8_t, 4>& header,
                                           const std::vector<std::uint8_t>& fields, bool move) {
  std::lock_guard<std::mutex> lock(command_mutex_);
  if (move && stop_held_) {
    BEAMHOST_LOG_TRACE(Log(), "Move not sent: a stop holds the axes");
    return ErrorType::TaskAborted;
  }
  ++commands_written_;
  return SendPacket(header, fields);
}

std::uint64_t CommunicationLegacy::CommandsWritten() const {
  std::lock_guard<std::mutex> lock(command_mutex_);
  return commands_written_;
}

// Sets the hold and sends the operation-mode command for Position. It hands back the count at that
// moment so WriteStopAgain can tell whether anything else went out since. This stop is not counted
// itself.
ErrorType CommunicationLegacy::WriteStop(std::uint64_t& commands) {
  std::lock_guard<std::mutex> lock(command_mutex_);
  stop_held_ = true;
  commands = commands_written_;
  return SendPacket(LegacyPacket::CommandHeader(LegacyPacket::kClassOperationMode, 2),
                    Fields(static_cast<std::uint32_t>(TrackerOperationMode::Position)));
}

// Resends the stop only if no counted command was written after WriteStop. For example, WriteStop
// hands back 12. If a query then goes through SendCounted, the count becomes 13, so this returns
// false, sends nothing and leaves result untouched.
bool CommunicationLegacy::WriteStopAgain(std::uint64_t commands, ErrorType& result) {
  std::lock_guard<std::mutex> lock(command_mutex_);
  if (commands_written_ != commands) return false;
  result = SendPacket(LegacyPacket::CommandHeader(LegacyPacket::kClassOperationMode, 2),
                      Fields(static_cast<std::uint32_t>(TrackerOperationMode::Position)));
  return true;
}

// Clearing the hold lets moves through SendCounted again.
void CommunicationLegacy::ReleaseStop() {
  std::lock_guard<std::mutex> lock(command_mutex_);
  stop_held_ = false;
}

bool CommunicationLegacy::IsStopHeld() const {
  std::lock_guard<std::mutex> lock(command_mutex_);
  return stop_held_;
}

ErrorType CommunicationLegacy::Connect(const char* address) {
  const auto log = Log();
  // A stop of the last connection holds nothing of this one.
  ReleaseStop();
  // A running reader means a link is already up, so a second Connect is refused without touching
  // it.
  if (reader_running_.load()) return ErrorType::FailedToConnectToFirmware;
  // A null or empty address starts discovery, and the link then goes to the sender of the accepted
  // reply.
  std::string target = address == nullptr ? std::string() : std::string(address);
  if (target.empty()) {
    const ErrorType result = DiscoverIpAddress(kPort);
    if (result != ErrorType::Success) {
      BEAMHOST_LOG_ERROR(log, "Failed DiscoverIPAddress: {}", result);
      return result;
    }
    const char* sender = nullptr;
    broadcast_socket_->GetSenderAddress(sender);
    if (sender == nullptr) return ErrorType::FailedToConnectToFirmware;
    target = sender;
  }
  // An address that does not fit the firmware's 40-character buffer cannot be a dotted IPv4.
  if (target.size() >= kAddressBufferLength) {
    BEAMHOST_LOG_ERROR(log, "Failed to connect to FW with IP address: {}, port: {}", target, kPort);
    return ErrorType::FailedToConnectToFirmware;
  }
  // The socket is closed on a failed open so no partly opened state remains for the next attempt.
  if (udp_socket_->Open(target.c_str(), kPort, kReceiveTimeoutMs) != 0) {
    udp_socket_->Close();
    BEAMHOST_LOG_ERROR(log, "Failed to connect to FW with IP address: {}, port: {}", target, kPort);
    return ErrorType::FailedToConnectToFirmware;
  }
  // Asking for more than the platform allows is not an error: the size in force is what counts.
  udp_socket_->SetReceiveBufferSize(kReceiveBufferBytes);
  BEAMHOST_LOG_INFO(log, "Receive buffer of the link to {}: {} bytes", target,
                    udp_socket_->GetReceiveBufferSize());
  // The silence watch is restarted and the flag set before the thread starts, so the reader's
  // first loop check sees true. If thread creation throws, both flag and socket are put back to
  // closed.
  ip_address_ = target;
  silence_.Restart();
  reader_running_.store(true);
  try {
    reader_thread_ = std::thread(&CommunicationLegacy::ReceiveProc, this);
  } catch (...) {
    reader_running_.store(false);
    udp_socket_->Close();
    return ErrorType::FailedToConnectToFirmware;
  }
  return ErrorType::Success;
}

// The disconnect command's result is not checked, and the reader is stopped either way, so this
// always reports Success.
ErrorType CommunicationLegacy::Disconnect() {
  if (udp_socket_->IsOpen()) {
    SendCommand(LegacyPacket::kClassSixDTracker, kMethodDisconnect);
  }
  StopReader();
  return ErrorType::Success;
}

// The flag is cleared before the close, so the woken reader leaves its loop. The slots are reset
// only after the join, when no late answer can still fulfil a slot meant for the next connection.
void CommunicationLegacy::StopReader() {
  reader_running_.store(false);
  // Closing the socket wakes a blocked read at once, so the reader does not wait out its time-out.
  udp_socket_->Close();
  if (reader_thread_.joinable()) reader_thread_.join();
  ResetSlots();
}

void CommunicationLegacy::ResetSlots() {
  for (auto* slot : {&model_number_slot_, &fw_version_major_slot_, &fw_version_minor_slot_,
                     &serial_number_slot_, &accessory_slot_, &device_model_slot_}) {
    slot->Reset();
  }
  // The reference map slot is kept out of the list, whose entries must all share one pointer type.
  // Its Fulfil takes a pair of words.
  reference_map_slot_.Reset();
}

// The steps run in this order: open the broadcast socket, start the worker, broadcast the request,
// then poll the worker every kAbortPoll and check for an abort.
ErrorType CommunicationLegacy::DiscoverIpAddress(int port) {
  const auto log = Log();
  if (!broadcast_socket_->Open(port)) {
    broadcast_socket_->Close();
    BEAMHOST_LOG_ERROR(log, "Init broadcast failed");
    return ErrorType::FailedToDiscoverIpAddress;
  }
  discovery_pending_.store(true);
  std::future<bool> worker;
  try {
    worker = std::async(std::launch::async, &CommunicationLegacy::BroadcastWorkerProc, this);
  } catch (...) {
    discovery_pending_.store(false);
    broadcast_socket_->Close();
    BEAMHOST_LOG_ERROR(log, "Broadcast worker timed out");
    return ErrorType::FailedToDiscoverIpAddress;
  }
  if (broadcast_socket_->Broadcast(kDiscoveryRequest,
                                   static_cast<std::int32_t>(sizeof kDiscoveryRequest)) <= 0) {
    // Clearing the flag ends the worker's loop at its next check, and the wait makes sure the
    // worker is done before the socket is closed and the call returns.
    discovery_pending_.store(false);
    worker.wait();
    broadcast_socket_->Close();
    BEAMHOST_LOG_ERROR(log, "Sending broadcast messagr failed");
    return ErrorType::FailedToDiscoverIpAddress;
  }
  // The wait ends at the abort as every other wait does: closing the socket wakes the worker's
  // receive, and the cleared flag ends its loop.
  bool aborted = false;
  // AbortAsked is checked at most once per poll. After an abort the loop only waits for the worker
  // to finish.
  while (worker.wait_for(kAbortPoll) != std::future_status::ready) {
    if (aborted || !AbortAsked()) continue;
    aborted = true;
    discovery_pending_.store(false);
    broadcast_socket_->Close();
  }
  // An abort wins even when the worker found a reply in the same poll. The socket is closed on
  // every path, so after an abort it is closed twice.
  const bool found = worker.get();
  broadcast_socket_->Close();
  if (aborted) {
    BEAMHOST_LOG_INFO(log, "Discovery aborted");
    return ErrorType::TaskAborted;
  }
  if (!found) {
    BEAMHOST_LOG_ERROR(log, "Broadcast worker timed out");
    return ErrorType::FailedToDiscoverIpAddress;
  }
  return ErrorType::Success;
}

// The deadline is checked only between receives, so discovery can run past kDiscoveryDeadlineS by
// as long as one ReceiveFrom blocks.
bool CommunicationLegacy::BroadcastWorkerProc() {
  try {
    const auto log = Log();
    common::StopwatchS deadline(kDiscoveryDeadlineS, true);
    std::vector<std::uint8_t> packet;
    packet.reserve(kReadBufferSize);
    // One more byte for the terminating zero that ReceiveFrom writes behind the data.
    std::vector<char> buffer(kReadBufferSize + 1);
    while (discovery_pending_.load()) {
      if (deadline.Elapsed() >= kDiscoveryDeadlineS) {
        discovery_pending_.store(false);
        BEAMHOST_LOG_ERROR(log, "Timedout in receiving the broadcast");
        return false;
      }
      const int received = broadcast_socket_->ReceiveFrom(
          buffer.data(), static_cast<std::int32_t>(buffer.size()), 0);
      // A socket error does not end discovery: the loop tries again until the deadline or the
      // cleared flag stops it.
      if (received < 0) {
        BEAMHOST_LOG_ERROR(log, "Socket error in receiving the broadcast");
        continue;
      }
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
      if (LegacyPacketAssembler::Take(bytes, static_cast<std::size_t>(received), packet) !=
          LegacyPacketAssembler::Result::Packet) {
        continue;
      }
      const bool reply = packet.size() == kDiscoveryReplyLength &&
                         packet[LegacyPacket::kClassOffset] == LegacyPacket::kClassSixDTracker &&
                         packet[LegacyPacket::kMethodOffset] == kDiscoveryReplyMethod;
      // The sum of bytes 0 to 15 must equal the word at offset 16. For example, bytes summing to
      // 1234 need that word to read 1234. The sum runs only when the shape checks passed.
      std::uint32_t sum = 0;
      for (std::size_t i = 0; reply && i < kDiscoveryReplyLength - 4; ++i) sum += packet[i];
      if (!reply || sum != WordAt(packet, 16)) continue;
      const std::uint32_t model = WordAt(packet, 4);
      const std::uint32_t serial = WordAt(packet, 12);
      // The model is kept truncated to 16 bits. Models 60 and 70 map to VeyraPlus and 40 to
      // VeyraPro. Any other model leaves device_model_ as it was.
      model_number_.store(static_cast<std::uint16_t>(model));
      if (model == 60 || model == 70) {
        device_model_.store(static_cast<std::uint16_t>(DeviceModel::VeyraPlus));
      } else if (model == 40) {
        device_model_.store(static_cast<std::uint16_t>(DeviceModel::VeyraPro));
      }
      discovery_pending_.store(false);
      BEAMHOST_LOG_INFO(log, "Device model internal: {}, Device model: {}, Serial Number: {}",
                        static_cast<DeviceModelNumber>(static_cast<std::uint16_t>(model)),
                        static_cast<DeviceModel>(device_model_.load()), serial);
      return true;
    }
    // Reached only when someone else cleared the flag, which happens on an abort or a failed
    // broadcast.
    return false;
  } catch (...) {
    discovery_pending_.store(false);
    return false;
  }
}

// The last class and method are reset at each start, so the trace filter in ProcessPacket compares
// against this connection's packets only.
bool CommunicationLegacy::ReceiveProc() {
  try {
    std::vector<std::uint8_t> packet;
    packet.reserve(kReadBufferSize);
    last_class_ = 0;
    last_method_ = 0;
    std::vector<std::uint8_t> buffer(kReadBufferSize);
    while (reader_running_.load(std::memory_order_relaxed)) {
      const int received =
          udp_socket_->Read(buffer.data(), static_cast<std::int32_t>(buffer.size()), 0);
      // A read of zero or less just loops back to check the flag. Stopping does not depend on this
      // relaxed load being seen at once, because StopReader's close wakes the read.
      if (received <= 0) continue;
      // Only a datagram that carried bytes counts as hearing from the device for the silence
      // watch.
      silence_.Heard();
      // Each datagram is taken on its own: a broken one costs itself only, never the next.
      switch (
          LegacyPacketAssembler::Take(buffer.data(), static_cast<std::size_t>(received), packet)) {
        case LegacyPacketAssembler::Result::Packet: ProcessPacket(packet); break;
        case LegacyPacketAssembler::Result::CutShort:
          BEAMHOST_LOG_WARN(Log(), "Dropped a packet its datagram of {} bytes did not end",
                            received);
          break;
        case LegacyPacketAssembler::Result::NoPacket: break;
      }
    }
  } catch (...) {
    // Nothing may leave the thread; the link stays up without its reader until Disconnect.
  }
  return true;
}

void CommunicationLegacy::ProcessPacket(const std::vector<std::uint8_t>& packet) {
  // Guarantees that the class and method bytes exist. The decoders below rely on this, including
  // the too-short warning that prints the method byte.
  if (packet.size() <= LegacyPacket::kMethodOffset) return;
  const std::uint8_t packet_class = packet[LegacyPacket::kClassOffset];
  const std::uint8_t method = packet[LegacyPacket::kMethodOffset];
  if (packet_class != last_class_ && method != last_method_) {
    BEAMHOST_LOG_TRACE(Log(), "Received packet: class: {:#x}, method: {:#x}", packet_class, method);
  }
  last_class_ = packet_class;
  last_method_ = method;
  switch (packet_class) {
    case LegacyPacket::kClassReply: {
      // A reply carries one word at the fields offset. Methods 7 to 10 fill the model, major
      // version, minor version and serial slots. Any other method is dropped without a log.
      if (packet.size() < LegacyPacket::kFieldsOffset + 4) return;
      const std::uint32_t value = WordAt(packet, LegacyPacket::kFieldsOffset);
      bool taken = true;
      switch (method) {
        case 7: taken = model_number_slot_.Fulfil(value, &answers_received_); break;
        case 8: taken = fw_version_major_slot_.Fulfil(value, &answers_received_); break;
        case 9: taken = fw_version_minor_slot_.Fulfil(value, &answers_received_); break;
        case 10: taken = serial_number_slot_.Fulfil(value, &answers_received_); break;
        default: return;
      }
      // A false result from Fulfil is logged as an answer that no query of this connection was
      // waiting for.
      if (!taken) LogDroppedAnswer(packet_class, method);
      break;
    }
    case LegacyPacket::kClassSixDTracker: ProcessSixDTrackerPacket(packet); break;
    case LegacyPacket::kClassReferenceMap: ProcessReferenceMapReply(packet); break;
    default: break;
  }
}

void CommunicationLegacy::ProcessReferenceMapReply(const std::vector<std::uint8_t>& packet) {
  // Only method 1 is taken. Its two words are read at offsets 4 and 8 and fulfil the slot together
  // as one answer.
  if (packet.size() < LegacyPacket::kFieldsOffset + 8 || packet[LegacyPacket::kMethodOffset] != 1)
    return;
  const bool taken =
      reference_map_slot_.Fulfil({WordAt(packet, 4), WordAt(packet, 8)}, &answers_received_);
  if (!taken) LogDroppedAnswer(LegacyPacket::kClassReferenceMap, 1);
}

void CommunicationLegacy::LogDroppedAnswer(std::uint8_t packet_class, std::uint8_t method) const {
  BEAMHOST_LOG_DEBUG(Log(),
                     "Dropped an answer (class: {:#x}, method: {:#x}) no query of this connection "
                     "awaits",
                     packet_class, method);
}

void CommunicationLegacy::EnableRawDataDump(bool on) { raw_data_dump_.Enable(on); }

std::string CommunicationLegacy::GetRawDataFileName() const { return raw_data_dump_.FileName(); }

void CommunicationLegacy::ProcessSixDTrackerPacket(const std::vector<std::uint8_t>& packet) {
  RawData sample;
  std::uint32_t value = 0;
  // model_number_ set by discovery is passed along, and the decoder fills sample or value,
  // depending on the kind it returns.
  const LegacyPacketKind kind = DecodeSixDTrackerPacket(crc_table_, packet, model_number_.load(),
                                                        sample, weather_data_, value);
  switch (kind) {
    case LegacyPacketKind::Sample: {
      // The dump takes the sample first: a host that switches the dump off once it has a sample
      // finds that sample in the file, as EnableRawDataDump promises.
      const bool dumped = raw_data_dump_.IsOn() && raw_data_dump_.Add(sample);
      Notify(sample);
      // A dump switched on while the sample was being handed out takes it now: the host may have
      // got it only after the switch.
      if (!dumped && raw_data_dump_.IsOn()) raw_data_dump_.Add(sample);
      break;
    }
    case LegacyPacketKind::AccessoryReply: {
      const bool taken = accessory_slot_.Fulfil(value, &answers_received_);
      if (!taken) LogDroppedAnswer(LegacyPacket::kClassSixDTracker, 115);
      break;
    }
    case LegacyPacketKind::DeviceModelReply: {
      const bool taken = device_model_slot_.Fulfil(value, &answers_received_);
      if (!taken) LogDroppedAnswer(LegacyPacket::kClassSixDTracker, 135);
      break;
    }
    case LegacyPacketKind::ChecksumFailed: BEAMHOST_LOG_WARN(Log(), "Checksum failed"); break;
    case LegacyPacketKind::TooShort:
      BEAMHOST_LOG_WARN(Log(),
                        "Dropped packet of method {:#x} with {} bytes, too short for its layout",
                        packet[LegacyPacket::kMethodOffset], packet.size());
      break;
    // Weather data gets no slot, so it only moves the answer count.
    case LegacyPacketKind::Weather: ++answers_received_; break;
    case LegacyPacketKind::Ignored: break;
  }
}

}  // namespace tovik::lt
