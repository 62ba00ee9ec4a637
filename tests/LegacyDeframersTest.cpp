// Cutting the legacy camera's streams at their markers: command packets and JPEG pictures, fed in
// the pieces a connection delivers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "camera/legacy/LegacyDeframers.h"
#include "camera/legacy/SynchronizedDequeue.h"
#include "legacy_camera_sim/LegacyCameraSim.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using tovik::tools::FrameLegacyPacket;
using tovik::tools::FrameLegacyPicture;
using tovik::tools::LegacyCommandPayload;

// Checks two stream cutters that are fed in arbitrary pieces. The packet cutter takes each payload
// found between "<Packet Begin>" and "<Packet End>" and pushes it onto a SynchronizedDequeue,
// which Drain empties in order. Its table of cases covers markers split across reads, several
// packets in one read, payloads of 0 and 513 bytes that are dropped while 512 is kept, leading
// garbage and one-byte reads, and two more tests cover the buffer restart and Reset. The image
// cutter hands each picture between its begin and stop markers to a plain callback with a context
// pointer, here a PictureSink that collects copies. Every test builds its own cutter, so no state
// carries from one test to the next.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Filler(std::size_t size, std::uint8_t value = 'x') { return Bytes(size, value); }

// The payloads delivered, in order.
std::vector<Bytes> Drain(SynchronizedDequeue& queue) {
  // Pops only while Size reports a packet, so it never waits on an empty queue, and it copies the
  // first length bytes of each TPacket's data.
  std::vector<Bytes> out;
  while (queue.Size() > 0) {
    TPacket packet;
    queue.Pop(packet);
    out.emplace_back(packet.data, packet.data + packet.length);
  }
  return out;
}

// The name reaches the generated test name and, through PrintTo, the failure output, so a failure
// shows which case broke.
struct PacketCase {
  const char* name;
  std::vector<Bytes> reads;  // one Feed per entry
  std::vector<Bytes> expected;
};

void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }

class PacketDeframerTest : public ::testing::TestWithParam<PacketCase> {};

TEST_P(PacketDeframerTest, DeliversExactlyTheExpectedPackets) {
  const PacketCase& c = GetParam();
  SynchronizedDequeue queue;
  LegacyPacketDeframer deframer;
  // Each entry of reads is one Feed call, so a case decides exactly where the stream is split.
  for (const Bytes& read : c.reads) deframer.Feed(queue, read.data(), read.size());
  EXPECT_EQ(Drain(queue), c.expected);
}

// kPacket is the TCPMON payload framed with both markers, while kBegin and kEnd let cases frame or
// split a packet by hand.
const Bytes kTcpmon = LegacyCommandPayload("TCPMON");
const Bytes kWarnin = LegacyCommandPayload("WARNIN", {1, 2, 3});
const Bytes kPacket = FrameLegacyPacket(kTcpmon);
const Bytes kBegin = Text("<Packet Begin>");
const Bytes kEnd = Text("<Packet End>");

std::vector<PacketCase> PacketCases() {
  return {
      {"OneReadOnePacket", {kPacket}, {kTcpmon}},
      {"EndMarkerInNextRead", {Concat({kBegin, kTcpmon}), kEnd}, {kTcpmon}},
      {"TwoPacketsInOneRead", {Concat({kPacket, FrameLegacyPacket(kWarnin)})}, {kTcpmon, kWarnin}},
      {"OversizePayloadDroppedNextDelivered",
       {Concat({FrameLegacyPacket(Filler(513)), kPacket})},
       {kTcpmon}},
      {"EmptyPayloadDropped", {Concat({kBegin, kEnd, kPacket})}, {kTcpmon}},
      {"LongestPayloadKept", {FrameLegacyPacket(Filler(512))}, {Filler(512)}},
      {"GarbageBeforeMarkerIgnored", {Concat({Text("garbage<Packet"), kPacket})}, {kTcpmon}},
      {"SplitInsideBeginMarker",
       {Text("<Packet Be"), Concat({Text("gin>"), kTcpmon, kEnd})},
       {kTcpmon}},
      {"SplitInsideEndMarker",
       {Concat({kBegin, kTcpmon, Text("<Pack")}), Text("et End>")},
       {kTcpmon}},
      {"ByteByByte",
       [] {
         // Every byte of the framed packet becomes its own read, so both markers arrive one byte
         // at a time.
         std::vector<Bytes> reads;
         for (std::uint8_t b : kPacket) reads.push_back({b});
         return reads;
       }(),
       {kTcpmon}},
  };
}

// The lambda makes each case's name the suffix of its test name, for example
// Cases/PacketDeframerTest.DeliversExactlyTheExpectedPackets/ByteByByte.
INSTANTIATE_TEST_SUITE_P(Cases, PacketDeframerTest, ::testing::ValuesIn(PacketCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PacketDeframerRestartTest, BufferRestartsAtItsBoundWithTheNewestRead) {
  SynchronizedDequeue queue;
  LegacyPacketDeframer deframer;
  // A begin marker whose end never comes, then filler up to just under the bound.
  deframer.Feed(queue, kBegin.data(), kBegin.size());
  // Fill() starts at the 14 held bytes of kBegin and grows by 4096 per read, and the loop stops
  // while one more 4096-byte read would still reach kBufferSize, so no restart has happened yet.
  const Bytes filler = Filler(4096);
  while (deframer.Fill() + filler.size() < LegacyPacketDeframer::kBufferSize) {
    deframer.Feed(queue, filler.data(), filler.size());
  }
  // Nothing has been delivered, because the begin marker is still waiting for its end.
  EXPECT_EQ(queue.Size(), 0U);
  // The read that reaches the bound becomes the whole buffer: its packet is delivered.
  Bytes read = Concat({Filler(100), kPacket});
  // Padding with 'y' makes this read exactly 4096 bytes, the size that carries the fill to the
  // bound.
  read.resize(4096, 'y');
  deframer.Feed(queue, read.data(), read.size());
  // Only the bytes after the delivered packet stay held: 4096 minus the 100 leading filler bytes
  // minus the framed packet, which leaves the 'y' padding.
  EXPECT_EQ(deframer.Fill(), 4096U - 100U - kPacket.size());
  EXPECT_EQ(Drain(queue), std::vector<Bytes>{kTcpmon});
}

TEST(PacketDeframerRestartTest, ResetForgetsAPendingBegin) {
  SynchronizedDequeue queue;
  LegacyPacketDeframer deframer;
  const Bytes cut = Concat({kBegin, Text("half a pay")});
  deframer.Feed(queue, cut.data(), cut.size());
  // Reset drops the held begin marker and the partial payload, so the next framed packet is cut on
  // its own markers.
  deframer.Reset();
  deframer.Feed(queue, kPacket.data(), kPacket.size());
  EXPECT_EQ(Drain(queue), std::vector<Bytes>{kTcpmon});
}

// --- image stream ---

struct PictureSink {
  // Matches the callback shape that Feed takes: the picture bytes, their count, and the context
  // pointer passed alongside, which here is the sink itself.
  static void Take(const unsigned char* picture, std::size_t size, void* context) {
    static_cast<PictureSink*>(context)->pictures.emplace_back(picture, picture + size);
  }
  std::vector<Bytes> pictures;
};

TEST(ImageDeframerTest, PictureIsHandedOverWhenItsStopMarkerArrives) {
  LegacyImageDeframer deframer;
  PictureSink sink;
  Bytes picture = Filler(100000, 0x5A);
  const Bytes stream = FrameLegacyPicture(picture);
  std::size_t delivered_at = 0;
  // Sends the framed picture in reads of at most 40,960 bytes, and delivered_at records the end
  // offset of the read during which the first picture arrived.
  for (std::size_t at = 0; at < stream.size(); at += 40960) {
    const std::size_t n = std::min<std::size_t>(40960, stream.size() - at);
    deframer.Feed(stream.data() + at, n, &PictureSink::Take, &sink);
    if (!sink.pictures.empty() && delivered_at == 0) delivered_at = at + n;
  }
  ASSERT_EQ(sink.pictures.size(), 1U);
  EXPECT_EQ(sink.pictures[0], picture);
  // The picture comes out only with the last read, the one holding its stop marker.
  EXPECT_EQ(delivered_at, stream.size());
  // Once the picture has been handed over, no bytes stay held.
  EXPECT_EQ(deframer.Fill(), 0U);
}

TEST(ImageDeframerTest, EveryCompletePictureOfOneReadAtOnceTheNextAfterItsStop) {
  LegacyImageDeframer deframer;
  PictureSink sink;
  const Bytes a = Filler(50, 'a');
  const Bytes b = Filler(60, 'b');
  const Bytes c = Filler(70, 'c');
  const Bytes b_framed = FrameLegacyPicture(b);
  const Bytes c_framed = FrameLegacyPicture(c);
  // a and b whole, and c's begin marker with half of c, in one read.
  const Bytes first = Concat(
      {FrameLegacyPicture(a), b_framed, Bytes(c_framed.begin(), c_framed.begin() + 14 + 35)});
  deframer.Feed(first.data(), first.size(), &PictureSink::Take, &sink);
  // a and b come out from this single read, while c waits for its stop marker.
  EXPECT_EQ(sink.pictures, (std::vector<Bytes>{a, b}));
  const Bytes rest(c_framed.begin() + 14 + 35, c_framed.end());
  deframer.Feed(rest.data(), rest.size(), &PictureSink::Take, &sink);
  EXPECT_EQ(sink.pictures, (std::vector<Bytes>{a, b, c}));
}

TEST(ImageDeframerTest, MarkerByteAfterTextIsSkippedWhateverItHolds) {
  LegacyImageDeframer deframer;
  PictureSink sink;
  Bytes stream = Concat({Text("<Image_Begin>?"), Filler(10, 'p'), Text("<Image_Stoop>!")});
  deframer.Feed(stream.data(), stream.size(), &PictureSink::Take, &sink);
  EXPECT_EQ(sink.pictures, std::vector<Bytes>{Filler(10, 'p')});
}

TEST(ImageDeframerTest, PictureOfTheLimitIsDroppedAndTheNextKept) {
  LegacyImageDeframer deframer;
  PictureSink sink;
  // A picture of exactly kMaxPicture bytes is already too large, and dropping it still leaves the
  // cutter ready for the 10-byte picture that follows.
  const Bytes stream = Concat({FrameLegacyPicture(Filler(LegacyImageDeframer::kMaxPicture)),
                               FrameLegacyPicture(Filler(10, 'k'))});
  for (std::size_t at = 0; at < stream.size(); at += 40960) {
    deframer.Feed(stream.data() + at, std::min<std::size_t>(40960, stream.size() - at),
                  &PictureSink::Take, &sink);
  }
  EXPECT_EQ(sink.pictures, std::vector<Bytes>{Filler(10, 'k')});
}

TEST(ImageDeframerTest, StopWithoutBeginTakesFromTheStartOfTheHeldBytes) {
  LegacyImageDeframer deframer;
  PictureSink sink;
  // With no begin marker, the picture runs from the first held byte to the stop text, and Bytes{0}
  // is the byte that follows the stop marker.
  const Bytes stream = Concat({Text("headless"), Text("<Image_Stoop>"), Bytes{0}});
  deframer.Feed(stream.data(), stream.size(), &PictureSink::Take, &sink);
  EXPECT_EQ(sink.pictures, std::vector<Bytes>{Text("headless")});
}

}  // namespace
