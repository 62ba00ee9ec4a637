// Length-prefixed framing of protobuf messages: the prefix, framing, parsing and a stream decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace google::protobuf {
class MessageLite;
}

namespace tovik::common {

// Every frame is a 4-byte little-endian length N followed by the N bytes of one message.
constexpr std::size_t kFramePrefixSize = 4;

// Largest N accepted on a connection. A peer that announces more is not trusted with an allocation
// of its choosing: the frame is a protocol error and the connection is given up.
constexpr std::uint32_t kMaxCommandFrameLength = 1u << 20;  // command connections
constexpr std::uint32_t kMaxStreamFrameLength = 1u << 20;   // the tracker's real-time stream
constexpr std::uint32_t kMaxVideoFrameLength = 16u << 20;   // the camera's video stream

// The unsigned little-endian value of the first four bytes; 0 when fewer than four are given.
std::uint32_t ReadLengthPrefix(const std::uint8_t* bytes, std::size_t count);

// Writes value as four little-endian bytes.
void WriteLengthPrefix(std::uint32_t value, std::uint8_t* bytes);

// Replaces out by the frame of message (prefix and serialised bytes) and returns its length in
// bytes, or -1 (out emptied) when the message does not serialise or is too large for a frame.
int FrameMessage(const google::protobuf::MessageLite& message, std::vector<std::uint8_t>& out);

// Parses message from the frame at bytes (count bytes available, prefix included). False when the
// prefix is missing, the frame is not whole within count, or the bytes do not parse.
bool ParseLengthPrefixed(google::protobuf::MessageLite& message, const std::uint8_t* bytes,
                         std::size_t count);

// Cuts whole frames out of a byte stream that arrives in pieces of any size. The owner reads from
// its connection into Space(), reports the count with Commit() and takes frames with Next().
// A frame is handed out only once all of its 4 + N bytes are in; partial bytes wait for more.
//
// Thread: one thread at a time (the connection's reader).
class FrameDecoder {
 public:
  enum class Status {
    kFrame,       // a whole frame is available
    kNeedMore,    // fewer bytes than the next frame needs
    kEmptyFrame,  // a frame with N = 0 was consumed; it carries no message
    kOversized,   // the next frame announces N above the bound; the stream cannot be followed
  };

  // max_length bounds N; read_chunk is the room offered for each read when no frame is pending.
  explicit FrameDecoder(std::uint32_t max_length, std::size_t read_chunk = 64 * 1024);

  // Room to read into: at least one byte, as much as the pending frame still needs or read_chunk.
  // Invalidates frames handed out earlier.
  std::uint8_t* Space(std::size_t& size);
  // Counts size bytes just written into Space() as received (size not above what Space offered).
  void Commit(std::size_t size);

  // Takes the next frame. On kFrame, frame points at its prefix and size is 4 + N; the bytes stay
  // valid until the next Space(), Commit() or Reset(). kOversized stays until Reset().
  Status Next(const std::uint8_t*& frame, std::size_t& size);

  // Drops everything buffered (a new connection starts a new stream).
  void Reset();

  std::size_t Buffered() const { return end_ - begin_; }
  std::uint32_t MaxLength() const { return max_length_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;  // first byte not yet handed out
  std::size_t end_ = 0;    // one past the last byte received
  std::uint32_t max_length_;
  std::size_t read_chunk_;
  bool oversized_ = false;
};

}  // namespace tovik::common
