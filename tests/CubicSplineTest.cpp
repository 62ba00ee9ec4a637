// Tests of the natural cubic spline: closed-form tables, an independent reference and bad tables.
#include "core/CubicSpline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/DenseMatrix.h"

using tovik::common::CubicSpline;
using tovik::common::DenseMatrix;
using tovik::common::SolveTridiagonal;
using tovik::common::TridiagonalRow;

namespace {

// Passes the table's own ends as the two further values. For an empty x it passes 0 for both,
// because front() and back() on an empty vector are undefined.
CubicSpline Make(const std::vector<float>& x, const std::vector<float>& y, float factor = 1.0f) {
  const float first = x.empty() ? 0.0f : x.front();
  const float last = x.empty() ? 0.0f : x.back();
  return CubicSpline(x, y, first, last, factor);
}

// Natural cubic spline in double precision from the full system for the second derivatives,
// solved by the dense solver: an independent reference.
double ReferenceSpline(const std::vector<float>& xf, const std::vector<float>& yf, double at) {
  const std::size_t n = xf.size();
  std::vector<double> x(xf.begin(), xf.end()), y(yf.begin(), yf.end());
  DenseMatrix a(static_cast<int>(n), static_cast<int>(n));
  DenseMatrix b(static_cast<int>(n), 1);
  // Rows 0 and n-1 have only a diagonal 1, and b stays zero there, so the end second derivatives
  // are 0. These are the natural end conditions.
  a(0, 0) = 1;
  a(static_cast<std::uint32_t>(n - 1), static_cast<std::uint32_t>(n - 1)) = 1;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double h0 = x[i] - x[i - 1], h1 = x[i + 1] - x[i];
    const auto r = static_cast<std::uint32_t>(i);
    a(r, r - 1) = h0;
    a(r, r) = 2 * (h0 + h1);
    a(r, r + 1) = h1;
    // Each right side is six times the change of slope across x_i. For 0,1,2 with values 0,1,0
    // this gives 6·(−1 − 1) = −12.
    b(r, 0) = 6 * ((y[i + 1] - y[i]) / h1 - (y[i] - y[i - 1]) / h0);
  }
  // Solve leaves the solution in b. From here on, b(i, 0) is the second derivative at x_i.
  EXPECT_EQ(a.Solve(b, 0.0), 1);
  std::size_t k = 0;
  while (k + 2 < n && at > x[k + 1]) ++k;
  const double h = x[k + 1] - x[k];
  const double m0 = b(static_cast<std::uint32_t>(k), 0),
               m1 = b(static_cast<std::uint32_t>(k + 1), 0);
  const double t0 = x[k + 1] - at, t1 = at - x[k];
  // Standard cubic between two knots from their second derivatives. It needs at least two knots,
  // because h comes from x[k+1].
  return m0 * t0 * t0 * t0 / (6 * h) + m1 * t1 * t1 * t1 / (6 * h) + (y[k] / h - m0 * h / 6) * t0 +
         (y[k + 1] / h - m1 * h / 6) * t1;
}

}  // namespace

TEST(CubicSplineTest, ThroughThreePoints) {
  // The middle second derivative solves 4·M1 = −12, so M1 = −3. Segment 0 then has b = 1 − (−3)/6
  // = 1.5 and d = −3/6 = −0.5.
  const CubicSpline s = Make({0, 1, 2}, {0, 1, 0});
  ASSERT_TRUE(s.IsUsable());
  const CubicSpline::Segment& seg = s.Segments()[0];
  EXPECT_EQ(seg.a, 0.0);
  EXPECT_EQ(seg.b, 1.5);
  EXPECT_EQ(seg.c, 0.0);
  EXPECT_EQ(seg.d, -0.5);
  struct Case {
    float x, want;
  };
  // At 0.5 the segment gives 1.5·0.5 − 0.5·0.125 = 0.6875. The second segment mirrors it, so 1.5
  // gives the same value.
  for (const Case c : {Case{0.5f, 0.6875f}, Case{1.0f, 1.0f}, Case{0.0f, 0.0f}, Case{2.0f, 0.0f},
                       Case{1.5f, 0.6875f}}) {
    EXPECT_FLOAT_EQ(s.Evaluate(c.x), c.want) << c.x;
  }
}

TEST(CubicSplineTest, OutsideFallsBackToFactor) {
  // Outside the table the result is x divided by the factor, here 2: 3 gives 1.5 and −1 gives
  // −0.5.
  const CubicSpline s = Make({0, 1, 2}, {0, 1, 0}, 2.0f);
  // Starts at 9, so each check sees a value that EvaluateChecked itself wrote.
  std::uint8_t outside = 9;
  EXPECT_EQ(s.EvaluateChecked(3.0f, outside), 1.5f);
  EXPECT_EQ(outside, 1);
  EXPECT_EQ(s.EvaluateChecked(-1.0f, outside), -0.5f);
  EXPECT_EQ(outside, 1);
  EXPECT_EQ(s.EvaluateChecked(2.0f, outside), 0.0f);  // both ends belong to the table
  EXPECT_EQ(outside, 0);
  EXPECT_EQ(s.Evaluate(3.0f), 1.5f);
}

TEST(CubicSplineTest, KeepsTheTwoFurtherValues) {
  const float first = -3.0f, last = 4.0f, factor = 1.0f;
  // The two further values are kept as given, even though they lie beyond the table's ends.
  const CubicSpline s({0, 1, 2}, {0, 1, 0}, first, last, factor);
  EXPECT_EQ(s.First(), -3.0f);
  EXPECT_EQ(s.Last(), 4.0f);
}

TEST(CubicSplineTest, InteriorAbscissaUsesTheSegmentEndingThere) {
  // At x_k the previous segment's right end is used; both give y_k up to rounding.
  const CubicSpline s = Make({0, 1, 3, 4, 7}, {1, -2, 5, 0, 2});
  EXPECT_NEAR(s.Evaluate(1.0f), -2.0f, 1e-5);
  EXPECT_NEAR(s.Evaluate(3.0f), 5.0f, 1e-5);
  EXPECT_NEAR(s.Evaluate(4.0f), 0.0f, 1e-5);
}

TEST(CubicSplineTest, ReproducesStraightLines) {
  const std::vector<float> x{-2, -1.5f, 0, 0.25f, 3, 8};
  std::vector<float> y;
  // All second derivatives of a line are zero, so every segment is the line itself, up to float
  // rounding.
  for (const float xi : x) y.push_back(3 * xi + 1);
  const CubicSpline s = Make(x, y);
  for (float at = -2; at <= 8; at += 0.37f) EXPECT_NEAR(s.Evaluate(at), 3 * at + 1, 2e-5) << at;
}

TEST(CubicSplineTest, MatchesIndependentNaturalSpline) {
  // The fixed seed makes every table the same on each run. Steps of at least 0.2 keep x strictly
  // increasing.
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> step(0.2f, 2.0f);
  std::uniform_real_distribution<float> value(-5.0f, 5.0f);
  for (int table = 0; table < 20; ++table) {
    // Table sizes cycle through 3 to 14 knots.
    const int n = 3 + table % 12;
    std::vector<float> x{value(rng)}, y{value(rng)};
    for (int i = 1; i < n; ++i) {
      x.push_back(x.back() + step(rng));
      y.push_back(value(rng));
    }
    const CubicSpline s = Make(x, y);
    for (int i = 0; i <= 200; ++i) {
      const float at = x.front() + (x.back() - x.front()) * static_cast<float>(i) / 200.0f;
      // Float rounding can put the last point just past x.back(). There it would take the outside
      // path and be divided by the factor.
      if (at > x.back()) continue;
      EXPECT_NEAR(s.Evaluate(at), ReferenceSpline(x, y, at), 1e-3) << table << " at " << at;
    }
    for (int i = 0; i < n; ++i)
      EXPECT_NEAR(s.Evaluate(x[static_cast<std::size_t>(i)]), y[static_cast<std::size_t>(i)], 1e-4);
  }
}

TEST(CubicSplineTest, TridiagonalDropsTinyMultipliers) {
  // Multiplier 1e-5: dropped, so row 1 is solved as it stands (m1 = 1 exactly).
  const std::vector<double> dropped =
      SolveTridiagonal({TridiagonalRow{1, 1, 0, 2}, TridiagonalRow{1, 0, 1e-5, 1}});
  // With 1e-5 nothing is subtracted from row 1, so m1 = 1/1. Back substitution then gives m0 = 2 −
  // 1 = 1.
  EXPECT_EQ(dropped[1], 1.0);
  EXPECT_EQ(dropped[0], 1.0);
  // Multiplier 2e-5: applied.
  const std::vector<double> applied =
      SolveTridiagonal({TridiagonalRow{1, 1, 0, 2}, TridiagonalRow{1, 0, 2e-5, 1}});
  // With 2e-5, that multiple of row 0 is subtracted: the diagonal becomes 1 − 2e-5 and the right
  // side 1 − 2·2e-5.
  EXPECT_NEAR(applied[1], (1 - 4e-5) / (1 - 2e-5), 1e-15);
  EXPECT_NE(applied[1], 1.0);
  EXPECT_TRUE(SolveTridiagonal({}).empty());
}

TEST(CubicSplineTest, ShortTablesHaveADefinedMeaning) {
  // A single knot returns its value there. Elsewhere it returns x/4, so 3 gives 0.75.
  const CubicSpline one = Make({2}, {5}, 4.0f);
  EXPECT_TRUE(one.IsUsable());
  EXPECT_EQ(one.Evaluate(2.0f), 5.0f);
  EXPECT_EQ(one.Evaluate(3.0f), 0.75f);
  // Two knots give the straight line between them. Beyond the table, 4 gives 4/4.
  const CubicSpline two = Make({1, 3}, {10, 20}, 4.0f);
  EXPECT_TRUE(two.IsUsable());
  EXPECT_FLOAT_EQ(two.Evaluate(2.0f), 15.0f);
  EXPECT_FLOAT_EQ(two.Evaluate(1.5f), 12.5f);
  EXPECT_EQ(two.Evaluate(4.0f), 1.0f);
}

TEST(CubicSplineTest, BrokenTablesAreRefusedAndEvaluateOutside) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> x, y;
  };
  const Case cases[] = {
      {"Empty", {}, {}},
      {"DifferentLengths", {0, 1, 2}, {0, 1}},
      {"RepeatedAbscissa", {0, 1, 1, 2}, {0, 1, 2, 3}},
      {"Decreasing", {0, 2, 1}, {0, 1, 2}},
      {"NaNAbscissa", {0, nan, 2}, {0, 1, 2}},
      {"InfiniteAbscissa", {0, 1, inf}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    // A refused table evaluates everywhere as outside: 1 divided by the factor 2 gives 0.5, and
    // the flag is set.
    const CubicSpline s = Make(c.x, c.y, 2.0f);
    EXPECT_FALSE(s.IsUsable()) << c.name;
    std::uint8_t outside = 0;
    EXPECT_EQ(s.EvaluateChecked(1.0f, outside), 0.5f) << c.name;
    EXPECT_EQ(outside, 1) << c.name;
  }
}
