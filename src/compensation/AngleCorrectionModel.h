// The tracker's twelve-parameter geometric error model, its PSD beam offset, and the conversion of
// the Drel record between the form hosts see and the form the model computes with.
#pragma once

#include <mutex>

#include "DeviceTypes.h"

namespace tovik::lt {

// Azimuth, elevation (degrees) and distance of one measurement.
using SphericalPoint = PolarVector3<float, 1>;

// The host's Drel record in the model's form, and back. The two differ in units and in one sign:
// - T deviation, Z deviation and squareness: degrees in the record, rad in the model;
// - squareness, slope C and slope D: the record takes them with the sign of the two-face azimuth
//   error they cause (the volumetric check's formulas add sin(el) times them), while the model
//   subtracts tan(el) times them in its correction, so the model's values are the opposite.
// Offsets, T-V distance and warning values pass unchanged. Hosts, the wizard and the protobuf link
// use the record's form; the parameter store, the tracker's parameter files and the model use the
// model's, and only the legacy sampler's Drel get and set cross between them. A turned zero is +0.
DrelParameters DrelParametersToModel(const DrelParameters& record);
// The inverse: the model's parameters in the record's form.
DrelParameters DrelParametersFromModel(const DrelParameters& model);

// Geometric correction of a spherical measurement with the Drel parameters, in DrelParameters
// order: P0 T offset, P1 Z offset, P2 T-V distance, P3 T deviation (rad), P4 Z deviation (rad),
// P5 squareness (rad), P6 slope C, P7 slope D, P8-P11 warning values (carried, never used).
// ApplyWithPsdOffset first adds the angle at which the returned beam hits the PSD away from its
// centre.
//
// Thread: Apply and ApplyWithPsdOffset run on the sampling thread while task threads call
// GetParameters and SetParameters; the parameters are copied whole under the lock, so a change
// takes effect from the next sample, never half-way through one.
class AngleCorrectionModel {
 public:
  AngleCorrectionModel(float psd_scale_x, float psd_scale_y, const DrelParameters& parameters);

  void GetParameters(DrelParameters& out) const;
  void SetParameters(const DrelParameters& in);

  // The correction: azimuth by the T deviation, T offset and slope/squareness terms (unchanged at
  // an elevation of exactly 90), elevation by the Z deviation and the distance-dependent offsets,
  // distance by the T-V distance. A distance of 0 drops the distance-dependent terms.
  SphericalPoint Apply(float az, float el, float distance) const;

  // Adds the beam-offset angles of the PSD reading (x, y, intensity) to az and el, then Apply.
  // The cosine that divides the azimuth offset is that of 89 or 91 degrees within a degree of the
  // zenith. An intensity of 0 has no beam offset to give: the offset is skipped (Apply alone);
  // callers mark such a sample position-invalid.
  SphericalPoint ApplyWithPsdOffset(float az, float el, float distance, float psd_x, float psd_y,
                                    float psd_intensity) const;

  float PsdScaleX() const { return psd_scale_x_; }
  float PsdScaleY() const { return psd_scale_y_; }

 private:
  const float psd_scale_x_;
  const float psd_scale_y_;
  mutable std::mutex mutex_;
  DrelParameters parameters_;
};

}  // namespace tovik::lt
