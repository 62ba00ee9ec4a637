// The simulated legacy camera as a whole instrument: connections, version answers, video and runs.
#include "legacy_camera_sim/LegacyCameraPeer.h"

#include <utility>

#include "camera_frames/SyntheticFrames.h"

namespace tovik::tools {

namespace {

// The relayed LED state and camera mode values the peer acts on; any other mode is ignored.
constexpr std::uint32_t kLedMeasuring = 3;
constexpr std::uint32_t kModeMultiSmr = 2;
constexpr std::uint32_t kModeMultiSmrStart = 6;
constexpr std::uint32_t kModeNextSmr = 7;
constexpr std::uint32_t kModeMultiSmrEnd = 8;
constexpr std::uint32_t kModeVideoOnly = 10;
constexpr std::uint32_t kModeStreamingStopped = 12;
// The peer thread's poll interval, which also bounds how long Stop waits for that thread to notice
// it must end.
constexpr auto kPeerPoll = std::chrono::milliseconds(2);

}  // namespace

LegacyCameraPeer::LegacyCameraPeer(LegacyCameraPeerOptions options)
    : options_(std::move(options)), camera_(options_.camera) {
  // With no pictures given, the peer streams one synthetic JPEG showing the default spots, framed
  // for the legacy stream.
  if (options_.pictures.empty()) {
    SyntheticFrameSettings settings;
    settings.spots = DefaultSpots();
    options_.pictures.push_back(FrameLegacyPicture(MakeSyntheticJpeg(settings)));
  }
}

LegacyCameraPeer::~LegacyCameraPeer() { Stop(); }

bool LegacyCameraPeer::Start() {
  if (running_.load()) return true;
  if (!camera_.Start()) return false;
  running_.store(true);
  thread_ = std::thread(&LegacyCameraPeer::PeerProc, this);
  return true;
}

void LegacyCameraPeer::Stop() {
  // Clearing running_ first lets PeerProc leave its loop; the camera is stopped only after the
  // join, so the thread never uses a stopped camera.
  running_.store(false);
  if (thread_.joinable()) thread_.join();
  camera_.Stop();
  streaming_.store(false);
}

void LegacyCameraPeer::SetReflectors(std::vector<bool> lost) {
  std::lock_guard<std::mutex> lock(mutex_);
  lost_ = std::move(lost);
}

void LegacyCameraPeer::OnAim(AimCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  aim_ = std::move(callback);
}

void LegacyCameraPeer::SetSilent(bool silent) {
  silent_.store(silent);
  // A silent peer also stops answering discovery.
  camera_.SetDiscoveryMode(silent ? LegacyDiscoveryMode::Silent : LegacyDiscoveryMode::Normal);
}

void LegacyCameraPeer::RelayCameraMode(std::uint32_t mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Queued for the peer thread to act on in arrival order; modes_ keeps every mode for
  // RelayedModes.
  relayed_.push_back({true, mode});
  modes_.push_back(mode);
}

void LegacyCameraPeer::RelayGreenLed(std::uint32_t state) {
  std::lock_guard<std::mutex> lock(mutex_);
  relayed_.push_back({false, state});
}

std::vector<std::uint32_t> LegacyCameraPeer::RelayedModes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return modes_;
}

std::size_t LegacyCameraPeer::ReflectorCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lost_.size();
}

void LegacyCameraPeer::Send(const std::string& name, const std::vector<std::uint8_t>& data) {
  if (!silent_.load()) camera_.SendCommand(name, data);
}

// The callback is copied under the lock and then called outside it, so a concurrent OnAim does not
// disturb a call already under way.
void LegacyCameraPeer::Aim(std::size_t reflector, bool lost) {
  AimCallback aim;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    aim = aim_;
  }
  if (aim) aim(reflector, lost);
}

void LegacyCameraPeer::PeerProc() {
  int writers_seen = 0;
  std::size_t version_queries_seen = 0;
  std::size_t starts_seen = 0;
  while (running_.load()) {
    // A new command writer from the library: the camera connects to its reader.
    const int writers = camera_.WriterConnections();
    // writers_seen advances only after a successful connection, so a failed one is retried on the
    // next poll.
    if (writers != writers_seen && !silent_.load() &&
        camera_.ConnectToReader(options_.host_address, options_.camera.command_port)) {
      writers_seen = writers;
    }
    // A query is answered once the camera is connected to the reader (else it waits for that).
    const std::size_t version_queries = camera_.CountCommands("VERQRY");
    // Queries are answered only while connected to the current writer's reader. A failed send
    // breaks out, leaving the query for the next poll. An empty version, or a silent peer, counts
    // the query as answered without sending anything.
    while (version_queries_seen < version_queries && writers_seen == writers) {
      if (!options_.version.empty() && !silent_.load() &&
          !camera_.SendCommand("VERQRY", std::vector<std::uint8_t>(options_.version.begin(),
                                                                   options_.version.end()))) {
        break;
      }
      ++version_queries_seen;
    }
    // What the tracker relayed before a run's start belongs to no reflector of it.
    std::deque<Relayed> relayed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The queue is drained in one locked swap, and its items are handled outside the lock.
      relayed.swap(relayed_);
    }
    for (const Relayed& item : relayed) {
      if (item.mode) {
        OnCameraMode(item.value);
      } else {
        OnGreenLed(item.value);
      }
    }
    const std::size_t starts = camera_.CountCommands("MSMRST");
    // Each MSMRST restarts the run. While silent, starts are still counted but never run.
    for (; starts_seen < starts; ++starts_seen) {
      if (!silent_.load()) StartRun();
    }
    // A default time_point means no end is pending.
    if (end_due_ != std::chrono::steady_clock::time_point{} &&
        std::chrono::steady_clock::now() >= end_due_) {
      end_due_ = {};
      run_active_ = false;
      Send("MESAGE", {41, 0});
    }
    std::this_thread::sleep_for(kPeerPoll);
  }
}

void LegacyCameraPeer::OnCameraMode(std::uint32_t mode) {
  // A silent camera still stops streaming when told: stopping sends nothing.
  if (silent_.load() && mode != kModeStreamingStopped) return;
  switch (mode) {
    case kModeVideoOnly:
      // Connects only if not already streaming; a failed connection waits for the next mode 10 to
      // be relayed.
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
      // The index may move past the last reflector, and MakeCurrent then aims at nothing.
      if (run_active_) {
        MakeCurrent(reflector_ + 1);
        moved_on_ = true;
      }
      break;
    case kModeMultiSmr:
      // Only the first mode 2 after a mode 7 reports ready; further mode 2s send nothing.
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

// The green LED states in the order the tracker received them, so that a peer slowed down by a
// loaded machine still sees a measurement that began and ended between two polls.
void LegacyCameraPeer::OnGreenLed(std::uint32_t state) {
  if (!run_active_) return;
  if (state == kLedMeasuring) {
    measuring_seen_ = true;
    if (!lost_aimed_) {
      bool lost = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Reflectors beyond the lost_ list count as not lost.
        lost = reflector_ < lost_.size() && lost_[reflector_];
      }
      if (lost) {
        Aim(reflector_, true);
        lost_aimed_ = true;
      }
    }
  } else if (measuring_seen_) {
    measuring_seen_ = false;
    // The last reflector has been measured: the end follows within the library's wait.
    if (last_ready_ && end_due_ == std::chrono::steady_clock::time_point{}) {
      last_ready_ = false;
      end_due_ = std::chrono::steady_clock::now() + options_.end_delay;
    }
  }
}

void LegacyCameraPeer::MakeCurrent(std::size_t reflector) {
  reflector_ = reflector;
  measuring_seen_ = false;
  lost_aimed_ = false;
  if (reflector_ < ReflectorCount()) Aim(reflector_, false);
}

void LegacyCameraPeer::StartRun() {
  moved_on_ = false;
  last_ready_ = false;
  // Counted before MakeCurrent. An empty run stays inactive and only schedules the end report,
  // which PeerProc sends regardless of run_active_.
  const bool empty = ReflectorCount() == 0;
  MakeCurrent(0);
  run_active_ = !empty;
  if (empty) {
    end_due_ = std::chrono::steady_clock::now() + options_.end_delay;
    return;
  }
  ReportReady();
}

void LegacyCameraPeer::ReportReady() {
  Send("MESAGE", {9, 0});
  ready_reports_.fetch_add(1);
  // Marks the last reflector, so the end of its measurement schedules the end report.
  if (reflector_ + 1 >= ReflectorCount()) last_ready_ = true;
}

}  // namespace tovik::tools
