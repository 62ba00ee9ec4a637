// TCP client socket of the protobuf links: connect with a receive time-out and no Nagle delay.
#pragma once

#include <cstdint>

#include "core/SimpleTCPSocket.h"

namespace tovik::common {

// Thread: as SimpleTCPSocket; Close from another thread also ends a Connect in progress.
class SimpleTCPClientSocket : public SimpleTCPSocket {
 public:
  // Longest wait for the connection to be accepted (the platform's own wait can be minutes).
  static constexpr std::int32_t kConnectTimeoutMs = 5000;

  SimpleTCPClientSocket() = default;
  ~SimpleTCPClientSocket() override = default;

  // Connects to host (dotted address or name) at port (low 16 bits used), with the receive time-out
  // in milliseconds for every later Read (0: none) and Nagle's algorithm off. An open socket is
  // closed first. False on any failure, the socket then closed: empty host, unresolvable name,
  // address 0.0.0.0, refused or timed-out connection.
  virtual bool Connect(const char* host, const std::int32_t& port,
                       const std::int32_t& receive_timeout_ms);
};

}  // namespace tovik::common
