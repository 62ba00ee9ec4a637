// What both tracker-family sensor compensations hand through to their sensor model and their ADM.
#pragma once

#include <memory>
#include <utility>

#include "DeviceTypes.h"
#include "compensation/TrackerSensorModel.h"

namespace tovik::lt {

// The members the tracker services use on either family's compensation, forwarded to the shared
// sensor model (matrix, Drel parameters, encoder angles) and to the family's ADM (RT offset and
// target offsets), so the services can be written once for both.
//
// Thread: as the forwarded members: each is guarded where it is kept (see TrackerSensorModel and
// the ADM classes), so task threads may call them while the sampling thread compensates.
template <typename AdmCompensation>
class TrackerCompensationBase {
 public:
  TrackerCompensationBase(const TrackerCompensationBase&) = delete;
  TrackerCompensationBase& operator=(const TrackerCompensationBase&) = delete;

  VirtualLevelMatrix GetVirtualLevelMatrix() const { return model_->GetVirtualLevelMatrix(); }
  void SetVirtualLevelMatrix(const VirtualLevelMatrix& m) { model_->SetVirtualLevelMatrix(m); }
  // Drel parameters with T deviation, Z deviation and squareness in rad.
  void GetDrelParameters(DrelParameters& out) const { model_->GetDrelParameters(out); }
  void SetDrelParameters(const DrelParameters& in) { model_->SetDrelParameters(in); }
  // Encoder angles at which the axes show azimuth / elevation (degrees).
  float AzimuthToEncoder(const float& az) const { return model_->AzimuthToEncoder(az); }
  float ElevationToEncoder(const float& el) const { return model_->ElevationToEncoder(el); }

  float GetAdmRtOffset() const { return adm_->GetRtOffset(); }
  void SetAdmRtOffset(const float& offset) { adm_->SetRtOffset(offset); }
  // Replace the ADM's offset for the tracker's SMR / the six-DoF sensor; return the previous one.
  float SetTrackerSmrAdmOffset(const float& offset) { return adm_->SetTrackerSmrOffset(offset); }
  float SetAccessoryAdmOffset(const float& offset) { return adm_->SetAccessoryOffset(offset); }

  const TrackerSensorModel& Model() const { return *model_; }
  AdmCompensation& Adm() { return *adm_; }

 protected:
  TrackerCompensationBase(std::unique_ptr<TrackerSensorModel> model,
                          std::unique_ptr<AdmCompensation> adm)
      : model_(std::move(model)), adm_(std::move(adm)) {}
  ~TrackerCompensationBase() = default;

  std::unique_ptr<TrackerSensorModel> model_;
  std::unique_ptr<AdmCompensation> adm_;
};

}  // namespace tovik::lt
