// Downloads from the tracker's file server over FTP (libcurl): one file, a list, a wildcard tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ErrorType.h"

namespace tovik::lt {

class Logger;
struct FtpWildcardCall;  // bookkeeping of one DownloadWildcard call, nested calls included

// Scheme put in front of an address that has none.
enum class FtpProtocol : std::uint8_t {
  Ftp = 0,
  Ftps = 1,
  Sftp = 3,
};

// One download run: a caller creates an FTPManager, calls one operation and destroys it. The
// password goes to libcurl as an option of its own, never into the address, and is never logged.
// Plain FTP carries it in clear over the network: a limit of the tracker's server. Each transfer
// (each file, each wildcard listing) logs in on a control connection of its own, in passive mode.
//
// Result codes: Success (0); FTPManagerInvalidLocalDirectory (29) for an empty local path,
// directory or pattern; FTPManagerInvalidRemoteDirectory (30) for an empty remote path;
// FTPManagerInvalidRemoteSession (31) when no transfer handle could be made;
// FTPManagerErrorPerformingFTPCommands (32) for a failed transfer (libcurl's error, the time-out, a
// bound passed, a failed local write), or a missing local directory of a wildcard download;
// FTPManagerInvalidFileName (33) when a wildcard listing named entries that were skipped;
// FTPManagerRemoteAndLocalFileSizeMismatch (34) for path lists that do not pair up;
// FTPManagerCouldNotOpenFileForWriting (35) when the local file cannot be created.
//
// A failed transfer removes the file it was writing; files completed before stay. libcurl's
// failures, skipped names and passed bounds are logged to the "FTPManager" logger at error level
// (nothing when the object has no logger).
//
// Thread: one thread at a time per object; objects on different threads are independent.
class FTPManager {
 public:
  FTPManager(std::string user, std::string password, std::string host,
             std::shared_ptr<Logger> logger);
  virtual ~FTPManager();

  FTPManager(const FTPManager&) = delete;
  FTPManager& operator=(const FTPManager&) = delete;

  // Fetches `remote` (relative to the login folder) into the file `local` (created or truncated).
  ErrorType DownloadFile(const std::string& local, const std::string& remote);
  // DownloadFile for each pair in order; the first failure ends the call with its result.
  ErrorType DownloadFiles(const std::vector<std::string>& local,
                          const std::vector<std::string>& remote);
  // Fetches every entry matching `pattern` (a remote path whose last part may hold '*' and '?')
  // into the existing folder `directory`; remote folders met are made as local folders. A pattern
  // ending in "*" descends into them. Nothing matching is Success. Every listed name is checked
  // before anything is made for it (not empty, ".", ".."; no '/', '\\', control character or
  // drive part): a failing name is skipped and logged, and the call ends with 33 unless something
  // else failed. Nothing is written outside `directory`, and no existing symbolic link there is
  // followed. Bounds: kMaxDepth levels, kMaxEntries entries and kMaxCallBytes bytes per call,
  // kMaxFileBytes per file; passing one fails the transfer (32). The whole call, listings and
  // files of every level, ends by kWildcardCallLimit (32 when it passes). A listed name too long
  // for the local file system is skipped and logged like an invalid one (33).
  ErrorType DownloadWildcard(const std::string& directory, const std::string& pattern);
  // Test seam: replaces kWildcardCallLimit for this object's later wildcard calls.
  void SetWildcardCallLimit(std::chrono::milliseconds limit) { wildcard_limit_ = limit; }

  // Asked about every second and on each progress report during a transfer: true ends the
  // transfer as failed (FTPManagerErrorPerformingFTPCommands, its partial file removed). Lets a
  // task that is aborted stop a download without waiting for the time-out. Set before a download.
  void SetAbortCheck(std::function<bool()> aborted) { aborted_ = std::move(aborted); }

  // The transfer address of `remote`: the host, then "/" and the remote path with each of their
  // slashes doubled and each space written "%20"; the protocol's scheme in front unless the host
  // already begins with "ftp" or "sftp" (any case).
  std::string BuildUrl(const std::string& remote) const;

  static constexpr int kDefaultPort = 21;
  static constexpr int kTimeoutSeconds = 10;  // one whole transfer, connection included
  static constexpr int kMaxDepth = 8;
  static constexpr std::size_t kMaxEntries = 1000;
  static constexpr std::uint64_t kMaxFileBytes = 64ull * 1024 * 1024;
  static constexpr std::uint64_t kMaxCallBytes = 256ull * 1024 * 1024;
  // One deadline for a whole wildcard call: each of its transfers has kTimeoutSeconds, but a
  // server trickling many entries must not hold the caller for longer than this.
  static constexpr std::chrono::seconds kWildcardCallLimit{120};

 private:
  bool CreateHandle();
  int PerformTransfer();
  ErrorType Wildcard(const std::string& directory, const std::string& pattern, int depth,
                     FtpWildcardCall& call);

  const std::string user_;
  const std::string password_;
  const std::string host_;
  const int port_ = kDefaultPort;
  const FtpProtocol protocol_ = FtpProtocol::Ftp;
  void* handle_ = nullptr;  // the libcurl easy handle
  const int timeout_ = kTimeoutSeconds;
  std::shared_ptr<Logger> logger_;
  std::function<bool()> aborted_;
  std::chrono::milliseconds wildcard_limit_ = kWildcardCallLimit;
  // The running wildcard call's deadline; none (the clock's maximum) otherwise.
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace tovik::lt
