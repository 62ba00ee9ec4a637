// Fuzz target: arbitrary bytes through the transport's frame decoder and the message parsers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "LaserTrackerCameraCommunication.pb.h"
#include "LaserTrackerCommunication.pb.h"
#include "core/FrameCodec.h"
#include "core/ProtobufLogRouter.h"

namespace {

// A small bound keeps the fuzzer inside the interesting region: frames near, at and above it.
constexpr std::uint32_t kFuzzFrameLimit = 4096;

void ParseEverywhere(const std::uint8_t* frame, std::size_t size) {
  using tovik::common::ParseLengthPrefixed;
  LaserTrackerCommunication::BasicCommands request;
  LaserTrackerCommunication::Response response;
  LaserTrackerCommunication::RealTimeData sample;
  TrackerCameraCommunication::Commands commands;
  TrackerCameraCommunication::Acknowledgement ack;
  TrackerCameraCommunication::VideoData video;
  // Parsed messages are written out again, as the simulators echo what they received.
  if (ParseLengthPrefixed(request, frame, size)) (void)request.SerializeAsString();
  if (ParseLengthPrefixed(response, frame, size)) (void)response.SerializeAsString();
  if (ParseLengthPrefixed(sample, frame, size)) (void)sample.SerializeAsString();
  if (ParseLengthPrefixed(commands, frame, size)) (void)commands.SerializeAsString();
  if (ParseLengthPrefixed(ack, frame, size)) (void)ack.SerializeAsString();
  if (ParseLengthPrefixed(video, frame, size)) (void)video.SerializeAsString();
}

}  // namespace

// Protobuf's complaints about malformed frames go where the library sends them (here: nowhere),
// not to stderr at every input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovik::common::ProtobufLogRouter::Install(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the size of the pieces the stream arrives in, as reads of a socket do.
  const std::size_t piece = 1 + data[0] % 64;
  ++data;
  --size;

  tovik::common::FrameDecoder decoder(kFuzzFrameLimit, 32);
  std::size_t offset = 0;
  for (;;) {
    const std::uint8_t* frame = nullptr;
    std::size_t frame_size = 0;
    const auto status = decoder.Next(frame, frame_size);
    if (status == tovik::common::FrameDecoder::Status::kFrame) {
      if (frame_size < 4 || frame_size > 4 + kFuzzFrameLimit) __builtin_trap();
      ParseEverywhere(frame, frame_size);
      continue;
    }
    if (status == tovik::common::FrameDecoder::Status::kEmptyFrame) continue;
    if (status == tovik::common::FrameDecoder::Status::kOversized) break;
    if (offset == size) break;
    std::size_t room = 0;
    std::uint8_t* space = decoder.Space(room);
    const std::size_t n = std::min({room, piece, size - offset});
    std::memcpy(space, data + offset, n);
    decoder.Commit(n);
    offset += n;
  }
  // The raw input as one frame too, with whatever prefix it happens to carry.
  ParseEverywhere(data, size);
  return 0;
}
