// What the simulated legacy tracker passes on to its camera: camera modes and green LED states.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "LegacyTrackerSim.h"
#include "core/RawData.h"

namespace tovik::tools {

// Reads the camera modes (0x9A method 184) and green LED states (0x9E method 1) the tracker
// received from its command record, each kind in the order received, as the real tracker passes
// them on to its camera. A record cleared by a test is read on from what is there.
//
// Thread: one thread polls; the tracker may run meanwhile.
class LegacyCameraFeed {
 public:
  explicit LegacyCameraFeed(const LegacyTrackerSim& tracker) : tracker_(tracker) {}

  // Hands on what came since the last poll: the camera modes first, then the LED states.
  void Poll(const std::function<void(std::uint32_t mode)>& on_camera_mode,
            const std::function<void(std::uint32_t state)>& on_green_led);

 private:
  const LegacyTrackerSim& tracker_;
  std::size_t modes_seen_ = 0;
  std::size_t leds_seen_ = 0;
};

// The sample of a target the tracker has just lost: the same readings in TrackIdle, with the
// distance not valid.
lt::RawData LostTargetSample(lt::RawData sample);

}  // namespace tovik::tools
