// How components log: fetch the logger by its registered name, then log with the source location.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

namespace tovik::common {

using LoggerHandle = std::shared_ptr<spdlog::logger>;

// Looks a logger up in the logging registry by the name a tovik::lt::Logger getter returned.
// Null when there is none (the Logger is gone, or no name was given); the logging macros then do
// nothing. Components call it at the start of each operation that logs and keep the result only
// for that operation.
// Thread: any.
inline LoggerHandle FetchLogger(const char* name) noexcept {
  if (name == nullptr) return nullptr;
  try {
    return spdlog::get(name);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace tovik::common

// The qualified name of the enclosing function (GCC and Clang print the whole signature).
#if defined(_MSC_VER)
#define BEAMHOST_FUNCTION_NAME __FUNCTION__
#else
#define BEAMHOST_FUNCTION_NAME __PRETTY_FUNCTION__
#endif

// Logs at the given spdlog level with this line's source location; the first argument is a
// LoggerHandle (or anything that tests as a pointer to spdlog::logger), then a message or a format
// string with "{}" placeholders and its arguments. Nothing happens when the handle is null.
// spdlog itself catches formatting and sink errors, so a log statement never throws.
#define BEAMHOST_LOG_AT(handle, level, ...)                                                       \
  do {                                                                                            \
    if (const auto& beamhost_log_handle_ = (handle)) {                                            \
      beamhost_log_handle_->log(::spdlog::source_loc{__FILE__, __LINE__, BEAMHOST_FUNCTION_NAME}, \
                                (level), __VA_ARGS__);                                            \
    }                                                                                             \
  } while (false)

#define BEAMHOST_LOG_TRACE(handle, ...) BEAMHOST_LOG_AT(handle, ::spdlog::level::trace, __VA_ARGS__)
#define BEAMHOST_LOG_DEBUG(handle, ...) BEAMHOST_LOG_AT(handle, ::spdlog::level::debug, __VA_ARGS__)
#define BEAMHOST_LOG_INFO(handle, ...) BEAMHOST_LOG_AT(handle, ::spdlog::level::info, __VA_ARGS__)
#define BEAMHOST_LOG_WARN(handle, ...) BEAMHOST_LOG_AT(handle, ::spdlog::level::warn, __VA_ARGS__)
#define BEAMHOST_LOG_ERROR(handle, ...) BEAMHOST_LOG_AT(handle, ::spdlog::level::err, __VA_ARGS__)
