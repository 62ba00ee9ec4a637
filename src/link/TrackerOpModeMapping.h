// Mappings from the two firmware generations' operation-mode numbers to TrackerOpMode.
#pragma once

#include <cstdint>
#include <iterator>

#include "RealTimeInfo.h"

namespace tovik::lt {

// The protobuf firmware's OpMode (fields op_mode and acc_opmode). Its numbers 3 and 4 are swapped
// against TrackerOpMode; 99 (Other) and any unknown number give Internal. Inline: it runs for each
// real-time sample.
inline TrackerOpMode TrackerOpModeFromWire(std::int32_t wire_op_mode) noexcept {
  static constexpr TrackerOpMode kByWireNumber[] = {
      TrackerOpMode::Idle, TrackerOpMode::Tracking, TrackerOpMode::Position,
      TrackerOpMode::Searching, TrackerOpMode::TrackIdle};
  const auto index = static_cast<std::uint32_t>(wire_op_mode);
  return index < std::size(kByWireNumber) ? kByWireNumber[index] : TrackerOpMode::Internal;
}

// The legacy firmware's TrackerOperationMode (0 Idle, 1 Position, 2 Track, 3 TrackIdle, 7 Search,
// 9 CameraSearch; the other states give Internal).
TrackerOpMode TrackerOpModeFromLegacy(std::int32_t legacy_op_mode) noexcept;

}  // namespace tovik::lt
