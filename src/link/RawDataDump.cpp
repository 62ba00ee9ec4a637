// The legacy link's raw-data dump and its writer thread.
#include "link/RawDataDump.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

#include "core/LogMacros.h"

namespace tovik::lt {

namespace {

constexpr auto kReportInterval = std::chrono::seconds(1);

std::uint64_t CountLines(const char* begin, const char* end) {
  return static_cast<std::uint64_t>(std::count(begin, end, '\n'));
}

}  // namespace

RawDataDump::RawDataDump(std::shared_ptr<Logger> logger, std::size_t ring_capacity)
    : logger_(std::move(logger)),
      ring_capacity_(ring_capacity),
      batch_(std::max<std::size_t>(1, std::min(kWriterBatch, ring_capacity / 4))) {}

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
    if (file_ != nullptr) {
      // A file that misses samples says so itself, not only the log.
      const std::uint64_t dropped = dropped_.load();
      if (dropped > 0) {
        const std::string line =
            "Raw-data dump fell behind: " + std::to_string(dropped) + " samples not written\n";
        AppendLines(line.data(), line.data() + line.size());
      }
      const std::uint64_t not_written = not_written_.load();
      if (not_written > 0) {
        const std::string line = "Raw-data dump could not write: " + std::to_string(not_written) +
                                 " samples not written\n";
        AppendLines(line.data(), line.data() + line.size());
        const auto log =
            common::FetchLogger(logger_ ? logger_->GetCommLegacyLoggerName() : nullptr);
        BEAMHOST_LOG_WARN(log, "Raw-data dump could not write: {} samples not written to {}",
                          not_written, file_name_);
      }
      std::fclose(file_);
      file_ = nullptr;
    }
    file_name_.clear();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(file_mutex_);
    // Switching on again while a file is open keeps writing to it rather than losing the dump.
    if (file_ != nullptr) {
      on_.store(true);
      return;
    }
    // The reader touches the ring only once the dump accepts samples, which comes after this.
    if (ring_.size() != ring_capacity_) {
      try {
        ring_.resize(ring_capacity_);
      } catch (const std::bad_alloc&) {
        const auto log =
            common::FetchLogger(logger_ ? logger_->GetCommLegacyLoggerName() : nullptr);
        BEAMHOST_LOG_ERROR(log, "Raw-data dump cannot start: no memory for its {} samples",
                           ring_capacity_);
        return;
      }
    }
    const auto ticks =
        std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
            std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string name = "RawData_" + std::to_string(ticks) + ".dat";
    file_ = std::fopen(name.c_str(), "wb");
    if (file_ == nullptr) return;
    std::setvbuf(file_, nullptr, _IONBF, 0);
    file_name_ = name;
    // The host may change the current directory while the file is open.
    std::error_code error;
    file_path_ = std::filesystem::absolute(name, error);
    if (error) file_path_ = name;
    file_size_ = 0;
    write_failure_logged_ = false;
    dropped_.store(0);
    not_written_.store(0);
    const std::string header = GetRawDataHeader() + '\n';
    header_in_file_ = AppendLines(header.data(), header.data() + header.size()) == 0;
  }
  dropped_reported_ = 0;
  text_.resize(kWriteBlock + kRawDataLineMax);
  stopping_.store(false);
  wake_at_.store(kNoWake);
  accepting_.store(true);
  writer_ = std::thread(&RawDataDump::WriterProc, this);
  on_.store(true);
}

std::string RawDataDump::FileName() const {
  std::lock_guard<std::mutex> lock(file_mutex_);
  return file_name_;
}

bool RawDataDump::Add(const RawData& sample) {
  if (!accepting_.load(std::memory_order_acquire)) return false;
  const std::uint64_t head = head_.load(std::memory_order_relaxed);
  // The writer's position is read again only when the ring looks full, which keeps the reader off
  // the writer's cache line.
  if (head - tail_seen_ >= ring_.size()) {
    tail_seen_ = tail_.load(std::memory_order_acquire);
    if (head - tail_seen_ >= ring_.size()) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }
  ring_[head % ring_.size()] = sample;
  // Sequentially consistent against the writer's store of wake_at_ and its look at head_: either
  // the writer sees this sample before it sleeps, or this look sees that it sleeps.
  head_.store(head + 1, std::memory_order_seq_cst);
  if (wake_at_.load(std::memory_order_seq_cst) == head + 1) {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    wake_.notify_one();
  }
  return true;
}

void RawDataDump::StopWriter() {
  accepting_.store(false);
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    stopping_.store(true);
  }
  wake_.notify_one();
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

std::uint64_t RawDataDump::AppendLines(const char* begin, const char* end) {
  const auto size = static_cast<std::size_t>(end - begin);
  const std::size_t put = std::fwrite(begin, 1, size, file_);
  if (put == size) {
    file_size_ += size;
    return 0;
  }
  const std::error_code error(errno, std::generic_category());
  // Half a line would run into whatever is written next: the file keeps whole lines only.
  const char* whole = begin + put;
  while (whole != begin && whole[-1] != '\n') --whole;
  file_size_ += static_cast<std::uint64_t>(whole - begin);
  std::error_code ignored;
  std::filesystem::resize_file(file_path_, file_size_, ignored);
  std::clearerr(file_);
  std::fseek(file_, static_cast<long>(file_size_), SEEK_SET);
  if (!write_failure_logged_) {
    write_failure_logged_ = true;
    const auto log = common::FetchLogger(logger_ ? logger_->GetCommLegacyLoggerName() : nullptr);
    BEAMHOST_LOG_ERROR(log,
                       "Raw-data dump cannot write to {}: {}; the samples not written are counted",
                       file_name_, error.message());
  }
  return CountLines(whole, end);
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
    // Lines never go into a file without its header.
    if (!header_in_file_) {
      const std::string header = GetRawDataHeader() + '\n';
      header_in_file_ = AppendLines(header.data(), header.data() + header.size()) == 0;
    }
    const std::uint64_t lost = header_in_file_ ? AppendLines(begin, end) : CountLines(begin, end);
    if (lost > 0) not_written_.fetch_add(lost);
  }
  return true;
}

void RawDataDump::WaitForBatch() {
  const std::uint64_t target = tail_.load(std::memory_order_relaxed) + batch_;
  std::unique_lock<std::mutex> lock(wake_mutex_);
  wake_at_.store(target, std::memory_order_seq_cst);
  wake_.wait_for(lock, kWriterMaxWait, [&] {
    return stopping_.load() || head_.load(std::memory_order_seq_cst) >= target;
  });
  wake_at_.store(kNoWake, std::memory_order_relaxed);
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
      WaitForBatch();
    }
  } catch (...) {
    // Nothing may leave the thread; the samples still waiting are not written.
  }
}

}  // namespace tovik::lt
