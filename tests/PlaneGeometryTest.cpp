// Tests of the plane geometry: signed angles, point-in-quadrilateral and the inverse bilinear map.
#include "core/PlaneGeometry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>

using tovik::common::InverseBilinear;
using tovik::common::PlanePoint;
using tovik::common::PointInQuad;
using tovik::common::SignedAngle;

namespace {

constexpr double kPi = 3.141592653589793;

// Forward bilinear map used as the reference for the inverse: s blends towards p01 and t towards
// p10, so (s, t) = (0, 0) gives p00, (1, 0) gives p01, (0, 1) gives p10 and (1, 1) gives p11.
PlanePoint Bilinear(const PlanePoint& p00, const PlanePoint& p01, const PlanePoint& p10,
                    const PlanePoint& p11, double s, double t) {
  return {p00.x * (1 - s) * (1 - t) + p01.x * s * (1 - t) + p10.x * (1 - s) * t + p11.x * s * t,
          p00.y * (1 - s) * (1 - t) + p01.y * s * (1 - t) + p10.y * (1 - s) * t + p11.y * s * t};
}

}  // namespace

// SignedAngle turns a towards b, positive counterclockwise; a zero vector on either side gives 0,
// not NaN.
TEST(PlaneGeometryTest, SignedAngle) {
  struct Case {
    PlanePoint a, b;
    double want;
  };
  const Case cases[] = {
      {{1, 0}, {0, 1}, kPi / 2}, {{0, 1}, {1, 0}, -kPi / 2},
      {{1, 0}, {-1, 0}, kPi},  // anti-parallel: the cosine clamps to -1
      {{2, 2}, {3, 3}, 0.0},     {{1, 0}, {1, std::sqrt(3.0)}, kPi / 3},
      {{0, 0}, {1, 0}, 0.0},     {{1, 0}, {0, 0}, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(SignedAngle(c.a, c.b), c.want, 1e-12)
        << c.a.x << "," << c.a.y << " to " << c.b.x << "," << c.b.y;
  }
}

TEST(PlaneGeometryTest, PointInUnitSquare) {
  // Corners in counterclockwise order p00, p01, p11, p10, the order PointInQuad takes; it answers
  // 1 inside, 0 on an edge or corner and -1 outside.
  const PlanePoint p00{0, 0}, p01{1, 0}, p11{1, 1}, p10{0, 1};
  struct Case {
    PlanePoint p;
    int want;
  };
  const Case cases[] = {
      {{0.5, 0.5}, 1}, {{0.25, 0.9}, 1}, {{0.5, 0}, 0},  {{1, 1}, 0},     {{0, 0}, 0},
      {{0, 0.3}, 0},   {{1, 0.3}, 0},    {{2, 0.5}, -1}, {{0.5, -1}, -1}, {{-0.1, 0.5}, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PointInQuad(p00, p01, p11, p10, c.p), c.want) << c.p.x << "," << c.p.y;
  }
  // The same square listed clockwise contains nothing.
  EXPECT_EQ(PointInQuad(p00, p10, p11, p01, {0.5, 0.5}), -1);
}

TEST(PlaneGeometryTest, PointInSkewedQuadOutsideButWithinBoundingBox) {
  // A trapezoid whose bounding box holds (0.1, 0.9) although the cell does not.
  const PlanePoint p00{0, 0}, p01{2, 0}, p11{1.5, 1}, p10{0.5, 1};
  // (0.1, 0.9) lies left of the slanted edge from p00 to p10, so a bounding-box test alone would
  // wrongly accept it.
  EXPECT_EQ(PointInQuad(p00, p01, p11, p10, {0.1, 0.9}), -1);
  EXPECT_EQ(PointInQuad(p00, p01, p11, p10, {1.0, 0.5}), 1);
}

TEST(PlaneGeometryTest, InverseBilinearOnUnitSquareIsIdentity) {
  // On the unit square the inverse map is the identity, s = x and t = y, corners included.
  const PlanePoint p00{0, 0}, p01{1, 0}, p10{0, 1}, p11{1, 1};
  for (const PlanePoint p :
       {PlanePoint{0.5, 0.5}, PlanePoint{0.1, 0.7}, PlanePoint{1, 1}, PlanePoint{0, 0}}) {
    double s = -1, t = -1;
    ASSERT_EQ(InverseBilinear(p00, p01, p10, p11, p, s, t), 1);
    EXPECT_NEAR(s, p.x, 1e-15);
    EXPECT_NEAR(t, p.y, 1e-15);
  }
}

TEST(PlaneGeometryTest, InverseBilinearRoundTripOnSkewedCells) {
  // A fixed seed keeps the 50 cells and 20 points per cell the same on every run.
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> jitter(-0.2, 0.2);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int cell = 0; cell < 50; ++cell) {
    // Each corner moves at most 0.2 from a unit cell at (10, 20), so the cell stays close to a
    // square.
    const PlanePoint p00{10 + jitter(rng), 20 + jitter(rng)};
    const PlanePoint p01{11 + jitter(rng), 20 + jitter(rng)};
    const PlanePoint p10{10 + jitter(rng), 21 + jitter(rng)};
    const PlanePoint p11{11 + jitter(rng), 21 + jitter(rng)};
    for (int k = 0; k < 20; ++k) {
      const double s0 = unit(rng), t0 = unit(rng);
      double s = 0, t = 0;
      // Mapping (s0, t0) forward and back must land within 1e-9 of where it started.
      ASSERT_EQ(InverseBilinear(p00, p01, p10, p11, Bilinear(p00, p01, p10, p11, s0, t0), s, t), 1);
      EXPECT_NEAR(s, s0, 1e-9);
      EXPECT_NEAR(t, t0, 1e-9);
    }
  }
}

TEST(PlaneGeometryTest, InverseBilinearFailsOnDegenerateCell) {
  // A cell of zero width: the first guess divides 0 by 0.
  const PlanePoint p00{0, 0}, p01{0, 0}, p10{0, 1}, p11{0, 1};
  // Starting at 5 shows that a failure writes zeros to s and t.
  double s = 5, t = 5;
  EXPECT_EQ(InverseBilinear(p00, p01, p10, p11, {0, 0.5}, s, t), 0);
  EXPECT_EQ(s, 0.0);
  EXPECT_EQ(t, 0.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN point also fails instead of returning NaN coordinates.
  EXPECT_EQ(InverseBilinear({0, 0}, {1, 0}, {0, 1}, {1, 1}, {nan, 0.5}, s, t), 0);
}

TEST(PlaneGeometryTest, InverseBilinearStopsWhenNewtonDoesNotSettle) {
  // A point with no preimage under this fold-over cell: Newton wanders forever, finitely.
  const auto start = std::chrono::steady_clock::now();
  double s = 5, t = 5;
  EXPECT_EQ(InverseBilinear({0, 0}, {2, 0}, {0, 1}, {-1, 2}, {-2, 0.5}, s, t), 0);
  EXPECT_EQ(s, 0.0);
  EXPECT_EQ(t, 0.0);
  // The ten-second bound shows the iteration is capped, not that it is fast.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}
