// Datagram channel to one peer, the legacy link's connection to the tracker.
#include "core/SimpleUDPSocket.h"

namespace tovik::common {

SimpleUDPSocket::SimpleUDPSocket() = default;

SimpleUDPSocket::~SimpleUDPSocket() { socket_.Close(); }

int SimpleUDPSocket::Open(const char* peer_address, const std::int32_t& port,
                          const std::int32_t& receive_timeout_ms) {
  socket_.Close();
  Ipv4Endpoint peer;
  peer.port = ToPort(port);
  if (!ParseIpv4(peer_address, &peer.address) || peer.address == kIpv4Any) return -1;
  peer_ = peer;
  // No address reuse: the socket's port is picked by the system at the first send, and here a
  // socket that allows reuse may be given a port another such socket holds, the tracker's own
  // port included, whose replies then never reach this socket.
  if (!socket_.Open(SocketType::kDatagram) || !socket_.SetReceiveTimeout(receive_timeout_ms)) {
    socket_.Close();
    return -1;
  }
  return 0;
}

int SimpleUDPSocket::Write(const void* data, const std::int32_t& length) {
  const int sent = socket_.SendTo(data, length, peer_);
  return sent > 0 ? sent : -1;
}

int SimpleUDPSocket::Read(void* buffer, const std::int32_t& size, const std::int32_t& flags) {
  Ipv4Endpoint sender;
  const int received = socket_.ReceiveFrom(buffer, size, flags, &sender);
  if (received <= 0 || sender.address != peer_.address) return -1;
  return received;
}

bool SimpleUDPSocket::Close() { return socket_.Close(); }

}  // namespace tovik::common
