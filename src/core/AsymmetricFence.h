// A fence split unevenly between a frequent and a rare side of a handshake.
#pragma once

#include <atomic>

#include "BeamhostExport.h"

namespace tovik::common {

// Whether HeavyFence can order the other threads' memory accesses for them, so that the
// frequent side may use a compiler-only fence. Registers the process for that on the first call.
// False for good once the system has refused a HeavyFence (see there).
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
// Returns false when `available` and the system refused the call (a host may install a system-call
// filter after the process registered): the other threads then passed no fence, and the caller's
// handshake with a frequent side that used the light fence does not hold. The refusal holds for
// good: later calls return false without asking again and AsymmetricFenceAvailable turns false,
// so the frequent sides fall back to the full fence of a system without this one.
// Thread: any.
BEAMHOST_API bool HeavyFence(bool available);

// True for exactly one caller after the first refusal, which reports it (the refusal is logged
// once per process); false otherwise.
// Thread: any.
BEAMHOST_API bool TakeFenceRefusalReport();

// Test seam: the system call HeavyFence and the registration make, given the command; returns 0 or
// -1 as the system call does. ReplaceFenceCallForTest installs `call` (null: the system's again),
// forgets the registration and any refusal, and returns the call it replaced.
using FenceCall = long (*)(int command);
BEAMHOST_API FenceCall ReplaceFenceCallForTest(FenceCall call);

}  // namespace tovik::common
