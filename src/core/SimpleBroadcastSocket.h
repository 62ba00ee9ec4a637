// Datagram socket that broadcasts a discovery request and receives the replies with their senders.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/PortableSocket.h"
#include "core/SimpleTCPSocket.h"

namespace tovik::common {

// Sends to 255.255.255.255 at a port and receives replies on the ephemeral port the first send
// binds. Only Close of the inherited operations is meant for it.
//
// Thread: one thread broadcasts and receives; Close may come from any thread and wakes a blocked
// ReceiveFrom; GetSenderAddress may be called from any thread.
class SimpleBroadcastSocket : public SimpleTCPSocket {
 public:
  static constexpr std::int32_t kReceiveTimeoutMs = 1000;

  SimpleBroadcastSocket();
  ~SimpleBroadcastSocket() override = default;

  // Receives one datagram into buffer, offering at most size - 1 bytes, and writes a zero byte
  // right after the data, so the buffer always holds the data and its terminating zero. Records the
  // sender. Bytes received, or -1: closed socket, error, the 1000 ms time-out, a datagram longer
  // than size - 1 bytes (it is dropped), size below 1, or a flag other than kReadPeek.
  virtual int ReceiveFrom(void* buffer, const std::int32_t& size, const std::int32_t& flags);
  // Sends one datagram to the broadcast destination (broadcast is set before each send; address
  // reuse never, so the port picked at the first send is a free one). Bytes sent, or -1 (not
  // open, error).
  virtual int Broadcast(const void* data, const std::int32_t& length);
  // Opens a broadcast datagram socket for the port (low 16 bits used) with a 1000 ms receive
  // time-out, closing an open one first, and clears the last sender to 0.0.0.0. False, and closed,
  // on failure.
  virtual bool Open(const std::int32_t& port);
  // Points address at the dotted text of the last sender ("0.0.0.0" before any reply). The text is
  // kept in this object and stays valid until the next ReceiveFrom or Open on it.
  virtual void GetSenderAddress(const char*& address);

 private:
  void SetSender(std::uint32_t address);

  Ipv4Endpoint destination_;
  std::mutex sender_mutex_;  // the sender is written by the receiving thread, read by others
  std::uint32_t sender_address_ = kIpv4Any;
  char sender_text_[kIpv4TextSize] = "0.0.0.0";
};

}  // namespace tovik::common
