// Plane geometry for locating a point in a quadrilateral grid cell: signed angle, point-in-quad
// test and the inverse of a cell's bilinear map.
#pragma once

namespace tovik::common {

// A plane point or vector.
struct PlanePoint {
  double x;
  double y;
};

// Angle in rad, in [-pi, pi], turning from a to b: positive counter-clockwise. 0 when either
// vector has zero length.
double SignedAngle(const PlanePoint& a, const PlanePoint& b);

// Whether p lies in the quadrilateral whose corners, in this order around the cell, are p00, p01,
// p11, p10: 1 inside, 0 exactly on a corner or an edge, -1 outside. The winding-angle test
// expects the corners to turn counter-clockwise; a clockwise cell contains no point (-1).
int PointInQuad(const PlanePoint& p00, const PlanePoint& p01, const PlanePoint& p11,
                const PlanePoint& p10, const PlanePoint& p);

// Most Newton steps InverseBilinear takes before it gives up on a cell.
constexpr int kInverseBilinearMaxSteps = 64;

// Finds (s, t) with X(s, t) = p for the cell's bilinear map
//   X(s, t) = p00 (1 - s)(1 - t) + p01 s (1 - t) + p10 (1 - s) t + p11 s t
// (s runs from p00 towards p01, t from p00 towards p10) by Newton's method from the bounding-box
// guess, until a step is below 1e-11 relative to (|(s, t)| + 1). Returns 1 with s and t written;
// 0 with s = t = 0 when the steps do not settle within kInverseBilinearMaxSteps or the result is
// not finite (a degenerate cell), so a caller on the sampling thread never loops or uses NaNs.
int InverseBilinear(const PlanePoint& p00, const PlanePoint& p01, const PlanePoint& p10,
                    const PlanePoint& p11, const PlanePoint& p, double& s, double& t);

}  // namespace tovik::common
