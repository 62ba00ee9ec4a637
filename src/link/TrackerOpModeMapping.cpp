// Mappings from the two firmware generations' operation-mode numbers to TrackerOpMode.
#include "link/TrackerOpModeMapping.h"

namespace tovik::lt {

TrackerOpMode TrackerOpModeFromLegacy(std::int32_t legacy_op_mode) noexcept {
  switch (legacy_op_mode) {
    case 0: return TrackerOpMode::Idle;
    case 1: return TrackerOpMode::Position;
    case 2: return TrackerOpMode::Tracking;
    case 3: return TrackerOpMode::TrackIdle;
    case 7:  // Search
    case 9:  // CameraSearch
      return TrackerOpMode::Searching;
    default:  // TachTune, IndexSearch, ServoFirstUse, AdmSearch, Preload and unknown states
      return TrackerOpMode::Internal;
  }
}

}  // namespace tovik::lt
