// Re-anchoring of the model-40 tracker's interferometer to its ADM after the beam was lost.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/RawData.h"

namespace tovik::lt {

class Logger;
class VeyraSensorCompensation;

// Restarts the interferometer (IFM) at the ADM distance, then compares the IFM and ADM distances
// over windows of 300 usable samples and finishes when their difference is steady. The result is
// the new IFM reset distance: the ADM distance at the restart, less the robust mean of
// IFM - ADM over the window that succeeded.
//
// A sample with the ADM laser intensity at or below 0.15, the ADM distance at or below 100 (or not
// a number), an IFM distance that is not finite, the distance-invalid flag set or outside track
// mode abandons the attempt: the next
// usable sample restarts the IFM. A full window whose moving averages of the difference spread by
// the tolerance (ADM distance + 6000) * 2e-6 or more, or whose IFM readings spread by 1.0 or more,
// fails and collection starts over; when the IFM readings spread by less than the tolerance, the
// reset distance is still moved by the window's robust mean (a partial reset).
//
// Thread: no lock of its own; its owner calls every member under its reset mutex, on the sampling
// thread (Start, Cancel, IsActive, GetResult also on task threads under that mutex).
class AdmIfmReset {
 public:
  static constexpr int kWindowSize = 300;
  // The ADM answers this many samples after the IFM.
  static constexpr int kAdmLag = 8;
  static constexpr int kMovingAverageLength = 15;

  AdmIfmReset(VeyraSensorCompensation& owner, std::shared_ptr<Logger> logger);

  // Starts a reset: active, not started, windows emptied.
  void Start();
  void Cancel() { active_ = false; }
  bool IsActive() const { return active_; }
  float GetResult() const { return result_; }
  // One step per sample; reset_needed is set while the reset runs and cleared when it succeeds.
  void Reset(const float& adm_distance, const float& ifm_distance, const float& adm_intensity,
             bool invalid, const TrackerOperationMode& operation_mode, bool& reset_needed);

 private:
  void ClearWindows();
  // Evaluates a full window; true on success.
  bool EvaluateWindow(float tolerance);

  VeyraSensorCompensation& owner_;
  std::shared_ptr<Logger> logger_;
  bool active_ = false;
  bool started_ = false;
  int window_size_ = 0;
  float result_ = 0.0F;
  std::vector<float> adm_window_;
  std::vector<float> ifm_window_;
  std::vector<float> differences_;
};

}  // namespace tovik::lt
