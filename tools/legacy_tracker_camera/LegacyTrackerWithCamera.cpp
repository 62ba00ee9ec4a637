// Simulated model-40 tracker with its legacy camera, as a host meets them through the device.
#include "LegacyTrackerWithCamera.h"

#include <algorithm>
#include <utility>

#include "camera_frames/SyntheticFrames.h"

namespace tovik::tools {

namespace {

constexpr std::uint8_t kCameraModeClass = 0x9A;
constexpr std::uint8_t kCameraModeMethod = 184;
constexpr std::uint8_t kLedClass = 0x9E;
constexpr std::uint8_t kGreenLedMethod = 1;
constexpr std::uint32_t kLedMeasuring = 3;
constexpr std::uint32_t kModeMultiSmr = 2;
constexpr std::uint32_t kModeMultiSmrStart = 6;
constexpr std::uint32_t kModeNextSmr = 7;
constexpr std::uint32_t kModeMultiSmrEnd = 8;
constexpr std::uint32_t kModeVideoOnly = 10;
constexpr std::uint32_t kModeStreamingStopped = 12;
constexpr auto kRelayPoll = std::chrono::milliseconds(2);

std::uint32_t WordOf(const std::vector<std::uint8_t>& fields) {
  if (fields.size() < 4) return 0xFFFFFFFF;
  return static_cast<std::uint32_t>(fields[0]) | (static_cast<std::uint32_t>(fields[1]) << 8) |
         (static_cast<std::uint32_t>(fields[2]) << 16) |
         (static_cast<std::uint32_t>(fields[3]) << 24);
}

}  // namespace

LegacyTrackerWithCamera::LegacyTrackerWithCamera(LegacyTrackerWithCameraOptions options)
    : options_(std::move(options)), tracker_(options_.tracker), camera_(options_.camera) {
  if (options_.pictures.empty()) {
    SyntheticFrameSettings settings;
    settings.spots = DefaultSpots();
    options_.pictures.push_back(FrameLegacyPicture(MakeSyntheticJpeg(settings)));
  }
}

LegacyTrackerWithCamera::~LegacyTrackerWithCamera() { Stop(); }

bool LegacyTrackerWithCamera::Start() {
  if (running_.load()) return true;
  if (!tracker_.Start()) return false;
  if (!camera_.Start()) {
    tracker_.Stop();
    return false;
  }
  running_.store(true);
  relay_thread_ = std::thread(&LegacyTrackerWithCamera::RelayProc, this);
  return true;
}

void LegacyTrackerWithCamera::Stop() {
  running_.store(false);
  if (relay_thread_.joinable()) relay_thread_.join();
  camera_.Stop();
  tracker_.Stop();
  streaming_.store(false);
}

void LegacyTrackerWithCamera::SetScript(std::vector<LegacyScriptedReflector> reflectors) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = std::move(reflectors);
}

void LegacyTrackerWithCamera::SetSilent(bool silent) {
  silent_.store(silent);
  camera_.SetDiscoveryMode(silent ? LegacyDiscoveryMode::Silent : LegacyDiscoveryMode::Normal);
}

std::vector<std::uint32_t> LegacyTrackerWithCamera::RelayedModes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return relayed_;
}

void LegacyTrackerWithCamera::Send(const std::string& name, const std::vector<std::uint8_t>& data) {
  if (!silent_.load()) camera_.SendCommand(name, data);
}

void LegacyTrackerWithCamera::RelayProc() {
  int writers_seen = 0;
  std::size_t modes_seen = 0;
  std::size_t version_queries_seen = 0;
  std::size_t starts_seen = 0;
  while (running_.load()) {
    // A new command writer from the library: the camera connects to its reader.
    const int writers = camera_.WriterConnections();
    if (writers != writers_seen && !silent_.load() &&
        camera_.ConnectToReader(options_.host_address, options_.camera.command_port)) {
      writers_seen = writers;
    }
    // A query is answered once the camera is connected to the reader (else it waits for that).
    const std::size_t version_queries = camera_.CountCommands("VERQRY");
    while (version_queries_seen < version_queries && writers_seen == writers) {
      if (!options_.version.empty() && !silent_.load() &&
          !camera_.SendCommand("VERQRY", std::vector<std::uint8_t>(options_.version.begin(),
                                                                   options_.version.end()))) {
        break;
      }
      ++version_queries_seen;
    }
    const std::size_t starts = camera_.CountCommands("MSMRST");
    for (; starts_seen < starts; ++starts_seen) {
      if (!silent_.load()) StartRun();
    }
    // The tracker's record may have been cleared by a test: count on from what is there.
    modes_seen = std::min(modes_seen, tracker_.CountCommands(kCameraModeClass, kCameraModeMethod));
    LegacySimCommand command;
    while (tracker_.WaitForCommand(kCameraModeClass, kCameraModeMethod,
                                   std::chrono::milliseconds(0), &command, modes_seen)) {
      ++modes_seen;
      OnCameraMode(WordOf(command.fields));
    }
    if (run_active_) WatchMeasurement();
    if (end_due_ != std::chrono::steady_clock::time_point{} &&
        std::chrono::steady_clock::now() >= end_due_) {
      end_due_ = {};
      run_active_ = false;
      Send("MESAGE", {41, 0});
    }
    std::this_thread::sleep_for(kRelayPoll);
  }
}

void LegacyTrackerWithCamera::OnCameraMode(std::uint32_t mode) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    relayed_.push_back(mode);
  }
  // A silent camera still stops streaming when told: stopping sends nothing.
  if (silent_.load() && mode != kModeStreamingStopped) return;
  switch (mode) {
    case kModeVideoOnly:
      if (!streaming_.load() &&
          camera_.ConnectImageStream(options_.host_address, options_.image_port)) {
        camera_.StartStreaming(options_.pictures, options_.frame_rate_hz);
        streaming_.store(true);
      }
      break;
    case kModeStreamingStopped:
      camera_.StopStreaming();
      streaming_.store(false);
      break;
    case kModeMultiSmrStart: StartRun(); break;
    case kModeNextSmr:
      if (run_active_) {
        MakeCurrent(reflector_ + 1);
        moved_on_ = true;
      }
      break;
    case kModeMultiSmr:
      if (run_active_ && moved_on_) {
        moved_on_ = false;
        ReportReady();
      }
      break;
    case kModeMultiSmrEnd:
      run_active_ = false;
      end_due_ = {};
      break;
    default: break;
  }
}

void LegacyTrackerWithCamera::MakeCurrent(std::size_t reflector) {
  reflector_ = reflector;
  // Only LED commands from here on belong to this reflector's measurement.
  leds_seen_ = tracker_.CountCommands(kLedClass, kGreenLedMethod);
  measuring_seen_ = false;
  lost_streamed_ = false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (reflector_ < script_.size()) tracker_.SetSampleTemplate(script_[reflector_].sample);
}

// Reads the green LED commands in the order the tracker received them, so that a relay slowed
// down by a loaded machine still sees a measurement that began and ended between two polls.
void LegacyTrackerWithCamera::WatchMeasurement() {
  leds_seen_ = std::min(leds_seen_, tracker_.CountCommands(kLedClass, kGreenLedMethod));
  LegacySimCommand command;
  while (tracker_.WaitForCommand(kLedClass, kGreenLedMethod, std::chrono::milliseconds(0), &command,
                                 leds_seen_)) {
    ++leds_seen_;
    if (WordOf(command.fields) == kLedMeasuring) {
      measuring_seen_ = true;
      LoseIfScripted();
    } else if (measuring_seen_) {
      measuring_seen_ = false;
      // The last reflector has been measured: the end follows within the library's wait.
      if (last_ready_ && end_due_ == std::chrono::steady_clock::time_point{}) {
        last_ready_ = false;
        end_due_ = std::chrono::steady_clock::now() + options_.end_delay;
      }
    }
  }
}

void LegacyTrackerWithCamera::LoseIfScripted() {
  lt::RawData lost;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lost_streamed_ || reflector_ >= script_.size() || !script_[reflector_].lost) return;
    lost = script_[reflector_].sample;
  }
  lost.tracker.operation_mode = lt::TrackerOperationMode::TrackIdle;
  lost.tracker.system_status &= static_cast<std::uint8_t>(~0x02u);  // distance not valid
  tracker_.SetSampleTemplate(lost);
  lost_streamed_ = true;
}

void LegacyTrackerWithCamera::StartRun() {
  moved_on_ = false;
  last_ready_ = false;
  bool empty = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    empty = script_.empty();
  }
  MakeCurrent(0);
  run_active_ = !empty;
  if (empty) {
    end_due_ = std::chrono::steady_clock::now() + options_.end_delay;
    return;
  }
  ReportReady();
}

void LegacyTrackerWithCamera::ReportReady() {
  Send("MESAGE", {9, 0});
  ready_reports_.fetch_add(1);
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count = script_.size();
  }
  if (reflector_ + 1 >= count) last_ready_ = true;
}

}  // namespace tovik::tools
