// Degree-to-rad conversion and the tracker's Cartesian-to-spherical conversion with face choice.
#pragma once

namespace tovik::common {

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
