// Portable IPv4 socket layer: the POSIX implementation.
#include "core/PortableSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace tovik::common {

// Acquire hands each call its own copy of the shared pointer. A Close on another thread therefore
// drops only the socket's reference, and the destructor closes the number once the last call
// holding it returns, so the number cannot be reused for another socket while a call still uses
// it.
struct PortableSocket::Descriptor {
  Descriptor(int descriptor, SocketType socket_type) : fd(descriptor), type(socket_type) {}
  ~Descriptor() { ::close(fd); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  const int fd;
  const SocketType type;
  // Set by Close before it wakes the blocked calls, so they report failure rather than what the
  // shut-down made the platform return (an end of stream or an empty datagram).
  std::atomic<bool> closed{false};
};

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in ToSockaddr(const Ipv4Endpoint& endpoint) {
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  address.sin_addr.s_addr = htonl(endpoint.address);
  return address;
}

Ipv4Endpoint FromSockaddr(const sockaddr_in& address) {
  Ipv4Endpoint endpoint;
  endpoint.address = ntohl(address.sin_addr.s_addr);
  endpoint.port = ntohs(address.sin_port);
  return endpoint;
}

// A bit other than kReadPeek or kReadWaitAll refuses the whole call rather than being ignored.
bool MapReadFlags(int flags, int* platform_flags) {
  if ((flags & ~(kReadPeek | kReadWaitAll)) != 0) return false;
  *platform_flags =
      ((flags & kReadPeek) != 0 ? MSG_PEEK : 0) | ((flags & kReadWaitAll) != 0 ? MSG_WAITALL : 0);
  return true;
}

// Milliseconds left until the deadline for poll: -1 (no limit) when there is none.
int RemainingMs(bool limited, Clock::time_point deadline) {
  if (!limited) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A passed deadline gives 0, so poll returns at once. A negative value would make poll wait
  // without limit.
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

}  // namespace

bool ParseIpv4(const char* text, std::uint32_t* address) {
  if (text == nullptr || address == nullptr) return false;
  in_addr parsed;
  // The address comes back in host byte order, as do all addresses in this layer.
  if (inet_pton(AF_INET, text, &parsed) != 1) return false;
  *address = ntohl(parsed.s_addr);
  return true;
}

// Dotted text needs no lookup. Otherwise the resolver's first IPv4 entry is taken, and the stream
// hint keeps one entry per address rather than one per socket type.
bool ResolveIpv4(const char* host, std::uint32_t* address) {
  if (host == nullptr || host[0] == '\0' || address == nullptr) return false;
  if (ParseIpv4(host, address)) return true;
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  bool ok = false;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr != nullptr &&
        entry->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in ipv4;
      std::memcpy(&ipv4, entry->ai_addr, sizeof(ipv4));
      *address = ntohl(ipv4.sin_addr.s_addr);
      ok = true;
      break;
    }
  }
  // The list is freed whether or not an entry was found.
  freeaddrinfo(found);
  return ok;
}

void FormatIpv4(std::uint32_t address, char (&text)[kIpv4TextSize]) {
  in_addr value;
  value.s_addr = htonl(address);
  // On failure the text is made empty rather than left unwritten.
  if (inet_ntop(AF_INET, &value, text, sizeof(text)) == nullptr) text[0] = '\0';
}

PortableSocket::PortableSocket() = default;

PortableSocket::~PortableSocket() { Close(); }

// The copy is taken under the lock and used without it; holding it keeps the descriptor open for
// the whole call.
std::shared_ptr<PortableSocket::Descriptor> PortableSocket::Acquire() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return descriptor_;
}

// A socket held before is closed first: it is shut down at once and released when its in-flight
// calls end.
void PortableSocket::Adopt(std::shared_ptr<Descriptor> descriptor) {
  Close();
  std::lock_guard<std::mutex> lock(mutex_);
  descriptor_ = std::move(descriptor);
}

bool PortableSocket::Open(SocketType type) {
  // SOCK_CLOEXEC keeps the descriptor out of programs started with exec.
  const int fd =
      ::socket(AF_INET, (type == SocketType::kStream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC,
               type == SocketType::kStream ? IPPROTO_TCP : IPPROTO_UDP);
  if (fd < 0) {
    // A failed Open also closes any socket held before, so the object is closed after every
    // failure.
    Close();
    return false;
  }
  try {
    Adopt(std::make_shared<Descriptor>(fd, type));
  } catch (...) {
    ::close(fd);
    return false;
  }
  return true;
}

bool PortableSocket::OpenBoundDatagram(const Ipv4Endpoint& local) {
  // SO_REUSEADDR must be set before Bind to apply to it. A failure at any step closes the socket.
  if (Open(SocketType::kDatagram) && SetReuseAddress(true) && Bind(local)) return true;
  Close();
  return false;
}

bool PortableSocket::OpenListening(const Ipv4Endpoint& local, int backlog) {
  if (Open(SocketType::kStream) && SetReuseAddress(true) && Bind(local)) {
    auto descriptor = Acquire();
    // Non-blocking, so that a connection reset between the wait and accept cannot block Accept.
    if (descriptor && ::listen(descriptor->fd, backlog) == 0) {
      const int flags = ::fcntl(descriptor->fd, F_GETFL);
      if (flags >= 0 && ::fcntl(descriptor->fd, F_SETFL, flags | O_NONBLOCK) == 0) return true;
    }
  }
  Close();
  return false;
}

bool PortableSocket::IsOpen() const { return Acquire() != nullptr; }

// Close always returns true, even when nothing was open. The swap under the lock means two
// concurrent Close calls shut the socket down only once.
bool PortableSocket::Close() {
  std::shared_ptr<Descriptor> descriptor;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    descriptor.swap(descriptor_);
  }
  if (!descriptor) return true;
  descriptor->closed.store(true);
  // Shutting down wakes every call blocked on the socket: receives, sends, a connect in progress
  // and accept. It fails on a socket that never connected; the descriptor is released regardless,
  // by the last holder of it.
  ::shutdown(descriptor->fd, SHUT_RDWR);
  return true;
}

bool PortableSocket::SetIntOption(int level, int name, int value) {
  auto descriptor = Acquire();
  return descriptor && ::setsockopt(descriptor->fd, level, name, &value, sizeof(value)) == 0;
}

// Zero or a negative value gives a zero timeval, which SO_RCVTIMEO treats as no timeout. 1500 ms
// becomes 1 s and 500000 µs.
bool PortableSocket::SetReceiveTimeout(std::int32_t milliseconds) {
  auto descriptor = Acquire();
  if (!descriptor) return false;
  timeval timeout{};
  if (milliseconds > 0) {
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
  }
  return ::setsockopt(descriptor->fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) == 0;
}

bool PortableSocket::SetReceiveBufferSize(int bytes) {
  return SetIntOption(SOL_SOCKET, SO_RCVBUF, bytes);
}

// Returns -1 when the socket is closed or the query fails.
int PortableSocket::GetReceiveBufferSize() const {
  auto descriptor = Acquire();
  if (!descriptor) return -1;
  int value = 0;
  socklen_t length = sizeof(value);
  if (::getsockopt(descriptor->fd, SOL_SOCKET, SO_RCVBUF, &value, &length) != 0) return -1;
  return value;
}

bool PortableSocket::SetBroadcast(bool on) {
  return SetIntOption(SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
}

bool PortableSocket::SetReuseAddress(bool on) {
  return SetIntOption(SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}

bool PortableSocket::SetNoDelay(bool on) {
  return SetIntOption(IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

bool PortableSocket::SetMulticastTtl(int ttl) {
  return SetIntOption(IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

bool PortableSocket::SetMulticastLoop(bool on) {
  return SetIntOption(IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0);
}

// Addresses come in host byte order and are converted with htonl, as for the group calls below.
bool PortableSocket::SetMulticastInterface(std::uint32_t interface_address) {
  auto descriptor = Acquire();
  if (!descriptor) return false;
  in_addr value;
  value.s_addr = htonl(interface_address);
  return ::setsockopt(descriptor->fd, IPPROTO_IP, IP_MULTICAST_IF, &value, sizeof(value)) == 0;
}

bool PortableSocket::JoinMulticastGroup(std::uint32_t group, std::uint32_t interface_address) {
  auto descriptor = Acquire();
  if (!descriptor) return false;
  ip_mreq request;
  request.imr_multiaddr.s_addr = htonl(group);
  request.imr_interface.s_addr = htonl(interface_address);
  return ::setsockopt(descriptor->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) ==
         0;
}

bool PortableSocket::LeaveMulticastGroup(std::uint32_t group, std::uint32_t interface_address) {
  auto descriptor = Acquire();
  if (!descriptor) return false;
  ip_mreq request;
  request.imr_multiaddr.s_addr = htonl(group);
  request.imr_interface.s_addr = htonl(interface_address);
  return ::setsockopt(descriptor->fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof(request)) ==
         0;
}

bool PortableSocket::Bind(const Ipv4Endpoint& local) {
  auto descriptor = Acquire();
  if (!descriptor) return false;
  const sockaddr_in address = ToSockaddr(local);
  return ::bind(descriptor->fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

// Also false when the local address is not IPv4.
bool PortableSocket::GetLocalEndpoint(Ipv4Endpoint* local) const {
  auto descriptor = Acquire();
  if (!descriptor || local == nullptr) return false;
  sockaddr_in address;
  socklen_t length = sizeof(address);
  if (::getsockname(descriptor->fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET) {
    return false;
  }
  *local = FromSockaddr(address);
  return true;
}

bool PortableSocket::Connect(const Ipv4Endpoint& remote, std::int32_t timeout_ms) {
  // The any address is refused as a destination, as in SendTo.
  if (remote.address == kIpv4Any) return false;
  auto descriptor = Acquire();
  if (!descriptor) return false;
  const int fd = descriptor->fd;
  const int flags = ::fcntl(fd, F_GETFL);
  // The socket is non-blocking only for the connect. Its original flags are put back below
  // whatever the outcome.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;

  // Connecting without blocking lets the wait have a deadline; Close wakes the poll below.
  const sockaddr_in address = ToSockaddr(remote);
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  // After EINPROGRESS, or an interrupted connect, the handshake goes on in the background, so its
  // end is awaited as writability.
  if (!connected && (errno == EINPROGRESS || errno == EINTR)) {
    // A timeout of 0 or below waits without limit.
    const bool limited = timeout_ms > 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
    for (;;) {
      pollfd entry{fd, POLLOUT, 0};
      const int ready = ::poll(&entry, 1, RemainingMs(limited, deadline));
      // An interrupted poll restarts with the time left, unless Close has run.
      if (ready < 0 && errno == EINTR && !descriptor->closed.load()) continue;
      // Writable means the attempt has ended, and SO_ERROR tells whether it succeeded. A timeout
      // (ready 0) leaves connected false.
      if (ready > 0) {
        int error = 0;
        socklen_t length = sizeof(error);
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      }
      break;
    }
  }
  // Failing to restore the flags counts as failure, since the socket would stay non-blocking.
  if (::fcntl(fd, F_SETFL, flags) != 0) connected = false;
  // A connect that Close's shutdown ended is reported as failed.
  return connected && !descriptor->closed.load();
}

// Waits for the listening socket (non-blocking since OpenListening) to become readable, then
// accepts. The timeout rules match Connect's. Adopt closes any socket the client held before.
bool PortableSocket::Accept(PortableSocket& client, std::int32_t timeout_ms, Ipv4Endpoint* peer) {
  auto descriptor = Acquire();
  if (!descriptor) return false;
  const bool limited = timeout_ms > 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
  for (;;) {
    pollfd entry{descriptor->fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, RemainingMs(limited, deadline));
    // Checked before the poll result, so a wake-up caused by Close returns false even though poll
    // reports the socket ready.
    if (descriptor->closed.load()) return false;
    if (ready < 0 && errno == EINTR) continue;
    // Zero means the wait timed out; any other poll error fails.
    if (ready <= 0) return false;
    sockaddr_in address;
    socklen_t length = sizeof(address);
    const int fd =
        ::accept4(descriptor->fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      // The connection went away between the wait and the accept: wait for the next one.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) {
        // A bounded wait stops retrying once the deadline has passed. Otherwise the next poll gets
        // only the time left.
        if (limited && Clock::now() >= deadline) return false;
        continue;
      }
      return false;
    }
    try {
      client.Adopt(std::make_shared<Descriptor>(fd, SocketType::kStream));
    } catch (...) {
      ::close(fd);
      return false;
    }
    // The peer is written only on success.
    if (peer != nullptr) *peer = FromSockaddr(address);
    return true;
  }
}

// MSG_NOSIGNAL makes a write to a stream whose peer has gone fail with -1 instead of raising
// SIGPIPE. A partial count is returned as is, without sending the rest. Length 0 with null data is
// allowed.
int PortableSocket::Send(const void* data, std::int32_t length) {
  if (length < 0 || (length > 0 && data == nullptr)) return -1;
  auto descriptor = Acquire();
  if (!descriptor) return -1;
  for (;;) {
    const ssize_t sent =
        ::send(descriptor->fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    // Retries after a signal, unless Close has run in the meantime.
    if (sent < 0 && errno == EINTR && !descriptor->closed.load()) continue;
    return sent < 0 ? -1 : static_cast<int>(sent);
  }
}

int PortableSocket::Receive(void* buffer, std::int32_t size, int flags) {
  return ReceiveFrom(buffer, size, flags, nullptr);
}

int PortableSocket::SendTo(const void* data, std::int32_t length, const Ipv4Endpoint& remote) {
  if (length < 0 || (length > 0 && data == nullptr) || remote.address == kIpv4Any) return -1;
  auto descriptor = Acquire();
  if (!descriptor) return -1;
  const sockaddr_in address = ToSockaddr(remote);
  for (;;) {
    const ssize_t sent =
        ::sendto(descriptor->fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    if (sent < 0 && errno == EINTR && !descriptor->closed.load()) continue;
    return sent < 0 ? -1 : static_cast<int>(sent);
  }
}

// Returns the bytes received, or 0 at end of stream or for an empty datagram. Returns -1 on a
// platform error, after Close, for a datagram larger than size, or for a short stream read with
// kReadWaitAll.
int PortableSocket::ReceiveFrom(void* buffer, std::int32_t size, int flags, Ipv4Endpoint* sender) {
  int platform_flags = 0;
  if (!MapReadFlags(flags, &platform_flags)) return -1;
  if (size < 0 || (size > 0 && buffer == nullptr)) return -1;
  auto descriptor = Acquire();
  if (!descriptor) return -1;
  const bool datagram = descriptor->type == SocketType::kDatagram;
  // On a datagram socket the platform then reports the datagram's whole length, so a datagram
  // that did not fit is seen and refused rather than silently cut.
  if (datagram) platform_flags |= MSG_TRUNC;
  sockaddr_in address;
  // Zeroed so that a sender the platform leaves unfilled reads as address 0, port 0.
  std::memset(&address, 0, sizeof(address));
  ssize_t received;
  for (;;) {
    socklen_t length = sizeof(address);
    received = ::recvfrom(descriptor->fd, buffer, static_cast<std::size_t>(size), platform_flags,
                          reinterpret_cast<sockaddr*>(&address), &length);
    if (received < 0 && errno == EINTR && !descriptor->closed.load()) continue;
    break;
  }
  // Data that arrived together with a Close is still refused.
  if (descriptor->closed.load() || received < 0) return -1;
  // Example: a 1500-byte datagram read into a 1024-byte buffer reports 1500, which exceeds 1024,
  // so the call returns -1. Without kReadPeek the datagram is gone.
  if (datagram && received > size) return -1;
  // A kReadWaitAll read cut short, such as when the peer closes partway, is refused. An end of
  // stream (0) still passes.
  if (!datagram && (flags & kReadWaitAll) != 0 && received > 0 && received < size) return -1;
  if (sender != nullptr) *sender = FromSockaddr(address);
  return static_cast<int>(received);
}

// Null or closed sockets count as ready at once, and only their count is returned, with no
// polling. Otherwise returns the number ready, 0 on timeout, or -1 on error or bad arguments. A
// timeout of 0 or below waits without limit.
int WaitForReadable(PortableSocket* const* sockets, int count, std::int32_t timeout_ms,
                    bool* ready) {
  if (count < 0 || (count > 0 && (sockets == nullptr || ready == nullptr))) return -1;
  // Holding each descriptor keeps its number valid during poll, even if another thread closes the
  // socket.
  std::vector<std::shared_ptr<PortableSocket::Descriptor>> held(static_cast<std::size_t>(count));
  std::vector<pollfd> entries(static_cast<std::size_t>(count));
  int closed = 0;
  for (int i = 0; i < count; ++i) {
    ready[i] = false;
    if (sockets[i] != nullptr) held[i] = sockets[i]->Acquire();
    if (!held[i]) {
      ready[i] = true;
      ++closed;
      entries[i] = pollfd{-1, 0, 0};
    } else {
      entries[i] = pollfd{held[i]->fd, POLLIN, 0};
    }
  }
  if (closed > 0) return closed;
  const bool limited = timeout_ms > 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
  for (;;) {
    const int result = ::poll(entries.data(), entries.size(), RemainingMs(limited, deadline));
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return result < 0 ? -1 : 0;
    int count_ready = 0;
    for (int i = 0; i < count; ++i) {
      // Any revents counts, errors and hang-ups included. A socket closed during the wait also
      // counts, so the caller's next read reports the failure instead of waiting again.
      ready[i] = entries[i].revents != 0 || held[i]->closed.load();
      if (ready[i]) ++count_ready;
    }
    return count_ready;
  }
}

// A null or empty address leaves local.address at its default. Text that does not parse fails.
// Broadcast is enabled and the receive timeout follows SetReceiveTimeout's rules. Every failure
// leaves the socket closed.
bool UdpServerSocket::Open(const char* address, std::int32_t port,
                           std::int32_t receive_timeout_ms) {
  Ipv4Endpoint local;
  local.port = ToPort(port);
  if (address != nullptr && address[0] != '\0' && !ParseIpv4(address, &local.address)) {
    socket_.Close();
    return false;
  }
  if (!socket_.OpenBoundDatagram(local) || !socket_.SetBroadcast(true) ||
      !socket_.SetReceiveTimeout(receive_timeout_ms)) {
    socket_.Close();
    return false;
  }
  return true;
}

// Returns 0 when the socket is closed or the query fails.
std::uint16_t UdpServerSocket::GetLocalPort() const {
  Ipv4Endpoint local;
  return socket_.GetLocalEndpoint(&local) ? local.port : 0;
}

}  // namespace tovik::common
