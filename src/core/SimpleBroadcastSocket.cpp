// Datagram socket that broadcasts a discovery request and receives the replies with their senders.
#include "core/SimpleBroadcastSocket.h"

namespace tovik::common {

SimpleBroadcastSocket::SimpleBroadcastSocket() = default;

void SimpleBroadcastSocket::SetSender(std::uint32_t address) {
  std::lock_guard<std::mutex> lock(sender_mutex_);
  sender_address_ = address;
  FormatIpv4(address, sender_text_);
}

bool SimpleBroadcastSocket::Open(const std::int32_t& port) {
  destination_.address = kIpv4Broadcast;
  destination_.port = ToPort(port);
  if (!socket_.Open(SocketType::kDatagram) || !socket_.SetBroadcast(true) ||
      !socket_.SetReceiveTimeout(kReceiveTimeoutMs)) {
    socket_.Close();
    return false;
  }
  SetSender(kIpv4Any);
  return true;
}

int SimpleBroadcastSocket::Broadcast(const void* data, const std::int32_t& length) {
  // Without address reuse, like the link's socket: the port picked at the first send must not be
  // one that a device on this host is bound to.
  if (!socket_.IsOpen() || !socket_.SetBroadcast(true)) return -1;
  return socket_.SendTo(data, length, destination_);
}

int SimpleBroadcastSocket::ReceiveFrom(void* buffer, const std::int32_t& size,
                                       const std::int32_t& flags) {
  // Room for the terminating zero is kept out of what the platform may fill.
  if (buffer == nullptr || size < 1) return -1;
  Ipv4Endpoint sender;
  const int received = socket_.ReceiveFrom(buffer, size - 1, flags, &sender);
  if (received < 0) return -1;
  SetSender(sender.address);
  static_cast<char*>(buffer)[received] = '\0';
  return received;
}

void SimpleBroadcastSocket::GetSenderAddress(const char*& address) {
  std::lock_guard<std::mutex> lock(sender_mutex_);
  address = sender_text_;
}

}  // namespace tovik::common
