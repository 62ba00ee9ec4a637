// The legacy link's raw-data dump and its writer thread.
#include "link/RawDataDump.h"

#include <chrono>
#include <utility>

#include "core/LogMacros.h"

namespace tovik::lt {

namespace {

constexpr auto kReportInterval = std::chrono::seconds(1);

}  // namespace

RawDataDump::RawDataDump(std::shared_ptr<Logger> logger, std::size_t ring_capacity)
    : logger_(std::move(logger)), ring_(ring_capacity) {}

RawDataDump::~RawDataDump() {
  try {
    Enable(false);
  } catch (...) {
  }
}

void RawDataDump::Enable(bool on) {
  if (!on) {
    on_.store(false);
    StopWriter();
    std::lock_guard<std::mutex> lock(file_mutex_);
    if (file_.is_open()) {
      const std::uint64_t dropped = dropped_.load();
      // A file that misses samples says so itself, not only the log.
      if (dropped > 0 && file_.good()) {
        file_ << "Raw-data dump fell behind: " << dropped << " samples not written\n";
      }
      file_.close();
    }
    file_name_.clear();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(file_mutex_);
    // Switching on again while a file is open keeps writing to it rather than losing the dump.
    if (file_.is_open()) {
      on_.store(true);
      return;
    }
    const auto ticks =
        std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
            std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string name = "RawData_" + std::to_string(ticks) + ".dat";
    file_.clear();
    file_.open(name, std::ios::out | std::ios::trunc);
    if (!file_.is_open()) {
      file_.setstate(std::ios::failbit);
      return;
    }
    file_name_ = name;
    file_ << GetRawDataHeader() << '\n';
  }
  dropped_.store(0);
  dropped_reported_ = 0;
  text_.resize(kWriteBlock + kRawDataLineMax);
  stopping_.store(false);
  accepting_.store(true);
  writer_ = std::thread(&RawDataDump::WriterProc, this);
  on_.store(true);
}

std::string RawDataDump::FileName() const {
  std::lock_guard<std::mutex> lock(file_mutex_);
  return file_name_;
}

void RawDataDump::Add(const RawData& sample) {
  if (!accepting_.load(std::memory_order_acquire)) return;
  const std::uint64_t head = head_.load(std::memory_order_relaxed);
  // The writer's position is read again only when the ring looks full, which keeps the reader off
  // the writer's cache line.
  if (head - tail_seen_ >= ring_.size()) {
    tail_seen_ = tail_.load(std::memory_order_acquire);
    if (head - tail_seen_ >= ring_.size()) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  ring_[head % ring_.size()] = sample;
  head_.store(head + 1, std::memory_order_release);
}

void RawDataDump::StopWriter() {
  accepting_.store(false);
  stopping_.store(true);
  if (writer_.joinable()) writer_.join();
  ReportDropped(true);
}

void RawDataDump::ReportDropped(bool final_count) {
  const std::uint64_t dropped = dropped_.load();
  if (dropped == dropped_reported_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!final_count && now - last_report_ < kReportInterval) return;
  last_report_ = now;
  const auto log = common::FetchLogger(logger_ ? logger_->GetCommLegacyLoggerName() : nullptr);
  BEAMHOST_LOG_WARN(log, "Raw-data dump fell behind: {} samples not written ({} in total)",
                    dropped - dropped_reported_, dropped);
  dropped_reported_ = dropped;
}

bool RawDataDump::WriteWaiting() {
  const std::uint64_t head = head_.load(std::memory_order_acquire);
  std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  if (head == tail) return false;
  while (tail != head) {
    // The slots are handed back block by block, so the reader finds room while the disk writes.
    char* const begin = text_.data();
    char* end = begin;
    while (tail != head && static_cast<std::size_t>(end - begin) < kWriteBlock) {
      end = FormatRawDataLine(ring_[tail % ring_.size()], end);
      ++tail;
    }
    tail_.store(tail, std::memory_order_release);
    if (writer_pause_) writer_pause_();
    std::lock_guard<std::mutex> lock(file_mutex_);
    if (file_.is_open() && file_.good()) {
      file_.write(begin, end - begin);
      file_.flush();
    }
  }
  return true;
}

void RawDataDump::WriterProc() {
  try {
    for (;;) {
      // Read before the ring: once stopping is seen, every sample handed over before the switch-off
      // is already in the ring.
      const bool stop = stopping_.load(std::memory_order_acquire);
      const bool wrote = WriteWaiting();
      ReportDropped(false);
      if (stop && !wrote) return;
      if (!wrote) std::this_thread::sleep_for(kWriterPoll);
    }
  } catch (...) {
    // Nothing may leave the thread; the samples still waiting are not written.
  }
}

}  // namespace tovik::lt
