// The rare side of the uneven fence: the system makes the other threads pass a full fence.
#include "core/AsymmetricFence.h"

#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace tovik::common {

namespace {

// Issues the membarrier system call with only the command. On other platforms it fails with -1, so
// registration never succeeds.
long SystemCall(int command) {
#if defined(__linux__)
  return ::syscall(SYS_membarrier, command, 0, 0);
#else
  (void)command;
  return -1;
#endif
}

// kNotAsked lasts until the first AsymmetricFenceAvailable call after start or after
// ReplaceFenceCallForTest.
enum Registration : int { kNotAsked, kRegistered, kNotRegistered };

std::atomic<FenceCall> g_call{&SystemCall};
std::atomic<int> g_registration{kNotAsked};
std::atomic<bool> g_refused{false};
std::atomic<bool> g_refusal_reported{false};

}  // namespace

bool AsymmetricFenceAvailable() {
#if defined(__linux__)
  int registration = g_registration.load(std::memory_order_acquire);
  if (registration == kNotAsked) {
    // Two first callers may both register; the system takes the second as the first.
    registration = g_call.load()(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 ? kRegistered
                                                                                 : kNotRegistered;
    // The release store pairs with the acquire load above, so later callers reuse the stored
    // outcome without registering again.
    g_registration.store(registration, std::memory_order_release);
  }
  return registration == kRegistered && !g_refused.load(std::memory_order_acquire);
#else
  return false;
#endif
}

bool HeavyFence(bool available) {
  // This thread's own full fence is issued in every case, before any system call.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!available) return true;
#if defined(__linux__)
  // Once refused, the system is not asked again.
  if (g_refused.load(std::memory_order_acquire)) return false;
  if (g_call.load()(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return true;
  g_refused.store(true, std::memory_order_release);
#endif
  return false;
}

bool TakeFenceRefusalReport() {
  // The exchange lets only the first caller after a refusal see false there, so only that caller
  // gets true.
  return g_refused.load(std::memory_order_acquire) &&
         !g_refusal_reported.exchange(true, std::memory_order_acq_rel);
}

FenceCall ReplaceFenceCallForTest(FenceCall call) {
  const FenceCall replaced = g_call.exchange(call != nullptr ? call : &SystemCall);
  // The next AsymmetricFenceAvailable call then registers again through the new call.
  g_registration.store(kNotAsked);
  g_refused.store(false);
  g_refusal_reported.store(false);
  return replaced;
}

}  // namespace tovik::common
