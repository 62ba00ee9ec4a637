// Portable IPv4 socket layer: the few socket calls the links need, behind one small interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tovik::common {

// Flags of PortableSocket::Receive and ReceiveFrom. They are the layer's own values, mapped to the
// platform's flags inside it, so no platform number can be passed by mistake: any other bit set
// makes the call fail.
constexpr int kReadPeek = 0x100;     // leave the bytes queued for the next read
constexpr int kReadWaitAll = 0x200;  // stream sockets: wait until the whole size arrived

// Room for the longest dotted-decimal IPv4 text, "255.255.255.255", and its terminating zero.
constexpr std::size_t kIpv4TextSize = 16;

// IPv4 addresses in host byte order.
constexpr std::uint32_t kIpv4Any = 0x00000000u;
constexpr std::uint32_t kIpv4Loopback = 0x7F000001u;
constexpr std::uint32_t kIpv4Broadcast = 0xFFFFFFFFu;

// An IPv4 address and a port, both in host byte order.
struct Ipv4Endpoint {
  std::uint32_t address = kIpv4Any;
  std::uint16_t port = 0;
};

// Port numbers are given as plain integers; only their low 16 bits are used.
constexpr std::uint16_t ToPort(std::int64_t port) {
  return static_cast<std::uint16_t>(port & 0xFFFF);
}

// Parses a dotted-decimal IPv4 text. False (address untouched) when it is not one.
bool ParseIpv4(const char* text, std::uint32_t* address);
// Parses a dotted address or looks a host name up (IPv4 only; thread-safe). False when nothing is
// found or the text is null or empty.
bool ResolveIpv4(const char* host, std::uint32_t* address);
// Writes the dotted-decimal text of the address into text.
void FormatIpv4(std::uint32_t address, char (&text)[kIpv4TextSize]);

enum class SocketType { kStream, kDatagram };

// One IPv4 socket descriptor, always released: Close (and the destructor) closes it whether or not
// the socket was ever connected. Close may be called while other threads are blocked in a call on
// the same socket: it wakes them at once (their calls fail with -1 or false) and the descriptor is
// released when the last of those calls has returned, so its number is never reused under them.
//
// Results: counts are bytes or -1 on any error, time-out or a socket closed meanwhile; 0 from a
// stream read means the peer closed the connection.
//
// Thread: every member may be called from any thread; one reading and one writing thread at a time
// per socket (the platform does not order two concurrent readers).
class PortableSocket {
 public:
  PortableSocket();
  ~PortableSocket();
  PortableSocket(const PortableSocket&) = delete;
  PortableSocket& operator=(const PortableSocket&) = delete;

  // Creates a socket of the type, closing an open one first. False when the platform refuses.
  bool Open(SocketType type);
  // Opens a datagram socket bound to the local endpoint (address reuse on, so several sockets of a
  // process can share a broadcast port). False, and closed, on failure.
  bool OpenBoundDatagram(const Ipv4Endpoint& local);
  // Opens a stream socket listening on the local endpoint (address reuse on). False, and closed,
  // on failure.
  bool OpenListening(const Ipv4Endpoint& local, int backlog);
  bool IsOpen() const;
  // Releases the descriptor (see the class comment) and wakes every call blocked on it. Always
  // true; closing a closed socket does nothing.
  bool Close();

  // Receive time-out in milliseconds for Receive, ReceiveFrom; 0 or less waits without limit.
  bool SetReceiveTimeout(std::int32_t milliseconds);
  bool SetBroadcast(bool on);
  // Asks for a receive buffer of `bytes`; the platform may grant another size (see the next).
  bool SetReceiveBufferSize(int bytes);
  // The receive buffer size in force, in bytes as the platform counts them; -1 on error.
  int GetReceiveBufferSize() const;
  bool SetReuseAddress(bool on);
  bool SetNoDelay(bool on);
  bool SetMulticastTtl(int ttl);
  bool SetMulticastLoop(bool on);
  // Interface (by its address) that multicast datagrams leave from.
  bool SetMulticastInterface(std::uint32_t interface_address);
  bool JoinMulticastGroup(std::uint32_t group, std::uint32_t interface_address = kIpv4Any);
  bool LeaveMulticastGroup(std::uint32_t group, std::uint32_t interface_address = kIpv4Any);

  bool Bind(const Ipv4Endpoint& local);
  // Local address and port (for example the ephemeral port chosen at the first send).
  bool GetLocalEndpoint(Ipv4Endpoint* local) const;

  // Connects, waiting at most timeout_ms (0 or less: as long as the platform does). Address
  // 0.0.0.0 is refused: some platforms would silently reach the local host.
  bool Connect(const Ipv4Endpoint& remote, std::int32_t timeout_ms);
  // Waits up to timeout_ms (0 or less: without limit) for a connection on a listening socket and
  // hands it to client (closing what client held). peer, when given, receives its endpoint.
  bool Accept(PortableSocket& client, std::int32_t timeout_ms, Ipv4Endpoint* peer = nullptr);

  // Sends once, never raising SIGPIPE; bytes sent or -1.
  int Send(const void* data, std::int32_t length);
  // Receives at most size bytes with kReadPeek and/or kReadWaitAll. A wait-all read that ends
  // with fewer bytes than asked (time-out, peer closed) is -1. On a datagram socket a datagram
  // larger than size is -1 and is gone (unless peeked).
  int Receive(void* buffer, std::int32_t size, int flags);
  // Sends one datagram; address 0.0.0.0 is refused.
  int SendTo(const void* data, std::int32_t length, const Ipv4Endpoint& remote);
  // Receives one datagram as Receive does and gives its sender.
  int ReceiveFrom(void* buffer, std::int32_t size, int flags, Ipv4Endpoint* sender);

 private:
  struct Descriptor;
  friend int WaitForReadable(PortableSocket* const* sockets, int count, std::int32_t timeout_ms,
                             bool* ready);

  std::shared_ptr<Descriptor> Acquire() const;
  void Adopt(std::shared_ptr<Descriptor> descriptor);
  bool SetIntOption(int level, int name, int value);

  mutable std::mutex mutex_;  // guards descriptor_ only; no platform call runs under it
  std::shared_ptr<Descriptor> descriptor_;
};

// Waits up to timeout_ms (0 or less: without limit) until at least one of the sockets has data to
// read (or a connection to accept, or was closed). ready[i] tells which. Result: the number of
// ready sockets, 0 on time-out, -1 on error. A closed socket counts as ready at once.
// Thread: any.
int WaitForReadable(PortableSocket* const* sockets, int count, std::int32_t timeout_ms,
                    bool* ready);

// A datagram socket bound to a local address and port that answers whoever wrote to it, as the
// simulated devices do. Thread: as PortableSocket.
class UdpServerSocket {
 public:
  // address: dotted IPv4 text (null or empty: 0.0.0.0, every interface, broadcasts included).
  // Closes an open socket first. False when the text does not parse or the port cannot be bound.
  bool Open(const char* address, std::int32_t port, std::int32_t receive_timeout_ms);
  bool Close() { return socket_.Close(); }
  bool IsOpen() const { return socket_.IsOpen(); }
  std::uint16_t GetLocalPort() const;
  int ReceiveFrom(void* buffer, std::int32_t size, Ipv4Endpoint* sender) {
    return socket_.ReceiveFrom(buffer, size, 0, sender);
  }
  int SendTo(const void* data, std::int32_t length, const Ipv4Endpoint& remote) {
    return socket_.SendTo(data, length, remote);
  }
  PortableSocket& Socket() { return socket_; }

 private:
  PortableSocket socket_;
};

}  // namespace tovik::common
