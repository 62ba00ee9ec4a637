// Base of the stream and broadcast socket classes: one socket with write, read and close.
#pragma once

#include <cstdint>

#include "core/PortableSocket.h"

namespace tovik::common {

// One socket handle, closed on Close or destruction. Not used alone: SimpleTCPClientSocket
// connects it, SimpleBroadcastSocket opens it as a datagram socket. No logging, no buffers.
//
// Thread: one reading and one writing thread may use a socket at once; Close may come from any
// thread and wakes a blocked Read at once.
class SimpleTCPSocket {
 public:
  SimpleTCPSocket();
  // Closes the socket when it is open.
  virtual ~SimpleTCPSocket();
  SimpleTCPSocket(const SimpleTCPSocket&) = delete;
  SimpleTCPSocket& operator=(const SimpleTCPSocket&) = delete;

  // Sends length bytes once (never raising SIGPIPE). Bytes sent, or -1 (closed socket, error).
  virtual int Write(const void* data, const std::int32_t& length);
  // Receives at most size bytes; flags are kReadPeek and/or kReadWaitAll (any other bit: -1).
  // Bytes received, 0 when the peer closed the connection, -1 on a closed socket, an error or the
  // receive time-out; a wait-all read that got fewer bytes than size is -1.
  virtual int Read(void* buffer, const std::int32_t& size, const std::int32_t& flags);
  // Releases the socket, also one that never connected, and wakes a thread blocked in Read.
  // True (a closed socket stays closed).
  virtual bool Close();

  bool IsOpen() const { return socket_.IsOpen(); }

 protected:
  PortableSocket socket_;
};

}  // namespace tovik::common
