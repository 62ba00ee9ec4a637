// Downloads from the tracker's file server through libcurl's easy interface.
#include "params/FTPManager.h"

#include <curl/curl.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/LogMacros.h"
#include "core/Logger.h"

namespace tovik::lt {

namespace fs = std::filesystem;

namespace {

// libcurl's global state is set up once per process and never released: other components of the
// host process may use libcurl too.
CURLcode GlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_ALL); });
  return result;
}

void ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement) {
  if (pattern.empty()) return;
  for (std::size_t at = text.find(pattern); at != std::string::npos;
       at = text.find(pattern, at + replacement.size())) {
    text.replace(at, pattern.size(), replacement);
  }
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  for (std::size_t i = 0; prefix[i] != '\0'; ++i) {
    if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) !=
                                std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// A name as it may appear in a log: bytes outside printable ASCII written as \xNN.
std::string Escaped(const char* name) {
  std::string out;
  for (const char* p = name; p != nullptr && *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A listed name that may become a local file or folder name inside the target folder.
bool IsSafeName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  const std::string text(name);
  if (text == "." || text == "..") return false;
  for (unsigned char c : text) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  // A drive part ("C:") would make the joined path leave the folder on some platforms.
  if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0])))
    return false;
  const fs::path path(text);
  return !path.has_root_name() && !path.has_root_directory() && path.filename() == path;
}

// A local file being written; a failed write or close is remembered.
class LocalFile {
 public:
  LocalFile() = default;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  ~LocalFile() { Close(); }
  void Reset() {
    Close();
    path_.clear();
    failed_ = false;
    bytes = 0;
  }
  bool Open(const fs::path& path) {
    path_ = path;
    file_ = std::fopen(path.string().c_str(), "wb");
    failed_ = file_ == nullptr;
    return file_ != nullptr;
  }
  bool IsOpen() const { return file_ != nullptr; }
  bool Write(const char* data, std::size_t size) {
    if (file_ == nullptr) return false;
    if (std::fwrite(data, 1, size, file_) != size) failed_ = true;
    return !failed_;
  }
  // True when everything reached the file.
  bool Close() {
    if (file_ == nullptr) return !failed_;
    if (std::fflush(file_) != 0) failed_ = true;
    if (std::fclose(file_) != 0) failed_ = true;
    file_ = nullptr;
    return !failed_;
  }
  void Remove() {
    Close();
    std::error_code error;
    if (!path_.empty()) fs::remove(path_, error);
  }
  std::uint64_t bytes = 0;

 private:
  std::FILE* file_ = nullptr;
  fs::path path_;
  bool failed_ = false;
};

struct FileTarget {
  LocalFile file;
  bool bound_passed = false;
};

std::size_t WriteToFile(char* data, std::size_t size, std::size_t count, void* target) {
  auto* t = static_cast<FileTarget*>(target);
  if (size == 0 || count == 0 || t == nullptr) return 0;
  const std::size_t bytes = size * count;
  t->file.bytes += bytes;
  if (t->file.bytes > FTPManager::kMaxFileBytes) {
    t->bound_passed = true;
    return 0;
  }
  // Anything short of the whole chunk makes libcurl end the transfer with a write error.
  return t->file.Write(data, bytes) ? bytes : 0;
}

}  // namespace

struct FtpWildcardCall {
  std::size_t entries = 0;
  std::uint64_t bytes = 0;
  bool skipped_name = false;
};

namespace {

// Handed to the callbacks of one wildcard transfer (chunk data and write data).
struct WildcardContext {
  LocalFile file;
  fs::path directory;
  std::vector<std::string> directory_names;
  FtpWildcardCall* call = nullptr;
  std::int64_t expected_size = -1;  // the listed size of the file being written, -1 unknown
  common::LoggerHandle log;
  bool bound_passed = false;
  bool local_failed = false;
};

long OnChunkBegin(const void* info, void* data, int /*remains*/) {
  const auto* entry = static_cast<const curl_fileinfo*>(info);
  auto* context = static_cast<WildcardContext*>(data);
  if (++context->call->entries > FTPManager::kMaxEntries) {
    BEAMHOST_LOG_ERROR(context->log, "Wildcard download stopped: more than {} entries",
                       FTPManager::kMaxEntries);
    context->bound_passed = true;
    return CURL_CHUNK_BGN_FUNC_FAIL;
  }
  const char* name = entry->filename;
  const bool is_directory = entry->filetype == CURLFILETYPE_DIRECTORY;
  // A folder's own and parent entries are no content.
  if (is_directory && name != nullptr && (std::string(name) == "." || std::string(name) == "..")) {
    return CURL_CHUNK_BGN_FUNC_SKIP;
  }
  if (!IsSafeName(name)) {
    BEAMHOST_LOG_ERROR(context->log, "Skipped listed entry with an invalid name \"{}\"",
                       Escaped(name));
    context->call->skipped_name = true;
    return CURL_CHUNK_BGN_FUNC_SKIP;
  }
  // The local file system's own limit: such an entry cannot be kept here, the others can.
  const long name_max = ::pathconf(context->directory.c_str(), _PC_NAME_MAX);
  if (name_max > 0 && std::strlen(name) > static_cast<std::size_t>(name_max)) {
    BEAMHOST_LOG_ERROR(context->log, "Skipped listed entry \"{}\": {}", Escaped(name),
                       std::strerror(ENAMETOOLONG));
    context->call->skipped_name = true;
    return CURL_CHUNK_BGN_FUNC_SKIP;
  }
  const fs::path path = context->directory / name;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (is_directory) {
    if (status.type() == fs::file_type::not_found) {
      if (!fs::create_directory(path, error) || error) {
        BEAMHOST_LOG_ERROR(context->log, "Problem creating directory {}: {}", path.string(),
                           error.message());
        context->local_failed = true;
        return CURL_CHUNK_BGN_FUNC_FAIL;
      }
    } else if (status.type() != fs::file_type::directory) {
      BEAMHOST_LOG_ERROR(context->log, "{} exists and is not a folder", path.string());
      context->local_failed = true;
      return CURL_CHUNK_BGN_FUNC_FAIL;
    }
    context->directory_names.emplace_back(name);
    return CURL_CHUNK_BGN_FUNC_OK;
  }
  if (entry->filetype != CURLFILETYPE_FILE) return CURL_CHUNK_BGN_FUNC_OK;
  // An existing link is never followed out of the folder.
  if (status.type() != fs::file_type::not_found && status.type() != fs::file_type::regular) {
    BEAMHOST_LOG_ERROR(context->log, "{} exists and is not a plain file", path.string());
    context->local_failed = true;
    return CURL_CHUNK_BGN_FUNC_FAIL;
  }
  context->file.Reset();
  context->expected_size =
      (entry->flags & CURLFINFOFLAG_KNOWN_SIZE) != 0 ? static_cast<std::int64_t>(entry->size) : -1;
  if (!context->file.Open(path)) {
    context->local_failed = true;
    return CURL_CHUNK_BGN_FUNC_FAIL;
  }
  return CURL_CHUNK_BGN_FUNC_OK;
}

// Also runs when a transfer broke off: a file shorter than its listed size was not completed and
// is not kept.
long OnChunkEnd(void* data) {
  auto* context = static_cast<WildcardContext*>(data);
  if (!context->file.IsOpen()) return CURL_CHUNK_END_FUNC_OK;
  const bool short_file = context->expected_size >= 0 &&
                          context->file.bytes != static_cast<std::uint64_t>(context->expected_size);
  if (!context->file.Close() || short_file) {
    context->file.Remove();
    context->local_failed = context->local_failed || !short_file;
    return CURL_CHUNK_END_FUNC_FAIL;
  }
  return CURL_CHUNK_END_FUNC_OK;
}

std::size_t WriteToWildcardFile(char* data, std::size_t size, std::size_t count, void* target) {
  auto* context = static_cast<WildcardContext*>(target);
  if (!context->file.IsOpen()) return 0;
  const std::size_t bytes = size * count;
  context->file.bytes += bytes;
  context->call->bytes += bytes;
  if (context->file.bytes > FTPManager::kMaxFileBytes ||
      context->call->bytes > FTPManager::kMaxCallBytes) {
    context->bound_passed = true;
    context->file.Remove();
    return 0;
  }
  if (!context->file.Write(data, bytes)) {
    context->local_failed = true;
    context->file.Remove();
    return 0;
  }
  return bytes;
}

}  // namespace

FTPManager::FTPManager(std::string user, std::string password, std::string host,
                       std::shared_ptr<Logger> logger)
    : user_(std::move(user)),
      password_(std::move(password)),
      host_(std::move(host)),
      logger_(std::move(logger)) {
  const CURLcode init = GlobalInit();
  if (init != CURLE_OK) {
    const auto log = common::FetchLogger(logger_ ? logger_->GetFTPManagerLoggerName() : nullptr);
    BEAMHOST_LOG_ERROR(log, curl_easy_strerror(init));
  }
  CreateHandle();
}

FTPManager::~FTPManager() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

bool FTPManager::CreateHandle() {
  if (handle_ == nullptr) handle_ = curl_easy_init();
  return handle_ != nullptr;
}

std::string FTPManager::BuildUrl(const std::string& remote) const {
  // Only the remote part's slashes are doubled: a leading one makes the path start at the
  // server's root, and a host given with its scheme keeps the scheme's slashes.
  std::string path = "/" + remote;
  ReplaceAll(path, "/", "//");
  std::string address = host_ + path;
  ReplaceAll(address, " ", "%20");
  if (StartsWithNoCase(address, "ftp") || StartsWithNoCase(address, "sftp")) return address;
  switch (protocol_) {
    case FtpProtocol::Ftps: return "ftps://" + address;
    case FtpProtocol::Sftp: return "sftp://" + address;
    default: return "ftp://" + address;
  }
}

namespace {

// What the progress callback looks at: the caller's abort and the call's deadline.
struct TransferStop {
  const std::function<bool()>* aborted;
  std::chrono::steady_clock::time_point deadline;
};

// libcurl's progress callback: a non-zero result ends the transfer.
int AbortRequested(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const TransferStop*>(data);
  if (std::chrono::steady_clock::now() >= stop->deadline) return 1;
  try {
    return *stop->aborted && (*stop->aborted)() ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

}  // namespace

int FTPManager::PerformTransfer() {
  CURL* curl = static_cast<CURL*>(handle_);
  curl_easy_setopt(curl, CURLOPT_PORT, static_cast<long>(port_));
  // Name and password as options of their own: nothing secret is in the address, which libcurl
  // may show in its error texts.
  curl_easy_setopt(curl, CURLOPT_USERNAME, user_.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, password_.c_str());
  curl_easy_setopt(curl, CURLOPT_DEFAULT_PROTOCOL, "ftp");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  if (timeout_ > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout_));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // Downloads run on several threads at once; time-outs must not use signals.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Each transfer logs in on a control connection of its own. On a reused one, libcurl now and
  // then sat out a whole second in a poll between the passive-mode reply and opening the data
  // connection; a fresh login costs a few milliseconds. Passive mode stays: trackers' networks
  // need it.
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  TransferStop stop{&aborted_, deadline_};
  if (aborted_ || deadline_ != std::chrono::steady_clock::time_point::max()) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &AbortRequested);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop);
  }
  return static_cast<int>(curl_easy_perform(curl));
}

ErrorType FTPManager::DownloadFile(const std::string& local, const std::string& remote) {
  const auto log = common::FetchLogger(logger_ ? logger_->GetFTPManagerLoggerName() : nullptr);
  if (local.empty()) return ErrorType::FTPManagerInvalidLocalDirectory;
  if (remote.empty()) return ErrorType::FTPManagerInvalidRemoteDirectory;
  if (handle_ == nullptr) return ErrorType::FTPManagerInvalidRemoteSession;
  CURL* curl = static_cast<CURL*>(handle_);
  curl_easy_reset(curl);
  const std::string url = BuildUrl(remote);
  FileTarget target;
  if (!target.file.Open(fs::path(local))) return ErrorType::FTPManagerCouldNotOpenFileForWriting;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteToFile);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &target);
  const int result = PerformTransfer();
  const bool closed = target.file.Close();
  if (result != CURLE_OK || !closed) {
    if (target.bound_passed) {
      BEAMHOST_LOG_ERROR(log, "{} is larger than {} bytes", remote, kMaxFileBytes);
    } else if (result != CURLE_OK) {
      BEAMHOST_LOG_ERROR(log, curl_easy_strerror(static_cast<CURLcode>(result)));
    } else {
      BEAMHOST_LOG_ERROR(log, "{} could not be written completely", local);
    }
    target.file.Remove();
    return ErrorType::FTPManagerErrorPerformingFTPCommands;
  }
  return ErrorType::Success;
}

ErrorType FTPManager::DownloadFiles(const std::vector<std::string>& local,
                                    const std::vector<std::string>& remote) {
  if (local.empty() || remote.empty() || local.size() != remote.size()) {
    return ErrorType::FTPManagerRemoteAndLocalFileSizeMismatch;
  }
  for (std::size_t i = 0; i < local.size(); ++i) {
    const ErrorType result = DownloadFile(local[i], remote[i]);
    if (result != ErrorType::Success) return result;
  }
  return ErrorType::Success;
}

ErrorType FTPManager::DownloadWildcard(const std::string& directory, const std::string& pattern) {
  FtpWildcardCall call;
  deadline_ = std::chrono::steady_clock::now() + wildcard_limit_;
  ErrorType result = Wildcard(directory, pattern, 1, call);
  if (std::chrono::steady_clock::now() >= deadline_) {
    const auto log = common::FetchLogger(logger_ ? logger_->GetFTPManagerLoggerName() : nullptr);
    BEAMHOST_LOG_ERROR(log, "Wildcard download stopped: its limit of {} ms passed",
                       wildcard_limit_.count());
    result = ErrorType::FTPManagerErrorPerformingFTPCommands;
  }
  deadline_ = std::chrono::steady_clock::time_point::max();
  if (result == ErrorType::Success && call.skipped_name) {
    return ErrorType::FTPManagerInvalidFileName;
  }
  return result;
}

ErrorType FTPManager::Wildcard(const std::string& directory, const std::string& pattern, int depth,
                               FtpWildcardCall& call) {
  const auto log = common::FetchLogger(logger_ ? logger_->GetFTPManagerLoggerName() : nullptr);
  if (directory.empty() || pattern.empty()) return ErrorType::FTPManagerInvalidLocalDirectory;
  if (handle_ == nullptr) return ErrorType::FTPManagerInvalidRemoteSession;
  CURL* curl = static_cast<CURL*>(handle_);
  curl_easy_reset(curl);

  WildcardContext context;
  context.directory = fs::path(directory);
  context.call = &call;
  context.log = log;
  const std::string url = BuildUrl(pattern);
  std::error_code error;
  if (!fs::is_directory(context.directory, error)) {
    return ErrorType::FTPManagerErrorPerformingFTPCommands;
  }
  curl_easy_setopt(curl, CURLOPT_WILDCARDMATCH, 1L);
  curl_easy_setopt(curl, CURLOPT_CHUNK_BGN_FUNCTION, &OnChunkBegin);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteToWildcardFile);
  curl_easy_setopt(curl, CURLOPT_CHUNK_END_FUNCTION, &OnChunkEnd);
  curl_easy_setopt(curl, CURLOPT_CHUNK_DATA, &context);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &context);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  const int result = PerformTransfer();
  if (result != CURLE_OK && result != CURLE_REMOTE_FILE_NOT_FOUND) {
    // The file being written when the transfer broke off is not kept; completed ones stay.
    if (context.file.IsOpen()) context.file.Remove();
    if (context.bound_passed) {
      BEAMHOST_LOG_ERROR(log, "Wildcard download stopped: a size bound was passed");
    } else {
      BEAMHOST_LOG_ERROR(log, curl_easy_strerror(static_cast<CURLcode>(result)));
    }
    return ErrorType::FTPManagerErrorPerformingFTPCommands;
  }
  if (context.directory_names.empty() || pattern.back() != '*') return ErrorType::Success;
  if (depth >= kMaxDepth) {
    BEAMHOST_LOG_ERROR(log, "Wildcard download stopped: folders nested deeper than {}", kMaxDepth);
    return ErrorType::FTPManagerErrorPerformingFTPCommands;
  }
  std::string prefix = pattern.substr(0, pattern.size() - 1);
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  for (const auto& name : context.directory_names) {
    const ErrorType nested =
        Wildcard((context.directory / name).string(), prefix + name + "/*", depth + 1, call);
    if (nested != ErrorType::Success) return ErrorType::FTPManagerErrorPerformingFTPCommands;
  }
  return ErrorType::Success;
}

}  // namespace tovik::lt
