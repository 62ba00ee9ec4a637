// Tests of the length-prefixed framing and the stream decoder.
#include "LaserTrackerCommunication.pb.h"
#include "core/FrameCodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using tovik::common::FrameDecoder;
using Bytes = std::vector<std::uint8_t>;
using Status = FrameDecoder::Status;

// Builds a length-prefixed frame from a RealTimeData message with a timestamp and an azimuth set.
// The value FrameMessage returns must exceed 4, so more than the 4-byte prefix was written.
Bytes RealTimeFrame(std::uint32_t stamp) {
  LaserTrackerCommunication::RealTimeData m;
  m.set_timestamp(stamp);
  m.set_az(12.5f);
  Bytes out;
  EXPECT_GT(tovik::common::FrameMessage(m, out), 4);
  return out;
}

// Feeds the stream in pieces of the given size and collects what the decoder hands out.
struct Outcome {
  std::vector<Bytes> frames;
  int empty = 0;
  bool oversized = false;
  std::size_t left = 0;
};

// Always drains every ready frame before adding bytes. Only when Next reports none of frame, empty
// frame or oversized does it copy min(room, piece, remaining) bytes. For example, with piece 3,
// two commits are needed before a 4-byte prefix is complete. The loop ends on oversized, or when
// the stream is used up and nothing is ready.
Outcome Feed(FrameDecoder& decoder, const Bytes& stream, std::size_t piece) {
  Outcome outcome;
  std::size_t offset = 0;
  for (;;) {
    const std::uint8_t* frame = nullptr;
    std::size_t size = 0;
    const Status status = decoder.Next(frame, size);
    if (status == Status::kFrame) {
      // The frame is copied into its own vector as soon as it is handed out.
      outcome.frames.emplace_back(frame, frame + size);
      continue;
    }
    if (status == Status::kEmptyFrame) {
      ++outcome.empty;
      continue;
    }
    if (status == Status::kOversized) {
      outcome.oversized = true;
      break;
    }
    // Next wanted more bytes and none are left, so whatever is still buffered is reported as left.
    if (offset == stream.size()) break;
    std::size_t room = 0;
    std::uint8_t* space = decoder.Space(room);
    // A zero room would make n zero, and the loop would then spin without progress.
    EXPECT_GT(room, 0u);
    const std::size_t n = std::min({room, piece, stream.size() - offset});
    std::memcpy(space, stream.data() + offset, n);
    decoder.Commit(n);
    offset += n;
  }
  outcome.left = decoder.Buffered();
  return outcome;
}

// Bytes 04 03 02 81 read as 0x81020304, lowest byte first, with the top bit set. Three bytes are
// too few for a prefix and read as 0. Writing the same value gives back the same four bytes.
TEST(FrameCodecTest, PrefixIsLittleEndianAndShortInputReadsZero) {
  const std::uint8_t bytes[] = {0x04, 0x03, 0x02, 0x81};
  EXPECT_EQ(tovik::common::ReadLengthPrefix(bytes, 4), 0x81020304u);
  EXPECT_EQ(tovik::common::ReadLengthPrefix(bytes, 3), 0u);
  std::uint8_t written[4];
  tovik::common::WriteLengthPrefix(0x81020304u, written);
  EXPECT_EQ(0, std::memcmp(bytes, written, 4));
}

TEST(FrameCodecTest, ParseNeedsTheWholeFrameWithinTheCount) {
  const Bytes frame = RealTimeFrame(7);
  LaserTrackerCommunication::RealTimeData parsed;
  ASSERT_TRUE(tovik::common::ParseLengthPrefixed(parsed, frame.data(), frame.size()));
  EXPECT_EQ(parsed.timestamp(), 7u);
  // One byte short, or a prefix announcing more than is there: never parsed from stale bytes.
  EXPECT_FALSE(tovik::common::ParseLengthPrefixed(parsed, frame.data(), frame.size() - 1));
  EXPECT_FALSE(tovik::common::ParseLengthPrefixed(parsed, frame.data(), 3));
  // The prefix announces 2 bytes and both are present, so this failure comes from the body FF FF
  // not parsing as a message.
  Bytes garbage = {0x02, 0, 0, 0, 0xFF, 0xFF};
  EXPECT_FALSE(tovik::common::ParseLengthPrefixed(parsed, garbage.data(), garbage.size()));
  // A zero prefix with no body is a valid empty message.
  const Bytes empty = {0, 0, 0, 0};
  EXPECT_TRUE(tovik::common::ParseLengthPrefixed(parsed, empty.data(), empty.size()));
}

// Every piece size yields the same frames: whole frames only, whatever the reads look like.
class FrameDecoderPieceTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FrameDecoderPieceTest, CutsWholeFramesFromAnyPieces) {
  Bytes stream;
  std::vector<Bytes> sent;
  // There are 50 frames, with a zero prefix after every tenth one, which gives the 5 empty frames
  // expected below.
  for (std::uint32_t i = 1; i <= 50; ++i) {
    sent.push_back(RealTimeFrame(i));
    stream.insert(stream.end(), sent.back().begin(), sent.back().end());
    if (i % 10 == 0) stream.insert(stream.end(), {0, 0, 0, 0});  // empty frames in between
  }
  FrameDecoder decoder(1024, 16);
  const Outcome outcome = Feed(decoder, stream, GetParam());
  EXPECT_EQ(outcome.frames, sent);
  EXPECT_EQ(outcome.empty, 5);
  EXPECT_FALSE(outcome.oversized);
  EXPECT_EQ(outcome.left, 0u);
}

// Piece sizes run from single bytes, through sizes that split the prefix (3, 7) or match it (4),
// up to large reads.
INSTANTIATE_TEST_SUITE_P(Pieces, FrameDecoderPieceTest, ::testing::Values(1, 3, 4, 7, 64, 4096));

TEST(FrameDecoderTest, PartialFrameIsNeverHandedOut) {
  const Bytes frame = RealTimeFrame(3);
  FrameDecoder decoder(1024);
  // The frame is short by its last byte, so nothing is handed out and every fed byte stays
  // buffered.
  const Outcome outcome = Feed(decoder, Bytes(frame.begin(), frame.end() - 1), 5);
  EXPECT_TRUE(outcome.frames.empty());
  EXPECT_EQ(outcome.left, frame.size() - 1);
}

TEST(FrameDecoderTest, OversizedLengthIsRefusedWithoutAllocatingIt) {
  FrameDecoder decoder(1024);
  Bytes stream = RealTimeFrame(1);
  // FF FF FF 7F reads as 0x7FFFFFFF, about 2 GiB, far past the 1024 bound. The frame before it
  // must still come out.
  const Bytes huge = {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3};
  stream.insert(stream.end(), huge.begin(), huge.end());
  const Outcome outcome = Feed(decoder, stream, 4096);
  EXPECT_EQ(outcome.frames.size(), 1u);
  EXPECT_TRUE(outcome.oversized);
  std::size_t room = 0;
  decoder.Space(room);
  EXPECT_LT(room, 1u << 20);  // the announced 2 GiB was never reserved
  // Sticky until the stream is reset; then a new stream decodes normally.
  const std::uint8_t* frame = nullptr;
  std::size_t size = 0;
  // Next keeps reporting oversized without any new input.
  EXPECT_EQ(decoder.Next(frame, size), Status::kOversized);
  decoder.Reset();
  EXPECT_EQ(Feed(decoder, RealTimeFrame(2), 4096).frames.size(), 1u);
}

TEST(FrameDecoderTest, FrameAtTheBoundIsAccepted) {
  // The bound is 8. The prefix 8 with 8 body bytes is accepted, so the bound is inclusive. The
  // following prefix 9 exceeds it and is reported as oversized.
  FrameDecoder decoder(8);
  Bytes stream = {8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0};
  const Outcome outcome = Feed(decoder, stream, 3);
  EXPECT_EQ(outcome.frames.size(), 1u);
  EXPECT_TRUE(outcome.oversized);
}

}  // namespace
