// Protobuf's log handler of the library and its per-connection scopes.
#include "core/ProtobufLogRouter.h"

#include <google/protobuf/stubs/logging.h>

#include <mutex>

#include "core/LogMacros.h"

namespace tovik::common {

namespace {

thread_local ProtobufLogRouter::Scope* t_scope = nullptr;

struct Fallback {
  std::mutex mutex;
  std::string logger_name;
  std::set<std::string> seen;
};

Fallback& TheFallback() {
  static Fallback* fallback = new Fallback();  // never destroyed: the handler may run at exit
  return *fallback;
}

spdlog::level::level_enum LevelOf(google::protobuf::LogLevel level) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO: return spdlog::level::info;
    case google::protobuf::LOGLEVEL_WARNING: return spdlog::level::warn;
    default: return spdlog::level::err;
  }
}

// First sighting of the message in `seen` (bounded); false for a repeat or once the set is full.
bool FirstSighting(std::set<std::string>& seen, const std::string& message) {
  if (seen.size() >= ProtobufLogRouter::kMaxDistinctMessages) return false;
  return seen.insert(message).second;
}

void Handle(google::protobuf::LogLevel level, const char* filename, int line,
            const std::string& message) {
  try {
    std::string name;
    if (t_scope != nullptr) {
      if (!t_scope->FirstSighting(message)) return;
      name = t_scope->LoggerName();
    } else {
      Fallback& fallback = TheFallback();
      std::lock_guard<std::mutex> lock(fallback.mutex);
      if (!FirstSighting(fallback.seen, message)) return;
      name = fallback.logger_name;
    }
    const LoggerHandle log = FetchLogger(name.empty() ? nullptr : name.c_str());
    if (!log) return;
    log->log(spdlog::source_loc{filename, line, ""}, LevelOf(level),
             "protobuf: {} (logged once per connection)", message);
  } catch (...) {
    // Protobuf calls the handler from anywhere; nothing may be thrown into it.
  }
}

}  // namespace

void ProtobufLogRouter::Install(const char* logger_name) {
  static std::once_flag installed;
  {
    Fallback& fallback = TheFallback();
    std::lock_guard<std::mutex> lock(fallback.mutex);
    fallback.logger_name = logger_name == nullptr ? std::string() : std::string(logger_name);
  }
  std::call_once(installed, [] { google::protobuf::SetLogHandler(&Handle); });
}

ProtobufLogRouter::Scope::Scope(const char* logger_name)
    : logger_name_(logger_name == nullptr ? "" : logger_name), outer_(t_scope) {
  t_scope = this;
}

ProtobufLogRouter::Scope::~Scope() { t_scope = outer_; }

bool ProtobufLogRouter::Scope::FirstSighting(const std::string& message) {
  return tovik::common::FirstSighting(seen_, message);
}

}  // namespace tovik::common
