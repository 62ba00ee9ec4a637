// The relay between the simulated legacy tracker and camera programs: text datagrams on loopback.
#include "sim_support/SimRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "sim_support/SimProgram.h"

namespace tovik::sim {

namespace {

bool ToAddress(const std::string& address, std::uint16_t port, sockaddr_in& out) {
  if (!IsLoopbackAddress(address)) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  return ::inet_pton(AF_INET, address.c_str(), &out.sin_addr) == 1;
}

}  // namespace

RelaySocket::~RelaySocket() { Close(); }

// Reopening closes the previous socket first. A failed bind closes the new one, leaving fd_ at -1.
bool RelaySocket::Open(const std::string& address, std::uint16_t port) {
  Close();
  sockaddr_in addr{};
  if (!ToAddress(address, port, addr)) return false;
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    Close();
    return false;
  }
  return true;
}

void RelaySocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RelaySocket::Send(const RelayMessage& message, const std::string& address,
                       std::uint16_t port) {
  sockaddr_in to{};
  if (fd_ < 0 || !ToAddress(address, port, to)) return false;
  // On the wire, a message is its verb, a space and the decimal value: {"mode", 3} goes out as
  // "mode 3". Only a full-length send counts as success.
  const std::string text = message.verb + " " + std::to_string(message.value);
  return ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof(to)) == static_cast<ssize_t>(text.size());
}

std::optional<RelayMessage> RelaySocket::Receive(std::chrono::milliseconds timeout,
                                                 std::string* from_address,
                                                 std::uint16_t* from_port) {
  pollfd fd{fd_, POLLIN, 0};
  // A time-out, a poll error and a closed socket all give nothing.
  if (fd_ < 0 || ::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // The extra byte holds the terminator. A longer datagram is cut to kMaxRelayDatagram bytes by
  // recvfrom.
  char buffer[kMaxRelayDatagram + 1];
  sockaddr_in sender{};
  socklen_t sender_size = sizeof(sender);
  const ssize_t n = ::recvfrom(fd_, buffer, kMaxRelayDatagram, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&sender), &sender_size);
  if (n <= 0) return std::nullopt;
  buffer[n] = '\0';
  // %15s reads at most 15 characters into the 16-byte verb. Both fields must parse, and a value
  // above 0xFFFFFFFF is rejected.
  char verb[16] = {};
  unsigned long value = 0;
  if (std::sscanf(buffer, "%15s %lu", verb, &value) != 2 || value > 0xFFFFFFFFul) {
    return std::nullopt;
  }
  if (from_address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sender.sin_addr, text, sizeof(text));
    *from_address = text;
  }
  if (from_port) *from_port = ntohs(sender.sin_port);
  return RelayMessage{verb, static_cast<std::uint32_t>(value)};
}

bool ParseEndpoint(const std::string& text, std::string& address, std::uint16_t& port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str() + colon + 1, &end, 10);
  if (end == text.c_str() + colon + 1 || *end != '\0' || value == 0 || value > 65535) return false;
  address = text.substr(0, colon);
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace tovik::sim
