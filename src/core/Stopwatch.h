// Polled time-out timer on the monotonic clock, in a unit of the instance's choosing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ratio>

namespace tovik::common {

// A period that elapses once per start: IsElapsed reports true the first time the period has
// passed and stops the watch; Start arms it again (a running watch keeps its start).
// Unit is a std::ratio of seconds (std::milli, std::ratio<1>).
//
// Thread: every member may be called from any thread; start and running are atomic.
template <typename Unit>
class Stopwatch {
 public:
  explicit Stopwatch(double period, bool running = false) : period_(period), running_(running) {
    if (running) start_ns_.store(NowNs());
  }
  ~Stopwatch() { running_.store(false); }

  Stopwatch(const Stopwatch&) = delete;
  Stopwatch& operator=(const Stopwatch&) = delete;

  void Start() {
    bool expected = false;
    if (running_.compare_exchange_strong(expected, true)) start_ns_.store(NowNs());
  }

  // Starts the watch anew even when it is running: the period counts from now.
  void Restart() {
    start_ns_.store(NowNs());
    running_.store(true);
  }

  bool IsElapsed() {
    if (!running_.load()) return false;
    if (Elapsed() < period_) return false;
    bool expected = true;
    return running_.compare_exchange_strong(expected, false);
  }

  bool IsRunning() const { return running_.load(); }

  // Time since the start, in the instance's unit.
  double Elapsed() const {
    const double ns = static_cast<double>(NowNs() - start_ns_.load());
    return ns * (static_cast<double>(Unit::den) / static_cast<double>(Unit::num)) / 1e9;
  }

  double Period() const { return period_; }

 private:
  static std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  std::atomic<std::int64_t> start_ns_{0};
  double period_;
  std::atomic<bool> running_;
};

using StopwatchMs = Stopwatch<std::milli>;
using StopwatchS = Stopwatch<std::ratio<1>>;

}  // namespace tovik::common
