// The legacy link's raw-data dump and its writer thread.
#include "link/RawDataDump.h"

#include <chrono>
#include <utility>

#include "core/LogMacros.h"

namespace tovik::lt {

namespace {

constexpr auto kWriterWake = std::chrono::milliseconds(100);
constexpr auto kReportInterval = std::chrono::seconds(1);

}  // namespace

RawDataDump::RawDataDump(std::shared_ptr<Logger> logger, std::size_t queue_capacity)
    : logger_(std::move(logger)), queue_capacity_(queue_capacity) {}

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
    if (file_.is_open()) file_.close();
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
    file_ << std::fixed;
    file_.precision(8);
  }
  dropped_.store(0);
  dropped_reported_ = 0;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    accepting_ = true;
    stopping_ = false;
  }
  writer_ = std::thread(&RawDataDump::WriterProc, this);
  on_.store(true);
}

std::string RawDataDump::FileName() const {
  std::lock_guard<std::mutex> lock(file_mutex_);
  return file_name_;
}

void RawDataDump::Add(const RawData& sample) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (!accepting_) return;
    if (queue_.size() >= queue_capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    wake = queue_.empty();
    queue_.push_back(sample);
  }
  if (wake) queue_ready_.notify_one();
}

void RawDataDump::StopWriter() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    accepting_ = false;
    stopping_ = true;
  }
  queue_ready_.notify_one();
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

void RawDataDump::WriterProc() {
  try {
    std::deque<RawData> batch;
    for (;;) {
      bool stop = false;
      {
        std::unique_lock<std::mutex> lock(queue_mutex_);
        queue_ready_.wait_for(lock, kWriterWake, [this] { return stopping_ || !queue_.empty(); });
        batch.swap(queue_);
        stop = stopping_;
      }
      if (!batch.empty()) {
        std::lock_guard<std::mutex> lock(file_mutex_);
        if (file_.is_open() && file_.good()) {
          for (const RawData& sample : batch) file_ << sample << '\n';
          file_.flush();
        }
      }
      batch.clear();
      ReportDropped(false);
      // Stop only once everything handed over before the switch-off is written.
      if (stop) {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (queue_.empty()) return;
      }
    }
  } catch (...) {
    // Nothing may leave the thread; the samples still queued are not written.
  }
}

}  // namespace tovik::lt
