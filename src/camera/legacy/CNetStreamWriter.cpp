// The PC's side of the command stream to the legacy camera: connects and writes queued commands.
#include "camera/legacy/CNetStreamWriter.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "camera/legacy/LegacyStreamOptions.h"
#include "camera/legacy/SynchronizedDequeue.h"
#include "core/LogMacros.h"
#include "core/Logger.h"

namespace {

// Both markers are sent without their terminating zero: 14 and 12 bytes around the packet's bytes.
constexpr char kPacketBegin[] = "<Packet Begin>";
constexpr char kPacketEnd[] = "<Packet End>";
constexpr char kConnectedServerFile[] = "ConnectedServerIP.txt";
constexpr std::size_t kMaxNameLength = 100;
// Failed connects wait 100, 200, 400, 800 ms, then 1000 ms each time until one succeeds.
constexpr int kBackoffFirstMs = 100;
constexpr int kBackoffLastMs = 1000;

tovik::common::LoggerHandle Log(const std::shared_ptr<tovik::lt::Logger>& logger) {
  return logger ? tovik::common::FetchLogger(logger->GetSeekcamRemoteLoggerName()) : nullptr;
}

}  // namespace

CNetStreamWriter::CNetStreamWriter(ISynchronizedQueue* outgoing, std::int32_t port,
                                   std::shared_ptr<tovik::lt::Logger> logger)
    : outgoing_(outgoing), port_(port), logger_(std::move(logger)) {}

CNetStreamWriter::~CNetStreamWriter() { NetCleanup(); }

bool CNetStreamWriter::NetInit(const char* address) {
  const auto log = Log(logger_);
  // While the thread runs, a second NetInit returns true and ignores its address.
  if (thread_.joinable()) return true;
  {
    boost::lock_guard<boost::mutex> lock(lock_);
    server_name_.clear();
    port_text_ = std::to_string(port_);
    if (address != nullptr) {
      // At most 99 characters are kept, the same bound SetServerName enforces.
      server_name_.assign(address, strnlen(address, kMaxNameLength - 1));
    }
  }
  BEAMHOST_LOG_TRACE(log, "Start Net Stream Writer!");
  LegacyStreamOptions options;
  // Values from the settings file override the address passed in.
  if (ReadLegacyStreamOptions("writer_setting.txt", 'n', &options)) {
    boost::lock_guard<boost::mutex> lock(lock_);
    if (!options.address.empty()) server_name_ = options.address;
    if (!options.port.empty()) port_text_ = options.port;
  }
  if (options.udp) BEAMHOST_LOG_WARN(log, "-p UDP is not offered; the command writer uses TCP");
  if (options.ipv6) BEAMHOST_LOG_WARN(log, "-6 is not offered; the command writer uses IPv4");
  stop_.store(false);
  // NetCleanup closed the queue to wake the writer, so it must be reopened before the new thread
  // pops from it.
  outgoing_->Reopen();
  try {
    thread_ = std::thread(&CNetStreamWriter::StreamWriterThread, this);
  } catch (...) {
    return false;
  }
  return true;
}

bool CNetStreamWriter::ResolveServerName() {
  // The lock is held across the resolve, so target_ always matches the name it came from. A
  // SetServerName from the reader waits until it is done.
  boost::lock_guard<boost::mutex> lock(lock_);
  if (server_name_.empty()) return false;
  const auto log = Log(logger_);
  std::uint16_t port = 0;
  if (!ParseLegacyPort(port_text_, &port)) {
    BEAMHOST_LOG_ERROR(log, "getaddrinfo failed: {}", "bad port " + port_text_);
    return false;
  }
  std::uint32_t address = 0;
  if (!tovik::common::ResolveIpv4(server_name_.c_str(), &address)) {
    BEAMHOST_LOG_ERROR(log, "Server ({}) name could not be resolved!", server_name_);
    return false;
  }
  target_.address = address;
  target_.port = port;
  return true;
}

void CNetStreamWriter::SetServerName(const std::string& name) {
  if (name.size() >= kMaxNameLength) return;
  boost::lock_guard<boost::mutex> lock(lock_);
  server_name_ = name;
}

std::string CNetStreamWriter::ServerName() {
  boost::lock_guard<boost::mutex> lock(lock_);
  return server_name_;
}

bool CNetStreamWriter::WaitOrStop(int ms) {
  std::unique_lock<std::mutex> lock(wait_mutex_);
  // The predicate is checked before waiting and on each wake. NetCleanup sets the flag under the
  // same mutex, so its notify cannot fall between the check and the wait.
  return wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

void CNetStreamWriter::TakeNameFromConnectedServerFile() {
  std::string word;
  if (ReadFirstWord(kConnectedServerFile, &word)) SetServerName(word);
}

// Send may take fewer bytes than offered, so the rest is sent again. Any result of 0 or less fails
// the whole frame, even though part of it may already be out.
bool CNetStreamWriter::SendAll(const unsigned char* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    const int n = socket_.Send(data + sent, static_cast<std::int32_t>(size - sent));
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool CNetStreamWriter::PeerClosed() {
  tovik::common::PortableSocket* sockets[] = {&socket_};
  bool ready = false;
  // 0 means nothing happened within kLinkLookMs. An error result falls through to the peek, which
  // then reports the connection closed.
  if (tovik::common::WaitForReadable(sockets, 1, kLinkLookMs, &ready) == 0) return false;
  // The camera sends nothing on this connection: readable means closed, unless bytes came.
  unsigned char byte = 0;
  // The peek leaves any byte in the socket.
  return socket_.Receive(&byte, 1, tovik::common::kReadPeek) <= 0;
}

bool CNetStreamWriter::IsLinkLost() {
  // Before the first connection the link never counts as lost, so SendCommand keeps queuing the
  // first commands.
  if (!ever_connected_.load()) return false;
  return !connected_.load() || PeerClosed();
}

void CNetStreamWriter::DropConnection(const char* why) {
  connected_.store(false);
  socket_.Close();
  // Commands queued for the lost connection would reach the camera late, as a burst.
  outgoing_->Clear();
  BEAMHOST_LOG_ERROR(Log(logger_), "{}: the commands waiting for the camera are dropped", why);
}

void CNetStreamWriter::StreamWriterThread() {
  int attempts = 0;
  int backoff_ms = kBackoffFirstMs;
  std::vector<unsigned char> frame;
  // Reserved for the largest frame, so building each frame below does not allocate again.
  frame.reserve(sizeof(kPacketBegin) + TPacket::kCapacity + sizeof(kPacketEnd));
  while (!stop_.load()) {
    // With no name yet (none given, none from the reader), the thread polls every 100 ms.
    if (!ResolveServerName()) {
      if (WaitOrStop(kBackoffFirstMs)) break;
      continue;
    }
    tovik::common::Ipv4Endpoint target;
    {
      boost::lock_guard<boost::mutex> lock(lock_);
      target = target_;
    }
    char host[tovik::common::kIpv4TextSize];
    tovik::common::FormatIpv4(target.address, host);
    const auto log = Log(logger_);
    // A socket that cannot be opened ends the writer thread; nothing here starts it again.
    if (!socket_.Open(tovik::common::SocketType::kStream)) {
      BEAMHOST_LOG_ERROR(log, "socket failed: {}", errno);
      break;
    }
    if (!socket_.SetReuseAddress(true)) {
      BEAMHOST_LOG_ERROR(log, "Set MultiPort failed with error code: {}", errno);
    }
    // Only every tenth attempt is logged: the 1st, 11th, 21st and so on. Resetting attempts after
    // a drop makes the next attempt log.
    if (attempts % 10 == 0) {
      BEAMHOST_LOG_WARN(log, "Client attempting connection to: {} port: {}", host, target.port);
    }
    ++attempts;
    // A stop that came while the socket was being opened must not wait for the connect.
    if (stop_.load()) break;
    if (!socket_.Connect(target, kConnectTimeoutMs)) {
      BEAMHOST_LOG_ERROR(log, "Connection to ip address: {} is failed with error code: {}", host,
                         errno);
      socket_.Close();
      // After a failed connect the next target is the first word of the file the reader writes, if
      // it reads.
      TakeNameFromConnectedServerFile();
      BEAMHOST_LOG_ERROR(log, "Unable to establish connection...");
      if (WaitOrStop(backoff_ms)) break;
      backoff_ms = std::min(backoff_ms * 2, kBackoffLastMs);
      continue;
    }
    BEAMHOST_LOG_TRACE(log, "Connection established...");
    connected_.store(true);
    ever_connected_.store(true);
    backoff_ms = kBackoffFirstMs;
    TPacket packet;
    while (!stop_.load()) {
      const bool taken = outgoing_->Pop(packet);
      if (stop_.load()) break;
      // This is checked even when the pop timed out, so a camera's close is noticed within one
      // queue wait while idle.
      if (PeerClosed()) {
        DropConnection("The camera closed the command connection");
        attempts = 0;
        break;
      }
      if (!taken) continue;
      // A length outside 0..kCapacity is clamped. A 10-byte packet goes out as 14 + 10 + 12 = 36
      // bytes.
      const std::size_t length =
          static_cast<std::size_t>(std::clamp<std::int32_t>(packet.length, 0, TPacket::kCapacity));
      frame.assign(kPacketBegin, kPacketBegin + sizeof(kPacketBegin) - 1);
      frame.insert(frame.end(), packet.data, packet.data + length);
      frame.insert(frame.end(), kPacketEnd, kPacketEnd + sizeof(kPacketEnd) - 1);
      if (!SendAll(frame.data(), frame.size())) {
        // A send broken by NetCleanup's socket close ends the loop without being logged as a
        // failure.
        if (stop_.load()) break;
        BEAMHOST_LOG_ERROR(Log(logger_), "send failed: error {}", errno);
        DropConnection("The command connection failed");
        TakeNameFromConnectedServerFile();
        attempts = 0;
        break;
      }
    }
    connected_.store(false);
    socket_.Close();
  }
  connected_.store(false);
}

// The stop flag is set first and every wait is then woken: the condition variable, the queue and
// the socket. The join then ends within the bounded steps that remain.
bool CNetStreamWriter::NetCleanup() {
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    stop_.store(true);
  }
  wake_.notify_all();
  // A writer waiting for the next command must see the flag now, not at the wait's end.
  outgoing_->Close();
  // Closing wakes a connect or send in progress; the thread may open a new socket only before it
  // sees the flag, and every such step is bounded.
  socket_.Close();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  socket_.Close();
  return true;
}
