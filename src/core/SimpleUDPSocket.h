// Datagram channel to one peer, the legacy link's connection to the tracker.
#pragma once

#include <cstdint>

#include "core/PortableSocket.h"

namespace tovik::common {

// Sends datagrams to one peer and accepts only datagrams whose sender address is the peer's (any
// port).
//
// Thread: one reading and one writing thread at once; Close may come from any thread and wakes a
// blocked Read at once.
class SimpleUDPSocket {
 public:
  SimpleUDPSocket();
  // Closes the socket when it is still open.
  virtual ~SimpleUDPSocket();
  SimpleUDPSocket(const SimpleUDPSocket&) = delete;
  SimpleUDPSocket& operator=(const SimpleUDPSocket&) = delete;

  // Opens a datagram socket to the peer (dotted IPv4 text) at port (low 16 bits used) with the
  // receive time-out in milliseconds (0: none), closing an open socket first. The socket's own
  // port is a free one the system picks at the first send (no address reuse). 0, or -1 (socket
  // closed) when the text does not parse, is 0.0.0.0, or the platform refuses.
  int Open(const char* peer_address, const std::int32_t& port,
           const std::int32_t& receive_timeout_ms);
  // Sends one datagram to the peer. Bytes sent, or -1 (a result of 0 or less, closed socket).
  virtual int Write(const void* data, const std::int32_t& length);
  // Receives one datagram (flags: kReadPeek or none). Bytes received when above 0 and sent from
  // the peer's address; else -1 and the datagram is gone: another sender, an empty datagram, one
  // longer than size, the time-out, an error or a closed socket.
  virtual int Read(void* buffer, const std::int32_t& size, const std::int32_t& flags);
  // Releases the socket and wakes a blocked Read. True.
  virtual bool Close();

  bool IsOpen() const { return socket_.IsOpen(); }
  // Receive buffer of the open socket: asked for, and in force (-1 when closed).
  bool SetReceiveBufferSize(int bytes) { return socket_.SetReceiveBufferSize(bytes); }
  int GetReceiveBufferSize() const { return socket_.GetReceiveBufferSize(); }
  // Local endpoint of the socket (its port is chosen at the first Write).
  bool GetLocalEndpoint(Ipv4Endpoint* local) const { return socket_.GetLocalEndpoint(local); }

 private:
  PortableSocket socket_;
  Ipv4Endpoint peer_;  // written by Open only, before the socket is used
};

}  // namespace tovik::common
