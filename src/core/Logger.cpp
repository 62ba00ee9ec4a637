// Logging set-up of one device: fourteen named asynchronous loggers sharing one sink.
#include "core/Logger.h"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace tovik::lt {
namespace {

constexpr const char* kLinePattern = "[%m-%d-%Y %T %z] [%l] %v";
// Every platform gets the same line ending, so log files compare equal wherever they were written.
constexpr const char* kLineEnd = "\r\n";

// What all Loggers of the process share. It is never destroyed, so a Logger that outlives the
// static objects of the program at exit still finds it.
struct SharedLoggingState {
  std::mutex mutex;
  std::int32_t live_loggers = 0;
  std::shared_ptr<spdlog::details::thread_pool> pool;
};

SharedLoggingState& Shared() {
  static SharedLoggingState* state = new SharedLoggingState();
  return *state;
}

spdlog::sink_ptr CreateSink(const char* directory, bool console) {
  if (console) {
    return std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
  }
  std::string path;
  if (directory != nullptr && directory[0] != '\0') {
    // The separator is added even after a trailing one: "dir//file" names the same file.
    path = std::string(directory) + "/" + Logger::kLogFileName;
  } else {
    path = Logger::kLogFileName;
  }
  try {
    return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, Logger::kMaxFileSize,
                                                                  Logger::kMaxRotatedFiles, false);
  } catch (...) {
    // A file that cannot be opened must not stop the device: logging is simply off.
    return nullptr;
  }
}

}  // namespace

Logger::Logger(const char* directory, bool console) {
  std::shared_ptr<spdlog::details::thread_pool> pool;
  {
    SharedLoggingState& shared = Shared();
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.live_loggers == 0 || !shared.pool) {
      try {
        shared.pool = std::make_shared<spdlog::details::thread_pool>(kQueueSize, 1);
      } catch (...) {
        shared.pool.reset();
      }
    }
    ++shared.live_loggers;
    pool = shared.pool;
  }

  spdlog::sink_ptr sink = CreateSink(directory, console);

  char address[2 * sizeof(void*) + 8] = {};
  std::snprintf(address, sizeof(address), "%p", static_cast<const void*>(this));

  struct Entry {
    const char* tag;
    std::string* name;
  };
  const Entry entries[] = {
      {"TaskMan", &task_man_logger_name_},
      {"DataSamp", &data_samp_logger_name_},
      {"DataCol", &data_col_logger_name_},
      {"CamProcessor", &cam_processor_logger_name_},
      {"CamComm", &cam_comm_logger_name_},
      {"Comm", &comm_logger_name_},
      {"CommLegacy", &comm_legacy_logger_name_},
      {"HwComm", &hw_comm_logger_name_},
      {"PRMMan", &prm_man_logger_name_},
      {"FTPManager", &ftp_manager_logger_name_},
      {"EncComp", &enc_comp_logger_name_},
      {"AdmIfmReset", &adm_ifm_reset_logger_name_},
      {"SeekcamRemote", &seekcam_remote_logger_name_},
      {"SeekcamShow", &seekcam_show_logger_name_},
  };

  for (const Entry& entry : entries) {
    *entry.name = std::string(entry.tag) + address;
    try {
      std::vector<spdlog::sink_ptr> sinks;
      if (sink) sinks.push_back(sink);
      auto logger = std::make_shared<spdlog::async_logger>(
          *entry.name, sinks.begin(), sinks.end(), pool, spdlog::async_overflow_policy::block);
      if (sink && pool) {
        logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            kLinePattern, spdlog::pattern_time_type::local, kLineEnd));
        logger->set_level(spdlog::level::trace);
        logger->flush_on(spdlog::level::trace);
      } else {
        logger->set_level(spdlog::level::off);
      }
      // register_logger (unlike the registry's initialize_logger) applies none of the host's
      // global settings, so a host that configures spdlog for itself does not change these.
      spdlog::register_logger(std::move(logger));
    } catch (...) {
      // A name already taken cannot happen for our own address-based names; if a host registered
      // one anyway, that single logger is missing and the component skips its log lines.
    }
  }
}

Logger::~Logger() {
  const std::string* names[] = {
      &task_man_logger_name_,       &data_samp_logger_name_,   &data_col_logger_name_,
      &cam_processor_logger_name_,  &cam_comm_logger_name_,    &comm_logger_name_,
      &comm_legacy_logger_name_,    &hw_comm_logger_name_,     &prm_man_logger_name_,
      &ftp_manager_logger_name_,    &enc_comp_logger_name_,    &adm_ifm_reset_logger_name_,
      &seekcam_remote_logger_name_, &seekcam_show_logger_name_};
  for (const std::string* name : names) {
    try {
      spdlog::drop(*name);
    } catch (...) {
    }
  }

  std::shared_ptr<spdlog::details::thread_pool> last_pool;
  {
    SharedLoggingState& shared = Shared();
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (--shared.live_loggers <= 0) {
      shared.live_loggers = 0;
      last_pool = std::move(shared.pool);
    }
  }
  // Released outside the lock: the pool's destructor writes what is still queued and joins its
  // thread, and a new Logger on another thread need not wait for that.
  try {
    last_pool.reset();
  } catch (...) {
  }
}

}  // namespace tovik::lt
