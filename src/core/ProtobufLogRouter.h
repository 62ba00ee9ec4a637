// Sends protobuf's own log lines into the library's log instead of the host's stderr.
#pragma once

#include <cstddef>
#include <set>
#include <string>

namespace tovik::common {

// Protobuf has one log handler per process. Install sets ours once (the first device built does
// it); later calls only name the logger that lines outside a connection go to. Each distinct
// message is logged at most once per connection (a Scope on the thread that parses the
// connection's frames) or, outside every scope, once per process, so a stream of malformed
// frames leaves one line rather than one per frame. A host that wants its own protobuf handler
// sets it after building the device.
//
// Thread: Install from any thread; a Scope lives on the one thread that made it.
class ProtobufLogRouter {
 public:
  // Most distinct messages remembered per scope (and outside scopes); later ones are not logged.
  static constexpr std::size_t kMaxDistinctMessages = 64;

  // Installs the handler the first time; `logger_name` (may be null: nothing is logged outside
  // scopes) receives the lines parsed outside every scope.
  static void Install(const char* logger_name);

  // Routes protobuf lines raised on this thread to `logger_name` while it lives.
  class Scope {
   public:
    explicit Scope(const char* logger_name);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    const std::string& LoggerName() const { return logger_name_; }
    // True the first time `message` is seen in this scope (while fewer than the bound were).
    bool FirstSighting(const std::string& message);

   private:
    std::string logger_name_;
    std::set<std::string> seen_;
    Scope* outer_;
  };
};

}  // namespace tovik::common
