// Angle helpers and the tracker's Cartesian-to-spherical conversion with face choice.
#include "core/AngleConversion.h"

#include <cmath>

namespace tovik::common {

namespace {

// The firmware's truncated quarter turn has a truncated full turn beside it.
constexpr double kQuarterTurn = kFirmwareQuarterTurn;
constexpr double kFullTurn = 6.28318530716;

}  // namespace

float DegToRad(float degrees) {
  return static_cast<float>(static_cast<double>(degrees) * kPi / 180.0);
}

void CartesianToSpherical(const float point[3], float out[3], float refAz, float refEl) {
  const float x = point[0];
  const float y = point[1];
  const float z = point[2];

  // phi is the point's angle in the x-y plane from +x; rho = sin(phi)·y + cos(phi)·x is the
  // point's distance from the z axis (0 for a point on the axis, where atan2 gives phi = 0).
  double phi = static_cast<double>(std::atan2(y, x));
  const double rho =
      std::sin(phi) * static_cast<double>(y) + std::cos(phi) * static_cast<double>(x);
  // This keeps az1 = phiDeg - 90 within about [-180, 180). For a point along -y, the float atan2
  // gives about -1.5707964, which is below -kQuarterTurn, so phi becomes about 4.712389 and az1
  // about 180.
  if (phi < -kQuarterTurn) phi += kFullTurn;
  // theta is the angle from +z; distance below is sin(theta)·rho + cos(theta)·z, the point's
  // length.
  const float theta = static_cast<float>(std::atan2(rho, static_cast<double>(z)));
  const float zTerm = std::cos(theta) * z;
  const float distance =
      static_cast<float>(static_cast<double>(std::sin(theta)) * rho + static_cast<double>(zTerm));

  const float phiDeg =
      static_cast<float>(static_cast<double>(static_cast<float>(phi)) * 180.0 / kPi);
  const float az1 = static_cast<float>(static_cast<double>(phiDeg) - 90.0);
  const float thetaDeg = static_cast<float>(static_cast<double>(theta) * 180.0 / kPi);
  const float el1 = static_cast<float>(90.0 - static_cast<double>(thetaDeg));
  const float el2 = static_cast<float>(180.0 - static_cast<double>(el1));

  const float dEl1 = std::fabs(refEl - el1);
  const double dEl2 = std::fabs(static_cast<double>(refEl) - static_cast<double>(el2));

  float azimuth;
  float elevation;
  // On a tie the second face is taken.
  if (static_cast<double>(dEl1) >= dEl2) {
    elevation = el2;
    const float turnedUp = az1 + 180.0f;
    const float turnedDown = az1 - 180.0f;
    // For az1 = 10 and refAz = 0: turnedUp = 190 and turnedDown = -170; 170 > 190 is false, so the
    // result is -170.
    azimuth = std::fabs(refAz - turnedDown) > std::fabs(refAz - turnedUp) ? turnedUp : turnedDown;
  } else {
    elevation = el1;
    const float d0 = std::fabs(refAz - az1);
    const float dp = std::fabs(refAz - (az1 + 360.0f));
    const float dm = std::fabs(refAz - (az1 - 360.0f));
    // For az1 = -170 and refAz = 170: d0 = 340, dp = 20, dm = 700; dp > d0 is false and dm > dp is
    // true, so the result is 190.
    if (dp > d0) {
      azimuth = d0 > dm ? az1 - 360.0f : az1;
    } else {
      azimuth = dm > dp ? az1 + 360.0f : az1 - 360.0f;
    }
  }
  out[0] = azimuth;
  out[1] = elevation;
  out[2] = distance;
}

}  // namespace tovik::common
