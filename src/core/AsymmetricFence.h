// A fence split unevenly between a frequent and a rare side of a handshake.
#pragma once

#include <atomic>

#include "BeamhostExport.h"

namespace tovik::common {

// Whether HeavyFence can order the other threads' memory accesses for them, so that the
// frequent side may use a compiler-only fence. Registers the process for that on the first call.
// Thread: any.
BEAMHOST_API bool AsymmetricFenceAvailable();

// The frequent side's fence, between its store and the load that must follow it: costs nothing
// at run time when `available` (the result of AsymmetricFenceAvailable), a full fence otherwise.
inline void LightFence(bool available) {
  if (available) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

// The rare side's fence: when `available`, it makes every running thread of the process pass a
// full fence (a call into the system, microseconds); a full fence of this thread otherwise.
BEAMHOST_API void HeavyFence(bool available);

}  // namespace tovik::common
