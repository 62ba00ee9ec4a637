// Fuzz target: arbitrary VideoData bytes through the firmware camera link's own frame handling.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "camera/CameraFirmwareCommunication.h"
#include "core/FrameCodec.h"
#include "core/SimpleBroadcastSocket.h"
#include "core/SimpleTCPClientSocket.h"

namespace {

tovik::lt::CameraFirmwareCommunication& Link() {
  // No connection is ever opened: frames enter as the receive thread hands them over.
  static tovik::lt::CameraFirmwareCommunication link(
      std::make_shared<tovik::common::SimpleBroadcastSocket>(),
      std::make_shared<tovik::common::SimpleTCPClientSocket>(),
      std::make_shared<tovik::common::SimpleTCPClientSocket>(), nullptr);
  return link;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > tovik::common::kMaxVideoFrameLength) return 0;
  std::vector<std::uint8_t> frame(tovik::common::kFramePrefixSize + size);
  tovik::common::WriteLengthPrefix(static_cast<std::uint32_t>(size), frame.data());
  if (size > 0) std::memcpy(frame.data() + tovik::common::kFramePrefixSize, data, size);

  auto& link = Link();
  const bool kept = link.HandleVideoFrame(frame.data(), frame.size());
  tovik::lt::ImageWithSmr out;
  const bool popped = link.FrameRingBuffer().Pop(out, 0);
  if (kept != popped) __builtin_trap();
  if (popped) {
    // What reaches a consumer: an 8-bit colour picture within the limits, lists of one length.
    if (out.image.type() != CV_8UC3 || out.image.cols < 1 || out.image.rows < 1 ||
        out.image.cols > tovik::lt::CameraFirmwareCommunication::kMaxPictureSide ||
        out.image.rows > tovik::lt::CameraFirmwareCommunication::kMaxPictureSide ||
        out.smr.x.size() != out.smr.y.size()) {
      __builtin_trap();
    }
  }
  return 0;
}
