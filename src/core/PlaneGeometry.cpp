// Plane geometry for locating a point in a quadrilateral grid cell.
#include "core/PlaneGeometry.h"

#include <algorithm>
#include <cmath>

namespace tovik::common {

namespace {

double Length(const PlanePoint& v) { return std::sqrt(v.x * v.x + v.y * v.y); }

double Cross(const PlanePoint& a, const PlanePoint& b) { return a.x * b.y - a.y * b.x; }

double Dot(const PlanePoint& a, const PlanePoint& b) { return a.x * b.x + a.y * b.y; }

PlanePoint Minus(const PlanePoint& a, const PlanePoint& b) { return {a.x - b.x, a.y - b.y}; }

}  // namespace

// The size comes from acos of the normalised dot product (0 to pi) and the sign from the cross
// product: a = (1, 0), b = (0, 1) gives dot 0, acos pi/2 and cross 1, so +pi/2; b = (0, -1) gives
// -pi/2.
double SignedAngle(const PlanePoint& a, const PlanePoint& b) {
  const double la = Length(a);
  const double lb = Length(b);
  if (la == 0.0 || lb == 0.0) return 0.0;
  // Rounding can push the cosine of (anti)parallel vectors just past 1 in magnitude.
  const double cosine = std::clamp(Dot(a, b) / la / lb, -1.0, 1.0);
  const double angle = std::acos(cosine);
  return Cross(a, b) < 0.0 ? -angle : angle;
}

int PointInQuad(const PlanePoint& p00, const PlanePoint& p01, const PlanePoint& p11,
                const PlanePoint& p10, const PlanePoint& p) {
  // A point beyond all four corners on any one side cannot lie in the cell, so the angle sums are
  // skipped for it.
  if ((p.x < p00.x && p.x < p01.x && p.x < p11.x && p.x < p10.x) ||
      (p.x > p00.x && p.x > p01.x && p.x > p11.x && p.x > p10.x) ||
      (p.y < p00.y && p.y < p01.y && p.y < p11.y && p.y < p10.y) ||
      (p.y > p00.y && p.y > p01.y && p.y > p11.y && p.y > p10.y)) {
    return -1;
  }
  // Corners as vectors from p, in order around the cell.
  const PlanePoint q[4] = {Minus(p00, p), Minus(p01, p), Minus(p11, p), Minus(p10, p)};
  for (const PlanePoint& corner : q) {
    // A corner on p is reported here, since its zero-length vector would otherwise just add an
    // angle of 0.
    if (corner.x == 0.0 && corner.y == 0.0) return 0;
  }
  for (int i = 0; i < 4; ++i) {
    const PlanePoint& a = q[i];
    const PlanePoint& b = q[(i + 1) % 4];
    // Collinear vectors pointing opposite ways put p between those two corners: p = (0.5, 0) with
    // corners (0, 0) and (1, 0) gives a = (-0.5, 0), b = (0.5, 0), cross 0 and dot -0.25.
    if (Cross(a, b) == 0.0 && Dot(a, b) < 0.0) return 0;
  }
  // The turning angles around a counter-clockwise cell add up to 2 pi for a point inside, 0
  // outside and -2 pi for a clockwise cell. A threshold just below pi splits these: in the unit
  // square with p = (0.5, 0.5), each angle is pi/2, so 1.
  double sum = SignedAngle(q[1], q[2]) + SignedAngle(q[0], q[1]);
  sum += SignedAngle(q[2], q[3]);
  sum += SignedAngle(q[3], q[0]);
  return sum > 3.1415926 ? 1 : -1;
}

int InverseBilinear(const PlanePoint& p00, const PlanePoint& p01, const PlanePoint& p10,
                    const PlanePoint& p11, const PlanePoint& p, double& s, double& t) {
  const double minX = std::min(p00.x, p10.x);
  const double minY = std::min(p00.y, p01.y);
  // The starting guess is p's fraction across the bounding box. For an axis-aligned rectangle this
  // is already exact: unit square, p = (0.25, 0.75) gives fx = fy = 0, a zero step, and the loop
  // settles in the first pass.
  double ss = (p.x - minX) / (std::max(p01.x, p11.x) - minX);
  double tt = (p.y - minY) / (std::max(p10.y, p11.y) - minY);
  bool settled = false;
  for (int step = 0; step < kInverseBilinearMaxSteps; ++step) {
    const double fx = p00.x * (1 - ss) * (1 - tt) + p01.x * ss * (1 - tt) + p10.x * (1 - ss) * tt +
                      p11.x * ss * tt - p.x;
    const double fy = p00.y * (1 - ss) * (1 - tt) + p01.y * ss * (1 - tt) + p10.y * (1 - ss) * tt +
                      p11.y * ss * tt - p.y;
    // These are the partial derivatives of X with respect to s (xs, ys) and t (xt, yt), taken at
    // the current guess.
    const double xs = (p01.x - p00.x) * (1 - tt) + (p11.x - p10.x) * tt;
    const double ys = (p01.y - p00.y) * (1 - tt) + (p11.y - p10.y) * tt;
    const double xt = (p10.x - p00.x) * (1 - ss) + (p11.x - p01.x) * ss;
    const double yt = (p10.y - p00.y) * (1 - ss) + (p11.y - p01.y) * ss;
    const double det = xs * yt - ys * xt;
    // Cramer's rule solves J (ds, dt) = -(fx, fy).
    const double dt = -(xs * fy - ys * fx) / det;
    const double ds = (fy * xt - fx * yt) / det;
    const double before = std::sqrt(ss * ss + tt * tt);
    ss += ds;
    tt += dt;
    // The +1 keeps the test absolute near s = t = 0.
    const double ratio = std::sqrt(ds * ds + dt * dt) / (before + 1);
    // A zero determinant with a zero residual gives 0/0. A NaN here ends the loop with settled
    // still false.
    if (std::isnan(ratio)) break;
    if (!(ratio > 1e-11)) {
      settled = true;
      break;
    }
  }
  if (!settled || !std::isfinite(ss) || !std::isfinite(tt)) {
    s = 0.0;
    t = 0.0;
    return 0;
  }
  s = ss;
  t = tt;
  return 1;
}

}  // namespace tovik::common
