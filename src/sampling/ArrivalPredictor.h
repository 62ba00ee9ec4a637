// When the next raw sample of a steady stream is expected, from the arrivals of the last ones.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace tovik::lt {

// Follows a stream sent at a steady rate (the tracker's 1 kHz) and expects its next sample. The
// expectation keeps to the sender's time grid rather than to the last arrival: each arrival moves
// the grid by a quarter of its deviation and the spacing by a sixty-fourth, each deviation counted
// at most an eighth of a spacing, so one late sample (a busy reader) does not shift the next
// expectation. A sample more than half a spacing late has missed grid points, which the grid
// leaves behind; one more than half a spacing early is a burst and leaves the grid alone. When
// kAdoptAfter samples were off the grid like that with never kAdoptAfter in a row on it between
// them, the stream has a new rate (a faster one falls on and off the grid in turn): the latest
// spacing is taken as it is and the grid starts at the latest arrival.
//
// Thread: Note on one thread at a time (the link's reader); NextDue and Reset on any thread,
// without a lock.
class ArrivalPredictor {
 public:
  using Clock = std::chrono::steady_clock;
  // Samples off the grid after which the grid starts anew, and samples in a row on it that forgive
  // them.
  static constexpr int kAdoptAfter = 4;

  // Notes that a sample arrived at `at`.
  void Note(Clock::time_point at) {
    const std::int64_t now = Nanoseconds(at);
    // One writer: loads and stores suffice, no read-modify-write per sample.
    const std::int64_t last = last_ns_.load(std::memory_order_relaxed);
    last_ns_.store(now, std::memory_order_relaxed);
    if (last == 0 || now <= last) return;
    std::int64_t spacing = spacing_ns_.load(std::memory_order_relaxed);
    if (spacing == 0) {
      Restart(now, now - last);
      return;
    }
    std::int64_t due = next_due_ns_.load(std::memory_order_relaxed);
    std::int64_t deviation = now - due;
    if (deviation < -spacing / 2 || deviation > spacing / 2) {
      on_grid_run_.store(0, std::memory_order_relaxed);
      const int off_grid = off_grid_.load(std::memory_order_relaxed) + 1;
      off_grid_.store(off_grid, std::memory_order_relaxed);
      if (off_grid >= kAdoptAfter) {
        Restart(now, now - last);
        return;
      }
      if (deviation < 0) return;
      const std::int64_t missed = (deviation + spacing / 2) / spacing;
      due += missed * spacing;
      deviation -= missed * spacing;
    } else {
      const int on_grid_run = on_grid_run_.load(std::memory_order_relaxed) + 1;
      on_grid_run_.store(on_grid_run, std::memory_order_relaxed);
      if (on_grid_run >= kAdoptAfter) off_grid_.store(0, std::memory_order_relaxed);
    }
    const std::int64_t bounded = std::clamp(deviation, -spacing / 8, spacing / 8);
    spacing += bounded / 64;
    spacing_ns_.store(spacing, std::memory_order_relaxed);
    next_due_ns_.store(due + spacing + bounded / 4, std::memory_order_relaxed);
  }

  // The expected arrival of the next sample and the stream's spacing; false until two samples
  // have arrived.
  bool NextDue(Clock::time_point& due, std::chrono::nanoseconds& spacing) const {
    const std::int64_t next = next_due_ns_.load(std::memory_order_relaxed);
    spacing = std::chrono::nanoseconds(spacing_ns_.load(std::memory_order_relaxed));
    if (next == 0 || spacing.count() <= 0) return false;
    due = Clock::time_point(std::chrono::nanoseconds(next));
    return true;
  }

  // Forgets the stream (a new one starts).
  void Reset() {
    last_ns_.store(0, std::memory_order_relaxed);
    spacing_ns_.store(0, std::memory_order_relaxed);
    off_grid_.store(0, std::memory_order_relaxed);
    on_grid_run_.store(0, std::memory_order_relaxed);
    next_due_ns_.store(0, std::memory_order_relaxed);
  }

 private:
  static std::int64_t Nanoseconds(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  }
  void Restart(std::int64_t now, std::int64_t spacing) {
    spacing_ns_.store(spacing, std::memory_order_relaxed);
    off_grid_.store(0, std::memory_order_relaxed);
    on_grid_run_.store(0, std::memory_order_relaxed);
    next_due_ns_.store(now + spacing, std::memory_order_relaxed);
  }

  // Atomic only so that a Reset or a stray Note on another thread is no data race; the values
  // themselves are hints.
  std::atomic<std::int64_t> last_ns_{0};
  std::atomic<std::int64_t> spacing_ns_{0};
  // Samples off the grid since the last kAdoptAfter in a row on it, and the current run on it.
  std::atomic<int> off_grid_{0};
  std::atomic<int> on_grid_run_{0};
  std::atomic<std::int64_t> next_due_ns_{0};
};

}  // namespace tovik::lt
