// DataSampler: the tracker's parameter files and ORB file fetched over FTP and read, and the
// six-DoF sensor's files fetched for the host.
#include <atomic>
#include <filesystem>
#include <list>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/ConfigurationHandler.h"
#include "core/LogMacros.h"
#include "core/Logger.h"
#include "link/CommunicationLegacy.h"
#include "params/FTPManager.h"
#include "params/PRMManager.h"
#include "sampling/DataSampler.h"
#include "sampling/OrbFileReader.h"

namespace tovik::lt {

namespace {

// Model codes whose files are fetched from the tracker's FTP server.
bool FetchesFiles(std::uint16_t model_code) {
  return model_code == 40 || model_code == 60 || model_code == 70;
}

std::string FtpPassword() {
  // Read at each download, so a changed configuration takes effect at once.
  return common::ConfigurationHandler::GetInstance().GetStringParameter(
      common::ConfigurationParameter::FtpPassword);
}

std::string InDirectory(const std::string& directory, const std::string& name) {
  return directory.empty() ? name : directory + "/" + name;
}

}  // namespace

void DataSampler::SetAbortCheck(std::function<bool()> aborted) {
  std::lock_guard<std::mutex> lock(abort_check_mutex_);
  abort_check_ = std::move(aborted);
}

bool DataSampler::AbortRequested() const {
  std::lock_guard<std::mutex> lock(abort_check_mutex_);
  return abort_check_ && abort_check_();
}

std::function<bool()> DataSampler::AbortCheckForTransfers() const {
  std::lock_guard<std::mutex> lock(abort_check_mutex_);
  return abort_check_;
}

ErrorType DataSampler::DownloadAndReadPrmFiles(const std::string& address,
                                               const std::string& directory,
                                               std::uint32_t serial_number) {
  const auto log = Log();
  const std::uint16_t model_code = model_code_.load();
  const std::string serial = std::to_string(serial_number);
  const std::vector<std::string> remote = {serial + ".prm", serial + "_2.prm"};
  std::vector<std::string> local = {InDirectory(directory, remote[0]),
                                    InDirectory(directory, remote[1])};
  // Only what this connection fetches is listed for removal: the files of models 80 to 100 are
  // the host's own, and so is the JSON form (it holds the volumetric-check write-back).
  downloaded_files_.clear();

  if (FetchesFiles(model_code)) {
    const std::string user = model_code == 70 ? "veyra" : "root";
    // Listed before the transfer: a download that stops half-way is removed too.
    downloaded_files_ = local;
    ErrorType result = ErrorType::Success;
    {
      FTPManager ftp(user, FtpPassword(), address, logger_);
      if (auto aborted = AbortCheckForTransfers()) ftp.SetAbortCheck(std::move(aborted));
      result = ftp.DownloadFiles(local, remote);
    }
    if (result != ErrorType::Success) {
      if (AbortRequested()) result = ErrorType::TaskAborted;
      communication_legacy_->Disconnect();
      RemoveDownloadedFiles();
      return result;
    }
  }
  directory_ = directory;

  std::string path = local[0];
  const std::string json_name = serial + ".json";
  std::error_code error;
  bool json = std::filesystem::exists(json_name, error);
  if (json) {
    path = json_name;
    BEAMHOST_LOG_TRACE(log, "Json file is chosen for reading");
  } else {
    BEAMHOST_LOG_TRACE(log, "Legacy file is chosen for reading");
  }

  auto store = std::make_unique<PRMManager>(logger_);
  const ErrorType result = store->LoadPRMFile(path.c_str(), model_code, json);
  std::lock_guard<std::mutex> lock(connection_objects_mutex_);
  if (result != ErrorType::Success) {
    communication_legacy_->Disconnect();
    prm_manager_.reset();
    is_json_prm_ = false;
    RemoveDownloadedFiles();
    return result;
  }
  prm_manager_ = std::move(store);
  is_json_prm_ = json;
  return ErrorType::Success;
}

ErrorType DataSampler::DownloadOrbFile(const std::string& directory, std::uint32_t block_count,
                                       std::uint32_t row_count) {
  const auto log = Log();
  const std::uint16_t model_code = model_code_.load();
  std::string path = InDirectory(directory, "ORB_File");
  if (FetchesFiles(model_code)) {
    const std::string user = model_code == 60 ? "root" : "veyra";
    const std::string address = communication_legacy_ ? communication_legacy_->GetIpAddress() : "";
    downloaded_files_.push_back(path);
    FTPManager ftp(user, FtpPassword(), address, logger_);
    if (auto aborted = AbortCheckForTransfers()) ftp.SetAbortCheck(std::move(aborted));
    if (ftp.DownloadFile(path, "ram/ORB_file") != ErrorType::Success) return ErrorType::Success;
  } else {
    // The trackers without a file server keep it beside the host, relative to its current folder.
    path = "ram/ORB_file";
  }
  if (block_count == 0 || row_count == 0) return ErrorType::Success;

  OrbTrend trend;
  std::string why;
  if (!OrbFileReader::Read(path, block_count, row_count, trend, &why)) {
    // A file the arrays cannot hold is left unused: the live blocks build the trend instead.
    BEAMHOST_LOG_ERROR(log, "ORB file not used: {}", why);
    return ErrorType::Success;
  }
  std::lock_guard<std::mutex> lock(connection_objects_mutex_);
  if (marl2_compensation_) {
    // Runs under the trend's lock, so it never overlaps a sample's compensation, and has taken
    // effect when this returns.
    marl2_compensation_->RebuildAdmTrend(trend.times, trend.intensities, trend.distances,
                                         trend.temperatures, trend.valid_bits, trend.block_count);
    state_epoch_.fetch_add(1);
  }
  return ErrorType::Success;
}

namespace {

// One DownloadKoraPrmFiles in progress; it lives on its caller's stack while it is listed.
struct KoraDownload {
  std::string address;
  std::atomic<bool> aborted{false};
};

// The downloads in progress, one entry per calling thread.
struct KoraDownloads {
  std::mutex mutex;
  std::list<KoraDownload*> running;
};

KoraDownloads& RunningKoraDownloads() {
  // Never destroyed: a device that is itself a static may disconnect, and look here, at exit.
  static KoraDownloads* const downloads = new KoraDownloads;
  return *downloads;
}

}  // namespace

ErrorType DataSampler::DownloadKoraPrmFiles(const std::string& address,
                                            const std::string& directory) {
  KoraDownloads& downloads = RunningKoraDownloads();
  KoraDownload self;
  self.address = address;
  std::list<KoraDownload*>::iterator entry;
  {
    std::lock_guard<std::mutex> lock(downloads.mutex);
    entry = downloads.running.insert(downloads.running.end(), &self);
  }
  // Whatever the transfer throws, the entry leaves the list before this frame does.
  ErrorType result = ErrorType::InternalError;
  try {
    FTPManager ftp("veyra", FtpPassword(), address, nullptr);
    ftp.SetAbortCheck([&self] { return self.aborted.load(); });
    result = ftp.DownloadWildcard(directory, "Tg*.prm");
  } catch (...) {
  }
  {
    std::lock_guard<std::mutex> lock(downloads.mutex);
    downloads.running.erase(entry);
  }
  return self.aborted.load() && result != ErrorType::Success ? ErrorType::TaskAborted : result;
}

void DataSampler::AbortKoraDownloads(const std::string& address) {
  if (address.empty()) return;
  KoraDownloads& downloads = RunningKoraDownloads();
  std::lock_guard<std::mutex> lock(downloads.mutex);
  for (KoraDownload* download : downloads.running) {
    if (download->address == address) download->aborted.store(true);
  }
}

}  // namespace tovik::lt
