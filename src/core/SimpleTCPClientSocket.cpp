// TCP client socket of the protobuf links: connect with a receive time-out and no Nagle delay.
#include "core/SimpleTCPClientSocket.h"

namespace tovik::common {

bool SimpleTCPClientSocket::Connect(const char* host, const std::int32_t& port,
                                    const std::int32_t& receive_timeout_ms) {
  Ipv4Endpoint remote;
  remote.port = ToPort(port);
  // 0.0.0.0 is refused: it would quietly reach this machine instead of a tracker.
  if (!ResolveIpv4(host, &remote.address) || remote.address == kIpv4Any ||
      !socket_.Open(SocketType::kStream) || !socket_.SetReceiveTimeout(receive_timeout_ms) ||
      !socket_.SetNoDelay(true) || !socket_.Connect(remote, kConnectTimeoutMs)) {
    Close();
    return false;
  }
  return true;
}

}  // namespace tovik::common
