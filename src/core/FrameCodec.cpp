// Length-prefixed framing of protobuf messages.
#include "core/FrameCodec.h"

#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace tovik::common {

// Assembles the four bytes from lowest to highest, so bytes 0x10 0x00 0x00 0x00 read as 16
// whatever the host's byte order.
std::uint32_t ReadLengthPrefix(const std::uint8_t* bytes, std::size_t count) {
  // A null pointer or a count below four returns 0, the same value as a genuine empty frame.
  if (bytes == nullptr || count < kFramePrefixSize) return 0;
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) |
         (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// The caller must provide room for four bytes; the lowest byte goes first, the reverse of
// ReadLengthPrefix.
void WriteLengthPrefix(std::uint32_t value, std::uint8_t* bytes) {
  bytes[0] = static_cast<std::uint8_t>(value);
  bytes[1] = static_cast<std::uint8_t>(value >> 8);
  bytes[2] = static_cast<std::uint8_t>(value >> 16);
  bytes[3] = static_cast<std::uint8_t>(value >> 24);
}

int FrameMessage(const google::protobuf::MessageLite& message, std::vector<std::uint8_t>& out) {
  const std::size_t size = message.ByteSizeLong();
  // Keeps prefix plus body within INT_MAX, so both the int size given to the serializer and the
  // int returned here cannot overflow.
  if (size > static_cast<std::size_t>(INT_MAX) - kFramePrefixSize) {
    out.clear();
    return -1;
  }
  out.resize(size + kFramePrefixSize);
  WriteLengthPrefix(static_cast<std::uint32_t>(size), out.data());
  // The Partial variant serialises without checking that required fields are set; a failure
  // empties out so no half-written frame remains.
  if (!message.SerializePartialToArray(out.data() + kFramePrefixSize, static_cast<int>(size))) {
    out.clear();
    return -1;
  }
  return static_cast<int>(out.size());
}

bool ParseLengthPrefixed(google::protobuf::MessageLite& message, const std::uint8_t* bytes,
                         std::size_t count) {
  if (bytes == nullptr || count < kFramePrefixSize) return false;
  const std::uint32_t length = ReadLengthPrefix(bytes, count);
  // count is at least four here, so count - kFramePrefixSize cannot wrap; bytes after the frame
  // are ignored, and ParseFromArray takes an int length, hence the INT_MAX cap.
  if (length > count - kFramePrefixSize || length > static_cast<std::uint32_t>(INT_MAX)) {
    return false;
  }
  return message.ParseFromArray(bytes + kFramePrefixSize, static_cast<int>(length));
}

// read_chunk is raised to at least four so each Space() call offers room for a whole prefix.
FrameDecoder::FrameDecoder(std::uint32_t max_length, std::size_t read_chunk)
    : max_length_(max_length), read_chunk_(std::max<std::size_t>(read_chunk, kFramePrefixSize)) {}

std::uint8_t* FrameDecoder::Space(std::size_t& size) {
  // Move the unread tail to the front so the buffer never grows beyond one frame plus a chunk.
  if (begin_ > 0) {
    const std::size_t pending = end_ - begin_;
    if (pending > 0) std::memmove(buffer_.data(), buffer_.data() + begin_, pending);
    begin_ = 0;
    end_ = pending;
  }
  std::size_t wanted = read_chunk_;
  // Once a prefix is in, the room offered can grow to what the frame still lacks: with end_ 6, N
  // 100 and a read_chunk of 16, wanted becomes 98.
  if (end_ >= kFramePrefixSize) {
    const std::uint32_t length = ReadLengthPrefix(buffer_.data(), end_);
    // An oversized announcement is never allocated for; Next() reports it instead.
    if (length <= max_length_) {
      wanted = std::max(wanted, kFramePrefixSize + static_cast<std::size_t>(length) - end_);
    }
  }
  // The vector only grows here and Reset() keeps it, so its capacity is reused by later frames and
  // connections.
  if (buffer_.size() < end_ + wanted) buffer_.resize(end_ + wanted);
  size = buffer_.size() - end_;
  return buffer_.data() + end_;
}

// Clamping keeps end_ from passing the bytes actually held, even if size is over-reported.
void FrameDecoder::Commit(std::size_t size) { end_ = std::min(end_ + size, buffer_.size()); }

FrameDecoder::Status FrameDecoder::Next(const std::uint8_t*& frame, std::size_t& size) {
  // Once set, the flag fails every later call, because the stream's frame boundaries can no longer
  // be found.
  if (oversized_) return Status::kOversized;
  const std::size_t pending = end_ - begin_;
  if (pending < kFramePrefixSize) return Status::kNeedMore;
  const std::uint32_t length = ReadLengthPrefix(buffer_.data() + begin_, pending);
  if (length > max_length_) {
    oversized_ = true;
    return Status::kOversized;
  }
  // An empty frame consumes only its prefix and is reported separately, since there is no message
  // to parse.
  if (length == 0) {
    begin_ += kFramePrefixSize;
    return Status::kEmptyFrame;
  }
  const std::size_t whole = kFramePrefixSize + length;
  if (pending < whole) return Status::kNeedMore;
  // The frame still includes its prefix, so it can be passed straight to ParseLengthPrefixed.
  frame = buffer_.data() + begin_;
  size = whole;
  begin_ += whole;
  return Status::kFrame;
}

// Clears positions and the oversize flag but keeps the buffer's allocation.
void FrameDecoder::Reset() {
  begin_ = 0;
  end_ = 0;
  oversized_ = false;
}

}  // namespace tovik::common
