// The two tracker commands an ADM-IFM reset sends, as the model-40 compensation reaches them.
#pragma once

#include "ErrorType.h"

namespace tovik::lt {

// Implemented by the sampler that owns the compensation (tests pass a recorder). Called on the
// sampling thread, from inside Compensate: an implementation must not wait for that thread (the
// legacy link's reader, which answers the commands, never does).
class IfmResetCommands {
 public:
  virtual ~IfmResetCommands() = default;
  // Has the tracker start its interferometer at this distance (the ADM's).
  virtual ErrorType SetInitTrackDistance(float distance) = 0;
  // Has the tracker set its interferometer reading back to 0.
  virtual ErrorType ResetLaserDistance() = 0;
};

}  // namespace tovik::lt
