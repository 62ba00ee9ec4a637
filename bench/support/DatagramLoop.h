// The receiving end of a datagram benchmark: a UDP socket bound on loopback, read by a thread of
// its own with one blocking recvfrom (20 ms time-out) per datagram, as the legacy link reads. One
// that only counts is the socket's limit on this machine, the raw figure the link is compared with.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>

#include "Feeder.h"

namespace tovik::bench {

class DatagramLoop {
 public:
  // Counts every datagram.
  explicit DatagramLoop(std::uint16_t port)
      : DatagramLoop(port, [](const std::uint8_t*, std::size_t) { return true; }) {}

  // Hands each datagram to `take(data, size)` on the loop's thread; one it answers true to counts.
  template <typename Take>
  DatagramLoop(std::uint16_t port, Take take) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    timeval timeout{0, 20 * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const sockaddr_in local = Loopback(port);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    thread_ = std::thread([this, take = std::move(take)]() mutable {
      std::uint8_t buffer[1024];
      while (running_.load(std::memory_order_relaxed)) {
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&sender), &length);
        if (n > 0 && take(buffer, static_cast<std::size_t>(n))) tally.Add();
      }
    });
  }
  ~DatagramLoop() {
    running_.store(false);
    thread_.join();
    ::close(fd_);
  }
  DatagramLoop(const DatagramLoop&) = delete;
  DatagramLoop& operator=(const DatagramLoop&) = delete;

  ReceiverTally tally;

 private:
  static constexpr int kReceiveBuffer = 4 * 1024 * 1024;

  int fd_ = -1;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// The socket's limit: datagrams per second that `count` datagrams from the feeder reach a loop on
// `port` that only counts.
inline double RawLinkRate(DatagramFeeder& feeder, std::uint16_t port, std::uint64_t count) {
  DatagramLoop loop(port);
  feeder.Feed(port, count, 0.0);
  loop.tally.WaitQuiet();
  return loop.tally.PerSecond();
}

}  // namespace tovik::bench
