// Cutting the legacy camera's byte streams into command packets and JPEG pictures at their markers.
#include "camera/legacy/LegacyDeframers.h"

#include <algorithm>
#include <cstring>

#include "camera/legacy/SynchronizedDequeue.h"

namespace {

constexpr char kPacketBegin[] = "<Packet Begin>";
constexpr char kPacketEnd[] = "<Packet End>";
constexpr char kImagePrefix[] = "<Image_";  // common to both image markers
constexpr char kImageBegin[] = "<Image_Begin>";
constexpr char kImageStop[] = "<Image_Stoop>";
// Only these 13 characters of a 14-byte marker slot are compared, so the slot's last byte may hold
// anything.
constexpr std::size_t kImageMarkerText = 13;

// First position p in [from, last] (inclusive) where `marker` (length bytes) starts; `none` when
// there is none. Positions up to `last` must have `length` bytes behind them.
std::size_t FindMarker(const unsigned char* buffer, std::size_t from, std::size_t last,
                       const char* marker, std::size_t length, std::size_t none) {
  // memchr jumps to the next byte equal to the marker's first character, then memcmp checks the
  // whole marker; on a mismatch the search goes on one byte later. The caller keeps last + length
  // within the filled bytes.
  std::size_t position = from;
  while (position <= last) {
    const void* hit = std::memchr(buffer + position, marker[0], last - position + 1);
    if (hit == nullptr) return none;
    position = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - buffer);
    if (std::memcmp(buffer + position, marker, length) == 0) return position;
    ++position;
  }
  return none;
}

// Appends the bytes, or restarts the buffer with the newest bytes when the bound would be reached.
// True on a restart.
bool AppendOrRestart(unsigned char* buffer, std::size_t capacity, std::size_t* fill,
                     const unsigned char* bytes, std::size_t count) {
  // The restart test uses >=, so fill always stays below capacity. Example: capacity 262,144, fill
  // 262,000, count 200 gives 262,200; the buffer then restarts holding just those 200 bytes. A
  // single input of capacity bytes or more keeps only its last capacity - 1 bytes.
  if (*fill + count >= capacity) {
    const std::size_t kept = std::min(count, capacity - 1);
    std::memcpy(buffer, bytes + (count - kept), kept);
    *fill = kept;
    return true;
  }
  std::memcpy(buffer + *fill, bytes, count);
  *fill += count;
  return false;
}

}  // namespace

LegacyPacketDeframer::LegacyPacketDeframer() : buffer_(new unsigned char[kBufferSize]) {}

void LegacyPacketDeframer::Reset() {
  fill_ = 0;
  pending_ = false;
  payload_start_ = 0;
  scan_ = 0;
}

void LegacyPacketDeframer::Feed(ISynchronizedQueue& queue, const unsigned char* bytes,
                                std::size_t count) {
  // The reader hands over at most one receive (4096 bytes) at a time; larger inputs go in such
  // pieces so the restart rule sees the same steps.
  constexpr std::size_t kPiece = 4096;
  // Cutting into 4096-byte pieces makes a large input reach the restart test after the same steps
  // as single receives would.
  while (count > 0) {
    const std::size_t piece = std::min(count, kPiece);
    FeedChunk(queue, bytes, piece);
    bytes += piece;
    count -= piece;
  }
}

void LegacyPacketDeframer::FeedChunk(ISynchronizedQueue& queue, const unsigned char* bytes,
                                     std::size_t count) {
  unsigned char* const buffer = buffer_.get();
  // A restart discards the positions that pending_, payload_start_ and scan_ referred to, so the
  // search starts over.
  if (AppendOrRestart(buffer, kBufferSize, &fill_, bytes, count)) {
    pending_ = false;
    scan_ = 0;
  }
  std::size_t base = 0;  // bytes before it are consumed
  // base marks the consumed prefix; the loop runs while at least a whole begin marker could still
  // follow it.
  while (fill_ - base >= kBeginLength) {
    if (!pending_) {
      const std::size_t from = std::max(base, scan_);
      const std::size_t begin =
          FindMarker(buffer, from, fill_ - kBeginLength, kPacketBegin, kBeginLength, fill_);
      if (begin == fill_) {
        // A marker starting in the last 13 bytes may be completed by later input, so the next
        // search resumes there. Example: fill 100 gives scan_ 87.
        scan_ = std::max(from, fill_ - kBeginLength + 1);
        break;
      }
      pending_ = true;
      payload_start_ = begin + kBeginLength;
      scan_ = payload_start_;
    }
    // The end marker cannot fit yet; pending_ keeps the begin marker for the next call.
    if (fill_ - payload_start_ < kEndLength) break;
    const std::size_t from = std::max(payload_start_, scan_);
    const std::size_t end =
        FindMarker(buffer, from, fill_ - kEndLength, kPacketEnd, kEndLength, fill_);
    if (end == fill_) {
      scan_ = std::max(from, fill_ - kEndLength + 1);
      break;
    }
    const std::size_t length = end - payload_start_;
    // An empty or oversized payload is not pushed, but its bytes are still consumed below.
    if (length >= 1 && length <= static_cast<std::size_t>(TPacket::kCapacity)) {
      TPacket packet;
      packet.length = static_cast<std::int32_t>(length);
      std::memcpy(packet.data, buffer + payload_start_, length);
      queue.Push(packet);
    }
    base = end + kEndLength;
    pending_ = false;
    scan_ = base;
  }
  // Compaction moves the unconsumed tail to the front and shifts the saved positions by the same
  // amount. Example: base 40, fill 100, scan_ 87 gives fill 60 and scan_ 47.
  if (base > 0) {
    std::memmove(buffer, buffer + base, fill_ - base);
    fill_ -= base;
    scan_ = scan_ > base ? scan_ - base : 0;
    if (pending_) payload_start_ -= base;
  }
}

LegacyImageDeframer::LegacyImageDeframer() : buffer_(new unsigned char[kBufferSize]) {}

void LegacyImageDeframer::Reset() {
  fill_ = 0;
  pending_ = false;
  payload_start_ = 0;
  scan_ = 0;
}

void LegacyImageDeframer::Feed(const unsigned char* bytes, std::size_t count, Sink sink,
                               void* context) {
  unsigned char* const buffer = buffer_.get();
  if (AppendOrRestart(buffer, kBufferSize, &fill_, bytes, count)) {
    pending_ = false;
    scan_ = 0;
  }
  std::size_t base = 0;
  constexpr std::size_t kPrefix = sizeof(kImagePrefix) - 1;
  while (fill_ - base >= kMarkerLength) {
    const std::size_t from = std::max(base, scan_);
    std::size_t position = from;
    bool begin = false;
    // Each "<Image_" hit is told apart by its 13 characters. Any other text after the prefix is
    // skipped one byte on, so it is neither a begin nor a stop.
    for (;;) {
      position = FindMarker(buffer, position, fill_ - kMarkerLength, kImagePrefix, kPrefix, fill_);
      if (position == fill_) break;
      if (std::memcmp(buffer + position, kImageBegin, kImageMarkerText) == 0) {
        begin = true;
        break;
      }
      if (std::memcmp(buffer + position, kImageStop, kImageMarkerText) == 0) break;
      ++position;
    }
    if (position == fill_) {
      scan_ = std::max(from, fill_ - kMarkerLength + 1);
      break;
    }
    // A begin marker consumes nothing; it only moves the picture's start. A second begin before a
    // stop replaces the first, and the bytes in between stay held until the next stop.
    if (begin) {
      pending_ = true;
      payload_start_ = position + kMarkerLength;
      scan_ = payload_start_;
      continue;
    }
    // A stop with no pending begin cuts the picture from base, the first unconsumed byte.
    const std::size_t start = pending_ ? payload_start_ : base;
    // Empty pictures, and pictures of kMaxPicture bytes or more, are skipped. Without a sink
    // nothing is delivered. The stop marker is consumed either way.
    if (start < position && position - start < kMaxPicture && sink != nullptr) {
      sink(buffer + start, position - start, context);
    }
    base = position + kMarkerLength;
    pending_ = false;
    scan_ = base;
  }
  if (base > 0) {
    std::memmove(buffer, buffer + base, fill_ - base);
    fill_ -= base;
    scan_ = scan_ > base ? scan_ - base : 0;
    if (pending_) payload_start_ -= base;
  }
}
