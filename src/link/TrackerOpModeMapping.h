// Mappings from the two firmware generations' operation-mode numbers to TrackerOpMode.
#pragma once

#include <cstdint>

#include "RealTimeInfo.h"

namespace tovik::lt {

// The protobuf firmware's OpMode (fields op_mode and acc_opmode). Its numbers 3 and 4 are swapped
// against TrackerOpMode; 99 (Other) and any unknown number give Internal.
TrackerOpMode TrackerOpModeFromWire(std::int32_t wire_op_mode) noexcept;

// The legacy firmware's TrackerOperationMode (0 Idle, 1 Position, 2 Track, 3 TrackIdle, 7 Search,
// 9 CameraSearch; the other states give Internal).
TrackerOpMode TrackerOpModeFromLegacy(std::int32_t legacy_op_mode) noexcept;

}  // namespace tovik::lt
