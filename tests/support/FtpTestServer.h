// A real FTP server for the download tests: the Python script beside this file, run as a child.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace tovik::testing {

// Starts ftp_test_server.py with /usr/bin/python3 on 127.0.0.1:21 of the test's network namespace,
// serving a fresh folder (Root()) to the users "root" and "veyra" with `password`, and waits for
// its ready line. `script` scripts misbehaviour (extra listing entries, stalled files; see the
// script). Stopped by its pid in the destructor; the folder and log are removed.
class FtpTestServer {
 public:
  explicit FtpTestServer(const std::string& password,
                         const nlohmann::json& script = nlohmann::json::object());
  ~FtpTestServer();
  FtpTestServer(const FtpTestServer&) = delete;
  FtpTestServer& operator=(const FtpTestServer&) = delete;

  bool Ready() const { return ready_; }
  const std::filesystem::path& Root() const { return root_; }
  // Writes a file below the root (folders made as needed).
  void AddFile(const std::string& relative, const std::string& content) const;
  // Every command the server received, one a line (the password shown as "PASS" alone).
  std::string CommandLog() const;

 private:
  std::filesystem::path base_;
  std::filesystem::path root_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace tovik::testing
