// When a peer was last heard from, and whether it counts as lost for its silence.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace tovik::common {

// Nothing at all from a peer for this long makes the link ask it a query; only when that query
// goes unanswered too is the peer lost. Longer than a stall a running task rides out, no longer
// than a task's own wait for fresh data.
inline constexpr std::chrono::milliseconds kPeerSilenceLimit{3000};

// Notes the moment anything last arrived from a peer (a stream packet, a reply) and keeps the
// verdict "lost" of a query left unanswered after kPeerSilenceLimit of silence. The verdict holds
// only while nothing more arrives: the next arrival makes the peer healthy at once.
//
// Thread: every member may be called from any thread; Heard is wait-free (one clock read and one
// store) for the receive threads.
class SilenceWatch {
 public:
  using Clock = std::chrono::steady_clock;

  SilenceWatch() { Restart(); }

  // Something arrived from the peer now.
  void Heard() { last_heard_ns_.store(NowNs(), std::memory_order_relaxed); }
  // A new connection: counts as heard now, no verdict.
  void Restart() {
    Heard();
    lost_at_ns_.store(kNoVerdict, std::memory_order_relaxed);
  }
  // The note of the last arrival, for MarkLost.
  std::int64_t LastHeard() const { return last_heard_ns_.load(std::memory_order_relaxed); }
  // How long nothing has arrived.
  std::chrono::nanoseconds SilentFor() const {
    return std::chrono::nanoseconds(NowNs() - LastHeard());
  }
  bool IsSilentPastLimit() const { return SilentFor() >= kPeerSilenceLimit; }
  // Waits, looking every `poll`, until anything arrives after the arrival noted as `heard`, the
  // deadline passes or `stop` says to end; true when something arrived.
  template <typename Stop>
  bool WaitForArrival(std::int64_t heard, Clock::time_point deadline,
                      std::chrono::milliseconds poll, Stop stop) const {
    for (;;) {
      if (LastHeard() != heard) return true;
      if (stop() || Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(poll);
    }
  }
  // The query asked after the arrival noted as `last_heard` went unanswered.
  void MarkLost(std::int64_t last_heard) {
    lost_at_ns_.store(last_heard, std::memory_order_relaxed);
  }
  // True while the peer was found lost and nothing has arrived since.
  bool IsLost() const {
    const std::int64_t lost_at = lost_at_ns_.load(std::memory_order_relaxed);
    return lost_at != kNoVerdict && lost_at == LastHeard();
  }

 private:
  static constexpr std::int64_t kNoVerdict = INT64_MIN;
  static std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
  }

  std::atomic<std::int64_t> last_heard_ns_{0};
  std::atomic<std::int64_t> lost_at_ns_{kNoVerdict};
};

}  // namespace tovik::common
