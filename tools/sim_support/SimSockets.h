// Loopback sockets and length-prefixed protobuf frames for the simulated peers. The framing is the
// simulators' own, so a mistake in the library's framing shows up against it instead of being
// shared by both ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace google::protobuf {
class MessageLite;
}

namespace tovik::sim {

// Every frame is a 4-byte little-endian length N followed by the N bytes of one message.
constexpr std::size_t kSimFramePrefixSize = 4;
// Largest N a simulator takes on a command connection; more is a protocol error.
constexpr std::uint32_t kSimMaxCommandFrameLength = 1u << 20;

// A TCP listener bound to address:port, or -1.
int OpenListener(const std::string& address, std::uint16_t port);
// A UDP socket bound to port on every address, or -1.
int OpenDatagramSocket(std::uint16_t port);
// Accepts a pending connection with the options every server wants: no Nagle delay, and a send
// time-out so a peer that stops reading cannot hold a server thread past a stop request.
int AcceptClient(int listener);
// Sends all size bytes; false when the peer is gone or running turns false while it cannot take
// more.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size, const std::atomic<bool>& running);

void AppendLengthPrefix(std::vector<std::uint8_t>& out, std::uint32_t length);
// Replaces out by the frame of message.
void FrameInto(const google::protobuf::MessageLite& message, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> FrameOf(const google::protobuf::MessageLite& message);
// Parses message from one frame at bytes (count bytes, prefix included); false when the prefix is
// missing, the frame is not whole or the bytes do not parse.
bool ParseFrame(google::protobuf::MessageLite& message, const std::uint8_t* bytes,
                std::size_t count);

// Cuts the frames out of a connection's byte stream as they arrive.
//
// Thread: the connection's reader only.
class FrameReader {
 public:
  explicit FrameReader(std::uint32_t max_length) : max_length_(max_length) {}

  // Reads what fd holds and hands each whole frame's message bytes to on_frame (frames with no
  // bytes are skipped). False when the connection is to be dropped: the peer closed, the read
  // failed or a frame announced more than max_length; the reader is then empty again.
  bool ReadFrom(int fd, const std::function<void(const std::uint8_t*, std::size_t)>& on_frame);
  // Drops what is buffered (a new connection starts a new stream).
  void Reset() { pending_.clear(); }

 private:
  std::vector<std::uint8_t> pending_;
  std::uint32_t max_length_;
};

}  // namespace tovik::sim
