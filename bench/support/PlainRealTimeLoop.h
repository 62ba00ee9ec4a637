// The plain loop over the tracker's real-time stream: the limit the protobuf link is measured
// against.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "LaserTrackerCommunication.pb.h"
#include "core/FrameCodec.h"

namespace tovik::bench {

// Reads the connected stream `fd` until the peer ends it, with the library's frame decoder and
// parser and nothing else; each parsed message goes to on_message.
template <typename OnMessage>
void PlainRealTimeLoop(int fd, OnMessage&& on_message) {
  tovik::common::FrameDecoder decoder(1 << 20);
  LaserTrackerCommunication::RealTimeData message;
  for (;;) {
    const std::uint8_t* frame = nullptr;
    std::size_t size = 0;
    const auto status = decoder.Next(frame, size);
    if (status == tovik::common::FrameDecoder::Status::kFrame) {
      if (tovik::common::ParseLengthPrefixed(message, frame, size)) on_message(message);
      continue;
    }
    if (status != tovik::common::FrameDecoder::Status::kNeedMore) continue;
    std::size_t room = 0;
    std::uint8_t* space = decoder.Space(room);
    const ssize_t n = ::recv(fd, space, room, 0);
    if (n <= 0) return;
    decoder.Commit(static_cast<std::size_t>(n));
  }
}

}  // namespace tovik::bench
