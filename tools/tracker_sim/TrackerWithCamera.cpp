// Simulated tracker with its firmware camera on the same address; the target follows the camera.
#include "tracker_sim/TrackerWithCamera.h"

#include <utility>

namespace tovik::sim {

TrackerWithCamera::TrackerWithCamera(TrackerSimulatorOptions tracker_options,
                                     CameraSimulatorOptions camera_options)
    : tracker_(std::move(tracker_options)), camera_(std::move(camera_options)) {
  camera_.OnSmrChanged([this](const ScriptedSmr& smr) {
    tracker_.SetPosition(smr.x, smr.y, smr.z);
    // The tracker locks on each reflector; one marked lost slips away as its measurement starts.
    tracker_.UpdateState([&smr](TrackerState& state) {
      state.op_mode = LaserTrackerCommunication::Tracking;
      state.tracking = true;
      state.measurement_valid = true;
      state.lose_lock_when_measuring = smr.lost;
    });
  });
}

TrackerWithCamera::~TrackerWithCamera() { Stop(); }

bool TrackerWithCamera::Start() {
  if (!tracker_.Start()) return false;
  if (!camera_.Start()) {
    tracker_.Stop();
    return false;
  }
  return true;
}

void TrackerWithCamera::Stop() {
  camera_.Stop();
  tracker_.Stop();
}

}  // namespace tovik::sim
