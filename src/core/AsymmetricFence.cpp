// The rare side of the uneven fence: the system makes the other threads pass a full fence.
#include "core/AsymmetricFence.h"

#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace tovik::common {

bool AsymmetricFenceAvailable() {
#if defined(__linux__)
  static const bool available =
      ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  return available;
#else
  return false;
#endif
}

void HeavyFence(bool available) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
#if defined(__linux__)
  // Once the process is registered (AsymmetricFenceAvailable), the system has no reason to
  // refuse the call.
  if (available) ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
#else
  (void)available;
#endif
}

}  // namespace tovik::common
