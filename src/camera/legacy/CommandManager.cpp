// The legacy camera's command channel: discovery, the two packet streams and the packet worker.
#include "camera/legacy/CommandManager.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "camera/legacy/NetStreams.h"
#include "core/LogMacros.h"
#include "core/Logger.h"
#include "core/PortableSocket.h"

namespace {

// A command's id is its index here. Each entry is six letters plus a zero byte. The last entry,
// CMDEND, comes after kLastSendable, so it can be named but not sent.
constexpr char kCommandNames[33][7] = {
    "CMDBGN", "CALSTR", "CALMOV", "CALEND", "CALAPP", "CALIGN", "STIDLE", "STSING", "STMUTI",
    "STMANU", "STVIDE", "STQURY", "ACTMOV", "STSALL", "GOSLEP", "GOWAKE", "MESAGE", "WARNIN",
    "ERRORN", "STANWS", "TCPMON", "WBSTER", "SNDXML", "GDTRAL", "VERQRY", "IPCHNG", "COMMIT",
    "TIMQRY", "MEASUR", "MSMRST", "CAMRES", "RESAPP", "CMDEND"};
constexpr std::int32_t kLastSendable = 31;

constexpr std::uint32_t kDiscoveryGroup = 0xE1000025u;  // 225.0.0.37
constexpr std::uint16_t kDiscoveryPort = 12345;
constexpr char kDiscoveryQuery[] = "identifyArm";  // sent with its zero byte: 12 bytes
constexpr int kDiscoverySends = 3;
// Discovery's receive phase lasts at most kDiscoveryPhaseMs. It ends early once no datagram
// arrives within one kDiscoveryReceiveMs wait.
constexpr int kDiscoveryReceiveMs = 200;
constexpr int kDiscoveryPhaseMs = 1000;
constexpr std::int32_t kDatagramSize = 256;

tovik::common::LoggerHandle Log(const std::shared_ptr<tovik::lt::Logger>& logger) {
  return logger ? tovik::common::FetchLogger(logger->GetSeekcamRemoteLoggerName()) : nullptr;
}

// The payload as the log shows it: its text up to the first zero byte.
std::string PayloadText(const unsigned char* data, std::size_t length) {
  // strnlen is bounded by the length, so a payload without a zero byte is never read past its end.
  const auto* text = reinterpret_cast<const char*>(data);
  return std::string(text, strnlen(text, length));
}

// Words are runs of non-space characters. Leading, trailing and repeated spaces produce no empty
// words, so every word has a first character.
std::vector<std::string> SplitWords(const char* text) {
  std::vector<std::string> words;
  const char* p = text;
  while (*p != '\0') {
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)) != 0) ++p;
    const char* start = p;
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)) == 0) ++p;
    if (p > start) words.emplace_back(start, p);
  }
  return words;
}

}  // namespace

// Ids from 0 through CMDEND index the table; any other id gives null.
const char* LegacyCameraCommandName(std::int32_t id) {
  return id >= 0 && id <= CMDEND ? kCommandNames[id] : nullptr;
}

// Example: "1 serialnum 4711 x 5001" with serial 4711 sets the port to 5001. The fourth word is
// never read. A fifth word of "70000", or one not starting with a digit, leaves kDefaultPort.
bool ParseDiscoveryAnswer(const char* text, std::uint32_t serial, std::int32_t* port) {
  const std::vector<std::string> words = SplitWords(text);
  if (words.size() < 3) return false;
  // The kind and the number are read as their leading digits, as a formatted scan would.
  char* end = nullptr;
  errno = 0;
  const unsigned long kind = std::strtoul(words[0].c_str(), &end, 16);
  // The kind is read in hex, so "01" passes but "10" (16) does not. Trailing text after the
  // digits, as in "1x", is allowed.
  if (end == words[0].c_str() || errno != 0 || kind != 1) return false;
  if (words[1] != "serialnum") return false;
  errno = 0;
  const long long number = std::strtoll(words[2].c_str(), &end, 10);
  if (end == words[2].c_str() || errno != 0 || number != static_cast<long long>(serial)) {
    return false;
  }
  *port = CommandManager::kDefaultPort;
  if (words.size() >= 5 && std::isdigit(static_cast<unsigned char>(words[4][0])) != 0) {
    errno = 0;
    const long value = std::strtol(words[4].c_str(), nullptr, 10);
    if (errno == 0 && value >= 1 && value <= 65535) *port = static_cast<std::int32_t>(value);
  }
  return true;
}

CommandManager::CommandManager(std::shared_ptr<tovik::lt::Logger> logger,
                               CallbackSource callback_source)
    : incoming_(std::make_unique<SynchronizedDequeue>()),
      // Commands wait for the writer's connection rather than being lost before it stands.
      outgoing_(std::make_unique<SynchronizedDequeue>(SynchronizedDequeue::Overflow::kDropOldest)),
      logger_(std::move(logger)),
      callback_source_(callback_source) {}

CommandManager::~CommandManager() {
  if (!stopped_) StopWork();
}

// The worker starts before discovery, so packets are handled as soon as the streams exist.
// Discovery blocks this call for the send gaps plus up to one second of listening.
bool CommandManager::StartWork(const char* address, char* port_text) {
  const auto log = Log(logger_);
  stop_.store(false);
  stopped_ = false;
  incoming_->Reopen();
  try {
    worker_ = std::thread(&CommandManager::PacketProc, this);
  } catch (...) {
    stop_.store(true);
    return false;
  }
  BEAMHOST_LOG_TRACE(log, "Attempting Multicast");
  discovered_ = MutliCast();
  BEAMHOST_LOG_TRACE(log, "Multicast returned: {}", discovered_);
  if (discovery_aborted_) {
    BEAMHOST_LOG_WARN(log, "Discovery aborted, no streams created");
    return false;
  }
  std::string chosen =
      address != nullptr ? std::string(address, strnlen(address, kAddressSize - 1)) : std::string();
  // 7 to 15 characters is the length range of dotted IPv4 text. A discovered address replaces the
  // one passed in.
  if (discovered_ && camera_address_.size() >= 7 && camera_address_.size() <= 15) {
    chosen = camera_address_;
  }
  // port_ holds the port from the discovery answer when there was one.
  if (port_text != nullptr) std::snprintf(port_text, 8, "%d", static_cast<int>(port_));
  const bool created = IntilaizeStream(chosen.c_str(), port_);
  // link_flag_ starts as whether the streams were created. ProcessCommand sets it again on every
  // known command received.
  link_flag_.store(created);
  return created;
}

bool CommandManager::StopWork() {
  stop_.store(true);
  // The worker may be waiting on its queue: it must see the flag now, not at the wait's end.
  incoming_->Close();
  // The join is skipped on the worker's own thread, for example when a callback stops the manager,
  // since it cannot join itself.
  if (worker_.joinable() && !IsWorkerThread()) worker_.join();
  stopped_ = true;
  return DestroyNetStreams();
}

bool CommandManager::SendCommand(std::int32_t id, const unsigned char* data, std::int32_t length) {
  const auto log = Log(logger_);
  BEAMHOST_LOG_TRACE(log, "Send New Command, command id = {}", id);
  if (id < 0 || id > kLastSendable) {
    BEAMHOST_LOG_ERROR(log, "UNKOWN COMMAND!!!");
    return false;
  }
  if (length > kMaxDataLength) {
    BEAMHOST_LOG_ERROR(log, "OVER FLOW!!!");
    return false;
  }
  // A null data pointer is accepted only with length 0.
  if (length < 0 || (data == nullptr && length != 0)) return false;
  // Only the first commands wait for the writer: one queued while a connection that stood is
  // lost would reach the camera stale, after the reconnection.
  if (IsNetStreamWriterLinkLost()) {
    BEAMHOST_LOG_ERROR(log, "Command {} not sent: the connection to the camera is lost",
                       kCommandNames[id]);
    return false;
  }
  // The name goes in without its zero byte, then the data. "STIDLE" with 3 data bytes gives length
  // kNameLength + 3.
  TPacket packet;
  std::memcpy(packet.data, kCommandNames[id], TPacket::kNameLength);
  if (length > 0) std::memcpy(packet.data + TPacket::kNameLength, data, length);
  packet.length = TPacket::kNameLength + length;
  BEAMHOST_LOG_TRACE(log, "Command buffer: {}", PayloadText(packet.data, packet.length));
  // The queue drops its oldest entry when full. A change in its drop count across the push is the
  // only sign that this push made one go.
  const std::uint64_t dropped = outgoing_->Dropped();
  outgoing_->Push(packet);
  if (outgoing_->Dropped() != dropped) {
    BEAMHOST_LOG_WARN(log, "{} commands wait for the camera: the oldest was dropped",
                      kMaxQueuedCommands);
  }
  return true;
}

bool CommandManager::ProcessCommand(const TPacket& packet) {
  if (packet.length > TPacket::kCapacity || packet.length < TPacket::kNameLength) return false;
  const auto log = Log(logger_);
  BEAMHOST_LOG_TRACE(log, "New Command Header = {}", PayloadText(packet.data, packet.length));
  // A name matching no sendable command still reaches the callback, with the id CMDEND.
  std::int32_t id = CMDEND;
  for (std::int32_t i = 0; i <= kLastSendable; ++i) {
    if (std::memcmp(packet.data, kCommandNames[i], TPacket::kNameLength) == 0) {
      id = i;
      link_flag_.store(true);
      BEAMHOST_LOG_TRACE(log, "Command Received, Name = {}, ID = {}", kCommandNames[i], i);
      break;
    }
  }
  // The callback is fetched for each packet, so a change of callback applies to the next one. An
  // exception from it becomes false, which keeps the worker running.
  const RemoteControlCallback callback = callback_source_ ? callback_source_() : nullptr;
  if (callback == nullptr) return true;
  try {
    return callback(id, packet.data + TPacket::kNameLength, packet.length - TPacket::kNameLength);
  } catch (...) {
    return false;
  }
}

void CommandManager::PacketProc() {
  TPacket packet;
  while (!stop_.load()) {
    // The return of ProcessCommand is not used. A refused or malformed packet is simply skipped.
    if (incoming_->Pop(packet)) ProcessCommand(packet);
  }
}

bool CommandManager::MutliCast() {
  const auto log = Log(logger_);
  discovery_aborted_ = false;
  // The abort is latched: once the outside check says abort, later calls return true without
  // asking it again.
  const auto aborted = [this] {
    if (!discovery_aborted_ && discovery_.aborted && discovery_.aborted()) {
      discovery_aborted_ = true;
    }
    return discovery_aborted_;
  };
  tovik::common::PortableSocket socket;
  if (!socket.Open(tovik::common::SocketType::kDatagram)) {
    BEAMHOST_LOG_ERROR(log, "socket error");
    return false;
  }
  if (!socket.SetReuseAddress(true)) {
    BEAMHOST_LOG_ERROR(log, "Reusing ADDR failed");
    return false;
  }
  if (!socket.JoinMulticastGroup(kDiscoveryGroup)) {
    BEAMHOST_LOG_ERROR(log, "setsockopt error");
    return false;
  }
  if (!socket.SetReceiveTimeout(kDiscoveryReceiveMs)) {
    BEAMHOST_LOG_ERROR(log, "Set receive timeout failed. {}", errno);
  }
  const tovik::common::Ipv4Endpoint group{kDiscoveryGroup, kDiscoveryPort};
  for (int i = 0; i < kDiscoverySends; ++i) {
    if (aborted()) return false;
    // The query goes to the group three times, each followed by the configured gap.
    socket.SendTo(kDiscoveryQuery, sizeof(kDiscoveryQuery), group);
    // The gap is waited in slices, so an abort does not wait it out.
    const auto gap_end = std::chrono::steady_clock::now() + discovery_.send_gap;
    for (auto now = std::chrono::steady_clock::now(); now < gap_end;
         now = std::chrono::steady_clock::now()) {
      if (aborted()) return false;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(gap_end - now, kDiscoveryAbortPoll));
    }
  }
  BEAMHOST_LOG_TRACE(log, "Preparing to receive multicast message");
  // Answers are read for a bounded time, so a flood of other datagrams cannot hold the connect.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kDiscoveryPhaseMs);
  // One byte more than a receive can write, and zeroed before each receive, so the text is always
  // terminated for parsing.
  char text[kDatagramSize + 1];
  while (std::chrono::steady_clock::now() < deadline) {
    // Each receive waits up to its limit for a datagram, looking at the abort check meanwhile.
    tovik::common::PortableSocket* sockets[] = {&socket};
    bool ready = false;
    int waited_ms = 0;
    int readable = 0;
    // Each receive waits in abort-poll slices up to 200 ms in total. With no datagram in that
    // time, the loop ends before the one-second deadline.
    while (readable == 0 && waited_ms < kDiscoveryReceiveMs) {
      if (aborted()) return false;
      const int slice =
          std::min(static_cast<int>(kDiscoveryAbortPoll.count()), kDiscoveryReceiveMs - waited_ms);
      readable = tovik::common::WaitForReadable(sockets, 1, slice, &ready);
      waited_ms += slice;
    }
    if (readable <= 0) break;
    std::memset(text, 0, sizeof(text));
    tovik::common::Ipv4Endpoint sender;
    const int received = socket.ReceiveFrom(text, kDatagramSize, 0, &sender);
    if (received < 0) continue;  // too long for an answer, or gone
    BEAMHOST_LOG_TRACE(log, "Recieved: {}", std::string(text, strnlen(text, kDatagramSize)));
    std::int32_t port = kDefaultPort;
    // An answer for another serial number or in another form is skipped, and listening goes on
    // until the deadline.
    if (!ParseDiscoveryAnswer(text, serial_number_, &port)) continue;
    char host[tovik::common::kIpv4TextSize];
    tovik::common::FormatIpv4(sender.address, host);
    // The camera's address is the sender of the answer, not any address written in it.
    camera_address_ = host;
    port_ = port;
    BEAMHOST_LOG_TRACE(log, "command multi casting thread exit!");
    return true;
  }
  BEAMHOST_LOG_TRACE(log, "command multi casting thread exit, returning 0!");
  return false;
}

bool CommandManager::IntilaizeStream(const char* address, std::int32_t port) {
  if (!incoming_ || !outgoing_) {
    BEAMHOST_LOG_ERROR(Log(logger_), "No queue setup. Net Stream Create Failed!");
    return false;
  }
  // The discovered address is passed on as the only peer the reader accepts. Without discovery,
  // any peer is accepted.
  return CreateNetStreams(incoming_.get(), outgoing_.get(), address, port, logger_,
                          discovered_ ? camera_address_ : std::string());
}
