// The one client of a simulated peer's outgoing stream (video, real-time samples).
#include "sim_support/StreamClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "sim_support/SimSockets.h"

namespace tovik::sim {

// The listener is always polled; the client is polled only when present. A negative wait becomes
// 0, so ppoll returns at once. For example, 2500 µs becomes {0 s, 2500000 ns}.
StreamClient::Event StreamClient::Wait(std::chrono::microseconds wait) {
  pollfd fds[2] = {{listener_, POLLIN, 0}, {fd_, POLLIN, 0}};
  const nfds_t count = fd_ >= 0 ? 2 : 1;
  const auto us = std::max<std::chrono::microseconds::rep>(0, wait.count());
  const timespec timeout{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  const int ready = ::ppoll(fds, count, &timeout, nullptr);
  if (ready > 0 && (fds[0].revents & POLLIN)) {
    const int fd = AcceptClient(listener_);
    // A new connection returns straight away after dropping the old client. Any end of the old
    // client seen in the same poll is then not reported as kGone.
    if (fd >= 0) {
      Drop();
      fd_ = fd;
      return Event::kConnected;
    }
  }
  if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
    std::uint8_t sink[256];
    // Up to 256 bytes are read and thrown away. Only a close (0) or a hard error drops the client;
    // stray data leaves it connected.
    const ssize_t n = ::recv(fd_, sink, sizeof(sink), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      Drop();
      return Event::kGone;
    }
  }
  return Event::kNothing;
}

// Can be called repeatedly: once fd_ is -1, nothing is closed again.
void StreamClient::Drop() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  fd_ = -1;
}

}  // namespace tovik::sim
