// The legacy link's raw-data dump: one text line per sample, formatted and written on its own
// thread so that the link's reader never waits for the file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Logger.h"
#include "core/RawData.h"

namespace tovik::lt {

// Samples handed over by the reader wait in a ring for the writer thread, allocated when the dump
// is first switched on (a link whose dump is never used does not hold it) and kept until the dump
// goes, as the reader may still be handing a sample over as the dump is switched off: the reader
// copies the sample into the ring and takes no lock and allocates nothing, except that it wakes the
// writer when a block's worth of samples (kWriterBatch) is waiting. The writer sleeps until then,
// or until the dump is switched off, or at most kWriterMaxWait; it formats the lines into one
// buffer and writes them in large blocks. When the ring is full (the writer fell behind by
// kRingCapacity samples) the sample is not written and counted: the count is logged (at most once
// a second, and in total when the dump is switched off), and a file that misses samples ends with
// a line that says how many ("Raw-data dump fell behind: <n> samples not written").
//
// A write the file system refuses (a full disk) is logged once per file; the file is cut back to
// its last whole line, the lines that did not get in are counted, and each later block is tried
// again. When the dump is switched off, the total is logged and, if there is room, the file ends
// with "Raw-data dump could not write: <n> samples not written".
//
// Thread: Enable, FileName and SetWriterPause from one controlling thread at a time; Add from the
// link's reader, one thread at a time (never waits for the file; once a batch it takes the
// writer's wake-up lock, which the writer holds only to go to sleep); the writer thread is the
// dump's own. A sample handed over at the very moment the dump is switched off may be written to
// the next file.
class RawDataDump {
 public:
  // Samples that may wait for the writer (1.6 s of samples at 10 kHz).
  static constexpr std::size_t kRingCapacity = 16384;
  // Formatted text the writer gathers before it writes to the file.
  static constexpr std::size_t kWriteBlock = 256 * 1024;
  // Samples waiting in the ring that wake the writer (their lines fill about a block); a ring
  // built smaller wakes it at a quarter of its capacity.
  static constexpr std::size_t kWriterBatch = 256;
  // Longest the writer sleeps while fewer samples wait: how long a line may wait before it
  // reaches the file.
  static constexpr std::chrono::milliseconds kWriterMaxWait{200};

  // Keeps the logger (may be null: nothing is logged). Opens and allocates nothing.
  // `ring_capacity`: samples that may wait for the writer.
  explicit RawDataDump(std::shared_ptr<Logger> logger, std::size_t ring_capacity = kRingCapacity);
  // Writes what is waiting and closes the file.
  ~RawDataDump();
  RawDataDump(const RawDataDump&) = delete;
  RawDataDump& operator=(const RawDataDump&) = delete;

  // On: a new file "RawData_<100 ns ticks since 1970>.dat" in the current directory with its
  // header line (while a file is open it is kept); the ring is allocated the first time, and
  // without the memory for it the dump stays off and says so in the log. Off: writes every sample
  // already handed over, then the count of samples not written when there were any, then closes
  // the file.
  void Enable(bool on);
  bool IsOn() const { return on_.load(std::memory_order_relaxed); }
  // Name of the open file; empty when none is open.
  std::string FileName() const;
  // Hands one sample over to the writer; does nothing when the dump is off. False when the dump
  // did not take it (off); a sample the full ring cannot take counts as taken, as it is counted.
  bool Add(const RawData& sample);
  // Samples the ring has room for: 0 until the dump is first switched on.
  // Thread: the controlling thread.
  std::size_t RingCapacity() const { return ring_.size(); }
  // Samples not written because the ring was full, since the file was opened.
  std::uint64_t Dropped() const { return dropped_.load(); }
  // Samples whose lines the file system refused (a full disk), since the file was opened.
  std::uint64_t NotWritten() const { return not_written_.load(); }
  // Test seam: called by the writer before each write to the file (none by default), so that a
  // test can make the writer slow. Thread: while the dump is off.
  void SetWriterPause(std::function<void()> pause) { writer_pause_ = std::move(pause); }

 private:
  void WriterProc();
  // Formats and writes what the ring holds; false when it held nothing.
  bool WriteWaiting();
  // Sleeps until a batch is waiting, the dump stops, or kWriterMaxWait.
  void WaitForBatch();
  void StopWriter();
  // Writes whole lines to the file (with file_mutex_ held); returns how many did not get in.
  std::uint64_t AppendLines(const char* begin, const char* end);
  void ReportDropped(bool final_count);

  std::shared_ptr<Logger> logger_;
  std::atomic<bool> on_{false};
  // Guards the file: it is switched on a host thread and written on the writer thread.
  mutable std::mutex file_mutex_;
  std::FILE* file_ = nullptr;  // unbuffered: a refused write is seen at once, to the byte
  std::string file_name_;
  std::filesystem::path file_path_;  // the file's absolute path, to cut it back
  std::uint64_t file_size_ = 0;      // bytes of whole lines in the file
  bool header_in_file_ = false;
  bool write_failure_logged_ = false;
  std::function<void()> writer_pause_;
  // The ring: the reader alone moves `head_`, the writer alone `tail_`; both only grow, a sample's
  // slot is its count modulo the capacity.
  std::vector<RawData> ring_;
  std::size_t ring_capacity_;
  alignas(64) std::atomic<std::uint64_t> head_{0};
  std::uint64_t tail_seen_ = 0;  // the reader's last look at tail_
  alignas(64) std::atomic<std::uint64_t> tail_{0};
  alignas(64) std::atomic<bool> accepting_{false};
  std::atomic<bool> stopping_{false};
  // The head at which the reader wakes the sleeping writer; kNoWake while it is awake.
  static constexpr std::uint64_t kNoWake = ~std::uint64_t{0};
  std::atomic<std::uint64_t> wake_at_{kNoWake};
  std::size_t batch_;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::thread writer_;
  std::vector<char> text_;  // the writer's block of formatted lines
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> not_written_{0};
  std::uint64_t dropped_reported_ = 0;  // writer thread, then the controlling thread after join
  std::chrono::steady_clock::time_point last_report_{};
};

}  // namespace tovik::lt
