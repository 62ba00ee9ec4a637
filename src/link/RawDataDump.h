// The legacy link's raw-data dump: one text line per sample, formatted and written on its own
// thread so that the link's reader never waits for the file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/Logger.h"
#include "core/RawData.h"

namespace tovik::lt {

// Samples handed over by the reader wait in a bounded queue for the writer thread; when the
// queue is full (the disk fell behind by more than 1.6 s at 10 kHz) the sample is not written,
// and the count of such samples is logged (at most once a second, and in total when the dump is
// switched off).
//
// Thread: Enable and FileName from one controlling thread at a time; Add from the link's reader
// (never blocks on the file); the writer thread is the dump's own.
class RawDataDump {
 public:
  static constexpr std::size_t kQueueCapacity = 16384;

  // Keeps the logger (may be null: nothing is logged). Opens nothing. `queue_capacity`: samples
  // that may wait for the writer.
  explicit RawDataDump(std::shared_ptr<Logger> logger, std::size_t queue_capacity = kQueueCapacity);
  // Writes what is queued and closes the file.
  ~RawDataDump();
  RawDataDump(const RawDataDump&) = delete;
  RawDataDump& operator=(const RawDataDump&) = delete;

  // On: a new file "RawData_<100 ns ticks since 1970>.dat" in the current directory with its
  // header line (while a file is open it is kept). Off: writes every sample already handed over,
  // then closes the file.
  void Enable(bool on);
  bool IsOn() const { return on_.load(std::memory_order_relaxed); }
  // Name of the open file; empty when none is open.
  std::string FileName() const;
  // Hands one sample over to the writer; does nothing when the dump is off.
  void Add(const RawData& sample);
  // Samples not written because the queue was full, since the file was opened.
  std::uint64_t Dropped() const { return dropped_.load(); }

 private:
  void WriterProc();
  void StopWriter();
  void ReportDropped(bool final_count);

  std::shared_ptr<Logger> logger_;
  std::size_t queue_capacity_;
  std::atomic<bool> on_{false};
  // Guards the file: it is switched on a host thread and written on the writer thread.
  mutable std::mutex file_mutex_;
  std::ofstream file_;
  std::string file_name_;
  // The hand-off from the reader to the writer.
  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::deque<RawData> queue_;
  bool accepting_ = false;
  bool stopping_ = false;
  std::thread writer_;
  std::atomic<std::uint64_t> dropped_{0};
  std::uint64_t dropped_reported_ = 0;  // writer thread, then the controlling thread after join
  std::chrono::steady_clock::time_point last_report_{};
};

}  // namespace tovik::lt
