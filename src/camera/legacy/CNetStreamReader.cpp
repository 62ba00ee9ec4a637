// The PC's side of the command stream from the legacy camera: serves, accepts and reads commands.
#include "camera/legacy/CNetStreamReader.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include "camera/legacy/CNetStreamWriter.h"
#include "camera/legacy/LegacyStreamOptions.h"
#include "camera/legacy/SynchronizedDequeue.h"
#include "core/LogMacros.h"
#include "core/Logger.h"

namespace {

constexpr char kConnectedServerFile[] = "ConnectedServerIP.txt";
constexpr int kBacklog = 7;

// Every log call in this file gets its handle here; without a logger the handle is null.
tovik::common::LoggerHandle Log(const std::shared_ptr<tovik::lt::Logger>& logger) {
  return logger ? tovik::common::FetchLogger(logger->GetSeekcamRemoteLoggerName()) : nullptr;
}

}  // namespace

// The host name is fetched only to be logged. The address returned comes from the list of local
// IPv4 addresses, so a failure of either step yields an empty string and the caller keeps its own
// fallback.
std::string FindMyIPAddress(const std::shared_ptr<tovik::lt::Logger>& logger) {
  const auto log = Log(logger);
  BEAMHOST_LOG_TRACE(log, "Find Local IP Address.");
  char host[256] = {};
  // One byte short of the zeroed buffer is passed, so the name stays terminated even when
  // gethostname fills the space it is given.
  if (::gethostname(host, sizeof(host) - 1) != 0) {
    BEAMHOST_LOG_ERROR(log, "{}, when getting local host name.", errno);
    return {};
  }
  BEAMHOST_LOG_TRACE(log, "Host name is {}.", host);
  std::vector<std::string> addresses;
  if (!ListLocalIpv4Addresses(&addresses)) {
    BEAMHOST_LOG_WARN(log, "Yow! Bad host lookup.");
    return {};
  }
  return SelectLastCameraNetworkAddress(addresses);
}

CNetStreamReader::CNetStreamReader(ISynchronizedQueue* incoming, std::int32_t port,
                                   std::shared_ptr<tovik::lt::Logger> logger,
                                   std::string expected_peer)
    : incoming_(incoming),
      port_(port),
      logger_(std::move(logger)),
      expected_peer_(std::move(expected_peer)) {}

CNetStreamReader::~CNetStreamReader() { StopStreamReader(); }

// A second Start while the thread is joinable returns true and changes nothing. The
// connected-server file is removed before the thread runs, so the writer cannot read back an
// address from an earlier run.
bool CNetStreamReader::Start() {
  BEAMHOST_LOG_TRACE(Log(logger_), "Start!");
  if (thread_.joinable()) return true;
  stop_.store(false);
  std::remove(kConnectedServerFile);
  try {
    thread_ = std::thread(&CNetStreamReader::StartStreamReader, this);
  } catch (...) {
    return false;
  }
  return true;
}

// Closing both sockets before the join wakes an accept or wait the thread is in. The join is
// skipped on the reader's own thread, which cannot join itself.
bool CNetStreamReader::StopStreamReader() {
  stop_.store(true);
  listener_.Close();
  connection_.Close();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return true;
}

void CNetStreamReader::StartStreamReader() {
  const auto log = Log(logger_);
  BEAMHOST_LOG_TRACE(log, "Start");
  BEAMHOST_LOG_TRACE(log, "Start Net Stream Reader!");
  std::string address = "127.0.0.1";
  std::string port_text = std::to_string(port_);
  LegacyStreamOptions options;
  if (ReadLegacyStreamOptions("reader_setting.txt", 'i', &options)) {
    if (!options.address.empty()) address = options.address;
    if (!options.port.empty()) port_text = options.port;
  } else {
    const std::string mine = FindMyIPAddress(logger_);
    if (!mine.empty()) address = mine;
  }
  if (options.udp) BEAMHOST_LOG_WARN(log, "-p UDP is not offered; the command reader uses TCP");
  if (options.ipv6) BEAMHOST_LOG_WARN(log, "-6 is not offered; the command reader uses IPv4");

  tovik::common::Ipv4Endpoint local;
  // A bad port text ends the thread here after a log. Start has already returned true, so the
  // reader then serves nothing.
  if (!ParseLegacyPort(port_text, &local.port)) {
    BEAMHOST_LOG_ERROR(log, "getaddrinfo failed: {}", "bad port " + port_text);
    return;
  }
  if (!tovik::common::ResolveIpv4(address.c_str(), &local.address)) {
    BEAMHOST_LOG_ERROR(log, "Unable to resolve interface {}", address);
    return;
  }
  // A stop that came while the address was resolved ends the thread before any listener is opened.
  if (stop_.load()) return;
  if (!listener_.OpenListening(local, kBacklog)) {
    BEAMHOST_LOG_ERROR(log, "bind failed: address/port is already in use");
    return;
  }
  char host[tovik::common::kIpv4TextSize];
  tovik::common::FormatIpv4(local.address, host);
  BEAMHOST_LOG_TRACE(log, "socket 0x{:X} bound to address {} and port {}", 0, host, local.port);
  BEAMHOST_LOG_TRACE(log, "Socket count is: {}", 1);
  // The stop may have closed the listener before it was opened above.
  if (stop_.load()) listener_.Close();
  StreamReceiveProc(listener_);
  listener_.Close();
}

// Accept waits up to kPollMs, so the stop flag is looked at least that often. An accept that fails
// after 3 ms sleeps another 50 ms, keeping failures to about 20 a second.
bool CNetStreamReader::AcceptCamera(tovik::common::PortableSocket& listener) {
  const auto started = std::chrono::steady_clock::now();
  tovik::common::Ipv4Endpoint peer;
  if (!listener.Accept(connection_, kPollMs, &peer)) {
    // A listener that fails at once (rather than after its wait) must not turn this into a spin.
    if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(kPollMs / 2)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs / 2));
    }
    return false;
  }
  // A connection accepted while stopping is closed at once, so it never becomes the writer's
  // target.
  if (stop_.load()) {
    connection_.Close();
    return false;
  }
  char host[tovik::common::kIpv4TextSize];
  tovik::common::FormatIpv4(peer.address, host);
  const auto log = Log(logger_);
  // The peer is compared as dotted text. An empty expected address accepts the first connection
  // from anywhere.
  if (!expected_peer_.empty() && expected_peer_ != host) {
    BEAMHOST_LOG_ERROR(log, "Connection from {} refused: the camera is at {}", host,
                       expected_peer_);
    connection_.Close();
    return false;
  }
  if (CNetStreamWriter* writer = writer_.load()) writer->SetServerName(host);
  if (!WriteFileNoFollow(kConnectedServerFile, host)) {
    BEAMHOST_LOG_ERROR(log, "Cannot write {}", kConnectedServerFile);
  }
  // The deframer keeps state between feeds. Resetting it here stops a partial packet from the last
  // connection being joined to the new one's bytes.
  deframer_.Reset();
  return true;
}

void CNetStreamReader::StreamReceiveProc(tovik::common::PortableSocket& listener) {
  std::vector<unsigned char> buffer(kReceiveSize);
  bool connected = false;
  while (!stop_.load()) {
    if (!connected) {
      connected = AcceptCamera(listener);
      continue;
    }
    tovik::common::PortableSocket* sockets[] = {&connection_};
    bool ready = false;
    // 0 means nothing arrived within kPollMs, so the loop only rechecks the flag. A negative
    // result is treated like a failed receive and closes the connection.
    const int waiting = tovik::common::WaitForReadable(sockets, 1, kPollMs, &ready);
    if (waiting == 0) continue;
    const int received = waiting > 0 ? connection_.Receive(buffer.data(), kReceiveSize, 0) : -1;
    if (received > 0) {
      deframer_.Feed(*incoming_, buffer.data(), static_cast<std::size_t>(received));
      continue;
    }
    // The camera closed (0) or the connection failed: wait for the next connection.
    connection_.Close();
    connected = false;
  }
  // Whatever way the loop ends, the connection is closed here; StartStreamReader then closes the
  // listener.
  connection_.Close();
}
