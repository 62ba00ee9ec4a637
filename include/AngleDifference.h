// The signed difference of two angles taken the short way round the circle.
#pragma once

#include <cmath>

namespace tovik::common {

// a - b brought into (-180, 180] degrees, so that angles either side of the +/-180 seam compare by
// their real distance. In this public header so that hosts (beamview's volumetric-check result)
// use the very routine the device's own checks use.
// Thread: any; pure function.
inline double WrappedDifference(double a, double b) {
  double d = std::fmod(a - b, 360.0);
  if (d > 180.0) d -= 360.0;
  if (d <= -180.0) d += 360.0;
  return d;
}

}  // namespace tovik::common
