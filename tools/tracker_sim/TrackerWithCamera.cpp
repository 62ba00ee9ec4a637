// Simulated tracker with its firmware camera on the same address; the target follows the camera.
#include "tracker_sim/TrackerWithCamera.h"

#include <utility>

namespace tovik::sim {

TrackerWithCamera::TrackerWithCamera(TrackerSimulatorOptions tracker_options,
                                     CameraSimulatorOptions camera_options)
    : tracker_(std::move(tracker_options)), camera_(std::move(camera_options)) {
  camera_.OnSmrChanged([this](const ScriptedSmr& smr) {
    tracker_.SetPosition(smr.x, smr.y, smr.z);
    tracker_.UpdateState([&smr](TrackerState& state) {
      state.op_mode = LaserTrackerCommunication::Tracking;
      state.tracking = !smr.lost;
      state.measurement_valid = true;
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
