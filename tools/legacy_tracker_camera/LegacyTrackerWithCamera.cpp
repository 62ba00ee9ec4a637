// Simulated model-40 tracker with its legacy camera, as a host meets them through the device.
#include "LegacyTrackerWithCamera.h"

#include <utility>

#include "legacy_tracker_sim/LegacyCameraFeed.h"

namespace tovik::tools {

namespace {

// Pause between the relay thread's polls of the tracker's command record. A camera mode or green
// LED command therefore reaches the camera at least one poll cycle after the tracker records it.
constexpr auto kRelayPoll = std::chrono::milliseconds(2);

}  // namespace

LegacyTrackerWithCamera::LegacyTrackerWithCamera(LegacyTrackerWithCameraOptions options)
    : tracker_(options.tracker), camera_(options) {
  // Aim takes mutex_ itself, so the camera may report an aim from any thread. The reflector index
  // selects an entry of the script that SetScript stored.
  camera_.OnAim([this](std::size_t reflector, bool lost) { Aim(reflector, lost); });
}

// Stop runs here as well, so the relay thread is joined before the tracker and the camera that it
// reads and calls are destroyed.
LegacyTrackerWithCamera::~LegacyTrackerWithCamera() { Stop(); }

bool LegacyTrackerWithCamera::Start() {
  if (running_.load()) return true;
  // The tracker starts first. If the camera then fails to start, the tracker is stopped again, so
  // a false return leaves nothing running.
  if (!tracker_.Start()) return false;
  if (!camera_.Start()) {
    tracker_.Stop();
    return false;
  }
  // running_ is set before the thread starts, so RelayProc's loop runs rather than exiting at
  // once.
  running_.store(true);
  relay_thread_ = std::thread(&LegacyTrackerWithCamera::RelayProc, this);
  return true;
}

void LegacyTrackerWithCamera::Stop() {
  // The relay thread is joined before the camera and tracker stop, so it never polls or relays
  // into a simulator that is shutting down.
  running_.store(false);
  if (relay_thread_.joinable()) relay_thread_.join();
  camera_.Stop();
  tracker_.Stop();
}

void LegacyTrackerWithCamera::SetScript(std::vector<LegacyScriptedReflector> reflectors) {
  std::vector<bool> lost;
  // The lost flags are copied before reflectors is moved into script_. The camera gets them in the
  // same order, so its reflector indexes match script_.
  for (const auto& reflector : reflectors) lost.push_back(reflector.lost);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(reflectors);
  }
  // This call is made after mutex_ is released, because Aim locks mutex_ when the camera reports
  // an aim.
  camera_.SetReflectors(std::move(lost));
}

void LegacyTrackerWithCamera::Aim(std::size_t reflector, bool lost) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An index past the script leaves the tracker streaming whatever sample it had.
  if (reflector >= script_.size()) return;
  const lt::RawData& sample = script_[reflector].sample;
  // SetSampleTemplate also restarts the heartbeat, the axis targets and the operation mode from
  // this sample. A lost reflector therefore also puts the tracker in TrackIdle.
  tracker_.SetSampleTemplate(lost ? LostTargetSample(sample) : sample);
}

void LegacyTrackerWithCamera::RelayProc() {
  // The feed's counters start at zero on this thread, so every mode and LED command the tracker
  // has recorded since Start is relayed, the first one included.
  LegacyCameraFeed feed(tracker_);
  while (running_.load()) {
    // Within one poll, all new camera modes are relayed before the new LED states, each kind in
    // the order received.
    feed.Poll([this](std::uint32_t mode) { camera_.RelayCameraMode(mode); },
              [this](std::uint32_t state) { camera_.RelayGreenLed(state); });
    std::this_thread::sleep_for(kRelayPoll);
  }
}

}  // namespace tovik::tools
