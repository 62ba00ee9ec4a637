// Cutting the legacy camera's byte streams into command packets and JPEG pictures at their markers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class ISynchronizedQueue;

// Packets of the command streams: "<Packet Begin>", 1 to 512 payload bytes, "<Packet End>".
//
// Holds up to 262,144 received bytes; bytes that would reach that bound restart the buffer with
// only the newest bytes. A packet is pushed as soon as its end marker arrives; payloads that are
// empty or longer than 512 bytes are dropped. The search resumes where the previous one stopped,
// so a long run of bytes without a marker is scanned once.
//
// Thread: one thread at a time (the receive thread of the connection).
class LegacyPacketDeframer {
 public:
  static constexpr std::size_t kBufferSize = 0x40000;
  static constexpr std::size_t kBeginLength = 14;  // "<Packet Begin>"
  static constexpr std::size_t kEndLength = 12;    // "<Packet End>"

  LegacyPacketDeframer();
  // Takes received bytes and pushes every complete packet onto the queue, in order.
  void Feed(ISynchronizedQueue& queue, const unsigned char* bytes, std::size_t count);
  // Forgets held bytes and a pending begin marker (a new connection starts clean).
  void Reset();
  std::size_t Fill() const { return fill_; }

 private:
  void FeedChunk(ISynchronizedQueue& queue, const unsigned char* bytes, std::size_t count);

  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t fill_ = 0;
  bool pending_ = false;
  std::size_t payload_start_ = 0;
  std::size_t scan_ = 0;  // first position not yet searched
};

// Pictures of the image stream: "<Image_Begin>" and one more byte, the JPEG picture,
// "<Image_Stoop>" and one more byte (only the 13 characters of a marker are compared).
//
// Holds up to 12,288,000 received bytes; bytes that would reach that bound restart the buffer with
// only the newest bytes. Every picture whose stop marker has arrived is handed to the sink at once,
// in order; pictures of 1,228,800 bytes or more are dropped. A stop marker without a begin marker
// before it takes the picture from the start of the held bytes.
//
// Thread: one thread at a time (the receive thread of the connection).
class LegacyImageDeframer {
 public:
  static constexpr std::size_t kBufferSize = 12288000;
  static constexpr std::size_t kMaxPicture = 1228800;  // pictures must be shorter
  static constexpr std::size_t kMarkerLength = 14;

  // Called with each picture; the bytes are valid only during the call.
  using Sink = void (*)(const unsigned char* picture, std::size_t size, void* context);

  LegacyImageDeframer();
  void Feed(const unsigned char* bytes, std::size_t count, Sink sink, void* context);
  void Reset();
  std::size_t Fill() const { return fill_; }

 private:
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t fill_ = 0;
  bool pending_ = false;
  std::size_t payload_start_ = 0;
  std::size_t scan_ = 0;
};
