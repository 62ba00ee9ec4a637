// The plain read-and-parse loop over the tracker's real-time port: the limit the link is measured
// against.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "LaserTrackerCommunication.pb.h"
#include "core/FrameCodec.h"

namespace tovik::bench {

// Connects to the real-time port on loopback with a 200 ms receive time-out; -1 on failure.
inline int ConnectRealTime(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  timeval tv{0, 200 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

inline bool RecvAll(int fd, std::uint8_t* buffer, std::size_t size) {
  return ::recv(fd, buffer, size, MSG_WAITALL) == static_cast<ssize_t>(size);
}

// Two receive calls per frame (prefix, body) and a parse; each parsed message goes to on_message.
template <typename OnMessage>
void PlainRealTimeLoop(std::uint16_t port, const std::atomic<bool>& run, OnMessage on_message) {
  const int fd = ConnectRealTime(port);
  if (fd < 0) return;
  std::vector<std::uint8_t> body(1 << 16);
  while (run.load(std::memory_order_relaxed)) {
    std::uint8_t prefix[4];
    if (!RecvAll(fd, prefix, 4)) continue;
    const std::uint32_t n = tovik::common::ReadLengthPrefix(prefix, 4);
    if (n > body.size() || !RecvAll(fd, body.data(), n)) break;
    LaserTrackerCommunication::RealTimeData message;
    if (message.ParseFromArray(body.data(), static_cast<int>(n))) on_message(message);
  }
  ::close(fd);
}

}  // namespace tovik::bench
