// Base of the stream and broadcast socket classes: one socket with write, read and close.
#include "core/SimpleTCPSocket.h"

namespace tovik::common {

SimpleTCPSocket::SimpleTCPSocket() = default;

SimpleTCPSocket::~SimpleTCPSocket() { socket_.Close(); }

int SimpleTCPSocket::Write(const void* data, const std::int32_t& length) {
  return socket_.Send(data, length);
}

int SimpleTCPSocket::Read(void* buffer, const std::int32_t& size, const std::int32_t& flags) {
  return socket_.Receive(buffer, size, flags);
}

bool SimpleTCPSocket::Close() { return socket_.Close(); }

}  // namespace tovik::common
