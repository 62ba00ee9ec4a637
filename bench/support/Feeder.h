// Feeders that are not the bottleneck: bytes encoded once before the timed part, written by a
// separate process in batches (sendmmsg for datagrams, large writes for a stream); and the clocks
// the receivers are measured with.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace tovik::bench {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// CPU time the calling thread has used, in nanoseconds (its own clock: the feeder's speed and the
// machine's other load do not change it).
inline std::int64_t ThreadCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

inline std::int64_t MonotonicNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

inline sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A stream socket connected to `port` on loopback, retried for about a second while the feeder
// starts listening; -1 when it never listens.
inline int ConnectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const sockaddr_in address = Loopback(port);
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd);
  return -1;
}

// What a receiver saw between its first and its last sample. The wall clock is read per sample
// (a cheap clock); the receiving thread's CPU clock is read once at its first sample, on that
// thread, and once at the end from the measuring thread (ReadCpu), so that reading it costs the
// receiver nothing per sample.
struct ReceiverTally {
  std::atomic<std::uint64_t> count{0};
  std::int64_t first_ns = 0, last_ns = 0;          // wall clock
  std::int64_t first_cpu_ns = 0, last_cpu_ns = 0;  // the receiving thread's own clock
  clockid_t cpu_clock{};

  // Called on the receiving thread for each sample (or each batch of `n`).
  void Add(std::uint64_t n = 1) {
    const std::int64_t now = MonotonicNs();
    if (count.load(std::memory_order_relaxed) == 0) {
      first_ns = now;
      first_cpu_ns = ThreadCpuNs();
      ::pthread_getcpuclockid(::pthread_self(), &cpu_clock);
    }
    last_ns = now;
    count.fetch_add(n, std::memory_order_release);
  }
  // Reads the receiving thread's CPU clock; call while that thread still runs, after WaitQuiet.
  void ReadCpu() {
    if (count.load() == 0) return;
    timespec t{};
    if (::clock_gettime(cpu_clock, &t) == 0) {
      last_cpu_ns = static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    }
  }
  double PerSecond() const {
    const std::uint64_t n = count.load(std::memory_order_acquire);
    return n > 1 && last_ns > first_ns ? static_cast<double>(n - 1) * 1e9 / (last_ns - first_ns)
                                       : 0.0;
  }
  // Microseconds of the receiving thread's CPU per sample.
  double CpuUsPerSample() const {
    const std::uint64_t n = count.load(std::memory_order_acquire);
    return n > 1 && last_cpu_ns > first_cpu_ns
               ? static_cast<double>(last_cpu_ns - first_cpu_ns) / 1000.0 / (n - 1)
               : 0.0;
  }
  // Waits until no sample came for `quiet` (bounded by `limit`), then reads the CPU clock.
  void WaitQuiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(200),
                 std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + limit;
    std::uint64_t seen = count.load();
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(quiet);
      const std::uint64_t now = count.load();
      if (now == seen) break;
      seen = now;
    }
    ReadCpu();
  }
};

// Sends datagrams to 127.0.0.1:<port> from a child process with sendmmsg, cycling through the
// datagrams given (all prepared before the child starts, so it allocates nothing). The child is
// forked once, when the feeder is made, and takes each Feed's order through a pipe: make the
// feeder before the receivers. A fork while a receiver's memory exists would share its pages with
// the child, so that the receiver's next write to each page faults to copy it: the receiver would
// pay for the feeder.
class DatagramFeeder {
 public:
  explicit DatagramFeeder(std::vector<Bytes> datagrams, std::size_t batch = 64)
      : datagrams_(std::move(datagrams)), batch_(std::max<std::size_t>(1, batch)) {
    // Whole batches only: the cycle length is a multiple of the batch.
    const std::size_t cycle = (datagrams_.size() + batch_ - 1) / batch_ * batch_;
    for (std::size_t i = datagrams_.size(); i < cycle; ++i)
      datagrams_.push_back(datagrams_[i % datagrams_.size()]);
    iov_.resize(datagrams_.size());
    messages_.resize(datagrams_.size());
    int orders[2], results[2];
    if (::pipe(orders) != 0) return;
    if (::pipe(results) != 0) {
      ::close(orders[0]);
      ::close(orders[1]);
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::close(orders[1]);
      ::close(results[0]);
      // The child must not outlive a benchmark that dies without closing the pipe.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      Order order{};
      while (ReadAll(orders[0], &order, sizeof order)) {
        std::int64_t result[2] = {0, 0};  // nanoseconds, datagrams sent
        result[0] = Run(order.port, order.count, order.rate_hz, result[1]);
        if (!WriteAll(results[1], result, sizeof result)) break;
      }
      ::_exit(0);
    }
    ::close(orders[0]);
    ::close(results[1]);
    if (child_ < 0) {
      ::close(orders[1]);
      ::close(results[0]);
      return;
    }
    orders_ = orders[1];
    results_ = results[0];
  }
  ~DatagramFeeder() {
    // A closed order pipe ends the child.
    if (orders_ >= 0) ::close(orders_);
    if (results_ >= 0) ::close(results_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  DatagramFeeder(const DatagramFeeder&) = delete;
  DatagramFeeder& operator=(const DatagramFeeder&) = delete;

  // Sends `count` datagrams (rounded up to whole batches) at `rate_hz` (0: as fast as it can)
  // and returns the seconds the child took, or -1. Sent() then tells how many left the child.
  double Feed(std::uint16_t port, std::uint64_t count, double rate_hz) {
    sent_ = 0;
    const Order order{port, count, rate_hz};
    std::int64_t result[2] = {-1, 0};
    if (orders_ < 0 || !WriteAll(orders_, &order, sizeof order) ||
        !ReadAll(results_, result, sizeof result)) {
      return -1.0;
    }
    sent_ = static_cast<std::uint64_t>(std::max<std::int64_t>(0, result[1]));
    return result[0] < 0 ? -1.0 : static_cast<double>(result[0]) / 1e9;
  }

  // Datagrams the last Feed's child handed to the socket (sendmmsg accepted them); what a
  // receiver misses of these was lost on the way.
  std::uint64_t Sent() const { return sent_; }

  // The feeder's own rate: datagrams per second into a socket nobody reads.
  double RateAlone(std::uint64_t count) {
    const int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local = Loopback(0);
    socklen_t length = sizeof local;
    ::bind(sink, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ::getsockname(sink, reinterpret_cast<sockaddr*>(&local), &length);
    const double seconds = Feed(ntohs(local.sin_port), count, 0.0);
    ::close(sink);
    return seconds > 0 ? static_cast<double>(count) / seconds : 0.0;
  }

 private:
  struct Order {
    std::uint16_t port;
    std::uint64_t count;
    double rate_hz;
  };

  // Moves all `size` bytes through `io` (read or write on a pipe); false at its end or an error.
  template <typename Char, typename Io>
  static bool Whole(Char* at, std::size_t size, Io io) {
    while (size > 0) {
      const ssize_t n = io(at, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  static bool ReadAll(int fd, void* data, std::size_t size) {
    return Whole(static_cast<char*>(data), size,
                 [fd](char* at, std::size_t n) { return ::read(fd, at, n); });
  }
  static bool WriteAll(int fd, const void* data, std::size_t size) {
    return Whole(static_cast<const char*>(data), size,
                 [fd](const char* at, std::size_t n) { return ::write(fd, at, n); });
  }

  // The child's part of one Feed.
  std::int64_t Run(std::uint16_t port, std::uint64_t count, double rate_hz,
                   std::int64_t& sent_total) {
    address_ = Loopback(port);
    for (std::size_t i = 0; i < datagrams_.size(); ++i) {
      iov_[i].iov_base = datagrams_[i].data();
      iov_[i].iov_len = datagrams_[i].size();
      std::memset(&messages_[i], 0, sizeof messages_[i]);
      messages_[i].msg_hdr.msg_name = &address_;
      messages_[i].msg_hdr.msg_namelen = sizeof address_;
      messages_[i].msg_hdr.msg_iov = &iov_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    const std::int64_t start = MonotonicNs();
    std::int64_t next = start;
    const std::int64_t period =
        rate_hz > 0 ? static_cast<std::int64_t>(1e9 * static_cast<double>(batch_) / rate_hz) : 0;
    std::size_t at = 0;
    for (std::uint64_t sent = 0; sent < count; sent += batch_) {
      if (period > 0) {
        next += period;
        timespec until{static_cast<time_t>(next / 1000000000),
                       static_cast<long>(next % 1000000000)};
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
      }
      std::size_t done = 0;
      while (done < batch_) {
        const int n =
            ::sendmmsg(fd, &messages_[at + done], static_cast<unsigned>(batch_ - done), 0);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      sent_total += static_cast<std::int64_t>(done);
      at = (at + batch_) % messages_.size();
    }
    const std::int64_t elapsed = MonotonicNs() - start;
    ::close(fd);
    return elapsed;
  }

  std::vector<Bytes> datagrams_;
  std::size_t batch_;
  sockaddr_in address_{};
  std::vector<iovec> iov_;
  std::vector<mmsghdr> messages_;
  std::uint64_t sent_ = 0;
  pid_t child_ = -1;
  int orders_ = -1;   // this process's end of the order pipe
  int results_ = -1;  // and of the result pipe
};

// Serves one stream connection on 127.0.0.1:<port> from a child process. Flat out it writes all
// frames at once per call, `repeat` times over; paced it writes one frame at a time at the rate and
// notes the moment of each write in memory shared with this process (SendNs), by frame index.
class StreamFeeder {
 public:
  explicit StreamFeeder(const std::vector<Bytes>& frames) {
    for (const Bytes& frame : frames) {
      offsets_.push_back(buffer_.size());
      buffer_.insert(buffer_.end(), frame.begin(), frame.end());
    }
    offsets_.push_back(buffer_.size());
    void* shared = ::mmap(nullptr, sizeof(std::int64_t) * frames.size(), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    send_ns_ = shared == MAP_FAILED ? nullptr : static_cast<std::int64_t*>(shared);
  }
  ~StreamFeeder() {
    Stop();
    if (send_ns_ != nullptr) ::munmap(send_ns_, sizeof(std::int64_t) * (offsets_.size() - 1));
  }
  StreamFeeder(const StreamFeeder&) = delete;
  StreamFeeder& operator=(const StreamFeeder&) = delete;

  std::size_t Frames() const { return offsets_.size() - 1; }
  std::size_t Size() const { return buffer_.size(); }
  // Moment (MonotonicNs) frame `index` was written in paced mode; 0 before.
  std::int64_t SendNs(std::size_t index) const {
    return send_ns_ != nullptr && index < Frames() ? send_ns_[index] : 0;
  }

  // Listens on the port and starts the writer, which accepts one client within 20 s. With
  // `hold_open` the writer leaves the connection open once done until the client closes it (so
  // that the client's reading thread lives on to be measured); else it ends its side.
  bool Start(std::uint16_t port, std::uint64_t repeat, double rate_hz, bool hold_open = false) {
    Stop();
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in address = Loopback(port);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0) {
      ::close(listener);
      return false;
    }
    if (send_ns_ != nullptr) std::memset(send_ns_, 0, sizeof(std::int64_t) * Frames());
    child_ = ::fork();
    if (child_ < 0) {
      ::close(listener);
      return false;
    }
    if (child_ == 0) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 20000) == 1) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client >= 0) {
          ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
          Write(client, repeat, rate_hz);
          if (!hold_open) ::shutdown(client, SHUT_WR);
          // Let the reader take what is queued before the connection goes.
          char sink[256];
          pollfd q{client, POLLIN, 0};
          while (::poll(&q, 1, 30000) == 1 && ::recv(client, sink, sizeof sink, 0) > 0) {
          }
          ::close(client);
        }
      }
      ::_exit(0);
    }
    ::close(listener);
    return true;
  }

  void Wait() {
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }
  void Stop() {
    if (child_ > 0) ::kill(child_, SIGTERM);
    Wait();
  }

 private:
  void Write(int client, std::uint64_t repeat, double rate_hz) {
    if (rate_hz <= 0) {
      for (std::uint64_t r = 0; r < repeat; ++r) {
        std::size_t at = 0;
        while (at < buffer_.size()) {
          const ssize_t n = ::send(client, buffer_.data() + at, buffer_.size() - at, MSG_NOSIGNAL);
          if (n <= 0) return;
          at += static_cast<std::size_t>(n);
        }
      }
      return;
    }
    const std::int64_t period = static_cast<std::int64_t>(1e9 / rate_hz);
    std::int64_t next = MonotonicNs();
    for (std::size_t i = 0; i < Frames(); ++i) {
      next += period;
      timespec until{static_cast<time_t>(next / 1000000000), static_cast<long>(next % 1000000000)};
      ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
      if (send_ns_ != nullptr) send_ns_[i] = MonotonicNs();
      const std::size_t size = offsets_[i + 1] - offsets_[i];
      if (::send(client, buffer_.data() + offsets_[i], size, MSG_NOSIGNAL) <= 0) return;
    }
  }

  std::vector<std::uint8_t> buffer_;
  std::vector<std::size_t> offsets_;
  std::int64_t* send_ns_ = nullptr;
  pid_t child_ = -1;
};

}  // namespace tovik::bench
