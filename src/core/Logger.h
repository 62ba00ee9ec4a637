// Logging set-up of one device: fourteen named asynchronous loggers sharing one sink.
#pragma once

#include <string>

namespace tovik::lt {

// Creates one asynchronous logger per component in the logging library's registry, all writing
// through one sink of its own (the rotating file "LaserTrackerLogging.log", or a colour console),
// and hands out their registered names. Components keep no logger object: they fetch theirs by
// name at the start of each operation (see core/LogMacros.h).
//
// The library's loggers use a thread pool of their own (one thread, 8192 queued messages, callers
// wait when it is full), shared by every live Logger of the process and released with the last
// one. Loggers a host registered itself, and the library's global pool, are never touched.
//
// A log file that cannot be opened leaves every logger registered with no sink and level off.
//
// Thread: construction and destruction may run on any thread; the getters take no lock.
class Logger {
 public:
  // directory: where the log file goes (null or empty: the current directory); console: write to
  // a colour console on standard output instead of the file. Never fails.
  explicit Logger(const char* directory = nullptr, bool console = false);
  // Drops this object's loggers from the registry (queued messages are still written); the last
  // live Logger of the process also releases the logging thread pool.
  ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Registered names of the components' loggers; valid while this object lives.
  const char* GetTaskManLoggerName() const { return task_man_logger_name_.c_str(); }
  const char* GetDataSampLoggerName() const { return data_samp_logger_name_.c_str(); }
  const char* GetDataColLoggerName() const { return data_col_logger_name_.c_str(); }
  const char* GetCamProcessorLoggerName() const { return cam_processor_logger_name_.c_str(); }
  const char* GetCamCommLoggerName() const { return cam_comm_logger_name_.c_str(); }
  const char* GetCommLoggerName() const { return comm_logger_name_.c_str(); }
  const char* GetCommLegacyLoggerName() const { return comm_legacy_logger_name_.c_str(); }
  const char* GetHwCommLoggerName() const { return hw_comm_logger_name_.c_str(); }
  const char* GetPRMManLoggerName() const { return prm_man_logger_name_.c_str(); }
  const char* GetFTPManagerLoggerName() const { return ftp_manager_logger_name_.c_str(); }
  const char* GetEncCompLoggerName() const { return enc_comp_logger_name_.c_str(); }
  const char* GetAdmIfmResetLoggerName() const { return adm_ifm_reset_logger_name_.c_str(); }
  const char* GetSeekcamRemoteLoggerName() const { return seekcam_remote_logger_name_.c_str(); }

  // Name of the log file inside the working directory.
  static constexpr const char* kLogFileName = "LaserTrackerLogging.log";
  static constexpr unsigned long kMaxFileSize = 31457280;  // 30 MiB
  static constexpr unsigned long kMaxRotatedFiles = 5;
  static constexpr unsigned long kQueueSize = 8192;

 private:
  // The fourteen names in tag order; the table in Logger.cpp follows the same order.
  std::string task_man_logger_name_;
  std::string data_samp_logger_name_;
  std::string data_col_logger_name_;
  std::string cam_processor_logger_name_;
  std::string cam_comm_logger_name_;
  std::string comm_logger_name_;
  std::string comm_legacy_logger_name_;
  std::string hw_comm_logger_name_;
  std::string prm_man_logger_name_;
  std::string ftp_manager_logger_name_;
  std::string enc_comp_logger_name_;
  std::string adm_ifm_reset_logger_name_;
  std::string seekcam_remote_logger_name_;
  std::string seekcam_show_logger_name_;
};

}  // namespace tovik::lt
