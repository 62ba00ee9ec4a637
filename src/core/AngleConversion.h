// Angle constants and helpers, and the tracker's Cartesian-to-spherical conversion with face
// choice.
#pragma once

#include "AngleDifference.h"  // WrappedDifference

namespace tovik::common {

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kDegreesToRadians = kPi / 180.0;
inline constexpr double kRadiansToDegrees = 180.0 / kPi;
// The tracker's firmware uses this truncated value, not pi/2 to full precision; the face and turn
// of a point near -y, and the direction the tracker is pointed to, depend on it.
inline constexpr double kFirmwareQuarterTurn = 1.570796326795;

// degrees * pi / 180, computed in double precision and narrowed to float.
float DegToRad(float degrees);

// Converts point = (x, y, z) into out = (azimuth, elevation, distance), angles in degrees, in the
// tracker's convention: azimuth 0 along +y, -90 along +x, 180 along -y; elevation 90 along +z, 0 in
// the x-y plane. Of the two faces (az, el) and (az +/- 180, 180 - el) it takes the one whose
// elevation is nearer refEl (the second on a tie); on the second face az + 180 only when strictly
// nearer refAz than az - 180; on the first face the turn (az, az + 360 or az - 360) nearest refAz.
// The single- and double-precision steps are fixed, so results match the tracker's own bit for bit.
//
// Thread: any; pure function.
void CartesianToSpherical(const float point[3], float out[3], float refAz, float refEl);

}  // namespace tovik::common
