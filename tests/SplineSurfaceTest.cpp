// Tests of the bicubic spline surface: file loading, closed-form surfaces, cell search and the
// indexed search's equality with the linear scan.
#include "core/SplineSurface.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/PlaneGeometry.h"
#include "support/ScratchDirectory.h"

using tovik::common::CubicBSplineBasis;
using tovik::common::FindGridCell;
using tovik::common::GridPoint;
using tovik::common::InverseBilinear;
using tovik::common::PlanePoint;
using tovik::common::PointInQuad;
using tovik::common::SplineSurface;

namespace {

std::string WriteFile(const std::string& name, const std::string& text) {
  // Each test runs in a process of its own, several at once: a shared name would let one process
  // rewrite the file while another reads it.
  // The folder and its files are removed when the test process ends.
  static const tovik::testing::ScratchDirectory scratch("beamhost-surface");
  const std::string path = (scratch.Path() / name).string();
  std::ofstream out(path);
  out << text;
  return path;
}

const char kUnitSquare[] =
    "1 1\n"
    "0 0 1 0\n"
    "0 1 1 1\n"
    "1 1 1 1\n1 1 1 1\n1 1 1 1\n1 1 1 1\n";

// Control values c(r, k) = f(k - 1, r - 1): the uniform cubic B-spline reproduces any function
// that is linear in u and in v (f(u, v) = a + b u + c v + d u v) exactly.
std::vector<std::vector<double>> Control(int nu, int nv, double a, double b, double c, double d) {
  std::vector<std::vector<double>> rows(static_cast<std::size_t>(nv) + 3);
  for (int r = 0; r < nv + 3; ++r) {
    for (int k = 0; k < nu + 3; ++k) {
      const double u = k - 1.0, v = r - 1.0;
      rows[static_cast<std::size_t>(r)].push_back(a + b * u + c * v + d * u * v);
    }
  }
  return rows;
}

// Surface parameter of x on a rectangular axis: cell index plus fraction.
double Param(const std::vector<double>& axis, double x) {
  std::size_t k = 0;
  while (k + 2 < axis.size() && x > axis[k + 1]) ++k;
  return static_cast<double>(k) + (x - axis[k]) / (axis[k + 1] - axis[k]);
}

std::string FileOf(const std::vector<double>& xs, const std::vector<double>& ys,
                   const std::vector<std::vector<double>>& rows) {
  std::ostringstream out;
  out.precision(17);
  out << xs.size() - 1 << " " << ys.size() - 1 << "\n";
  for (const double y : ys) {
    for (const double x : xs) out << x << " " << y << " ";
    out << "\n";
  }
  for (const auto& row : rows) {
    for (const double v : row) out << v << "\t";
    out << "\n";
  }
  return out.str();
}

}  // namespace

TEST(SplineSurfaceTest, BasisOnUniformKnotsMatchesClosedForm) {
  const double knots[] = {0, 1, 2, 3, 4};
  for (double w = 0.0; w < 1.0; w += 0.125) {
    EXPECT_NEAR(CubicBSplineBasis(knots, w), w * w * w / 6, 1e-15) << w;
    EXPECT_NEAR(CubicBSplineBasis(knots, 1 + w), (-3 * w * w * w + 3 * w * w + 3 * w + 1) / 6,
                1e-15)
        << w;
    EXPECT_NEAR(CubicBSplineBasis(knots, 2 + w), (3 * w * w * w - 6 * w * w + 4) / 6, 1e-15) << w;
    EXPECT_NEAR(CubicBSplineBasis(knots, 3 + w), (1 - w) * (1 - w) * (1 - w) / 6, 1e-15) << w;
  }
  EXPECT_EQ(CubicBSplineBasis(knots, -0.5), 0.0);
  EXPECT_EQ(CubicBSplineBasis(knots, 4.0), 0.0);  // half-open: the last knot is outside
  // Non-uniform knots still form a partition of unity over the four overlapping functions.
  const double k[] = {0, 0.5, 1.5, 2, 3.5, 4, 5, 7};
  for (double x = 2.0; x < 3.5; x += 0.1) {
    double sum = 0;
    for (int i = 0; i < 4; ++i) sum += CubicBSplineBasis(k + i, x);
    EXPECT_NEAR(sum, 1.0, 1e-14) << x;
  }
}

TEST(SplineSurfaceTest, UnitSquareFile) {
  SplineSurface s;
  ASSERT_TRUE(s.LoadFromFile(WriteFile("unit", kUnitSquare).c_str()));
  s.BuildKnots();
  EXPECT_EQ(s.Nu(), 1);
  EXPECT_EQ(s.Nv(), 1);
  GridPoint p{0.5, 0.5, 9};
  EXPECT_EQ(s.Evaluate(p), 1);
  EXPECT_NEAR(p.z, 1.0, 1e-15);
  for (const GridPoint corner : {GridPoint{0, 0, 9}, GridPoint{1, 1, 9}, GridPoint{1, 0.5, 9}}) {
    GridPoint q = corner;
    EXPECT_EQ(s.Evaluate(q), 1) << q.x << "," << q.y;
    EXPECT_NEAR(q.z, 1.0, 1e-15);
  }
  GridPoint far{2, 2, 9};
  EXPECT_EQ(s.Evaluate(far), 0);
  EXPECT_EQ(far.z, 0.0);
}

TEST(SplineSurfaceTest, FailedLoadsClearTheSurface) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"NegativeCount", "-1 1\n0 0 1 0\n"},
      {"MissingCounts", ""},
      {"NotANumber", "1 x\n"},
      {"EndsInGrid", "1 1\n0 0 1 0\n0 1 1\n"},
      {"EndsInControl", "1 1\n0 0 1 0\n0 1 1 1\n1 1 1 1\n1 1 1 1\n1 1 1 1\n1 1 1\n"},
      {"GarbageInControl", "1 1\n0 0 1 0\n0 1 1 1\n1 1 1 1\n1 1 ? 1\n1 1 1 1\n1 1 1 1\n"},
      // Counts a hostile or broken file could claim: refused before any allocation, and their
      // products computed without overflow.
      {"HugeCounts", "2000000000 2000000000\n"},
      {"CountsBeyondInt", "99999999999999999999 1\n"},
      {"ProductOverLimit", "1048576 1\n"},
      {"ProductJustOverLimit", "1021 1021\n"},
  };
  for (const Case& c : cases) {
    SplineSurface s;
    ASSERT_TRUE(s.LoadFromFile(WriteFile("good", kUnitSquare).c_str()));
    s.BuildKnots();
    EXPECT_FALSE(s.LoadFromFile(WriteFile(c.name, c.text).c_str())) << c.name;
    EXPECT_EQ(s.Nu(), 0) << c.name;
    EXPECT_EQ(s.Nv(), 0) << c.name;
    EXPECT_TRUE(s.GridX().empty()) << c.name;
    EXPECT_TRUE(s.Control().empty()) << c.name;
    EXPECT_TRUE(s.KnotsU().empty()) << c.name;
    GridPoint p{0.5, 0.5, 9};
    EXPECT_EQ(s.Evaluate(p), 0) << c.name;
    EXPECT_EQ(p.z, 0.0) << c.name;
  }
}

TEST(SplineSurfaceTest, LargestAllowedControlBlockLoads) {
  // 1021 x 1021 control values is just under the limit; cells 1018 x 1018 with a zero-height
  // grid row count keep the file small: nv = 0 gives 3 control rows.
  std::ostringstream text;
  const int nu = static_cast<int>(SplineSurface::kMaxControlValues / 3) - 3;
  text << nu << " 0\n";
  for (int k = 0; k <= nu; ++k) text << k << " 0 ";
  for (int i = 0; i < 3 * (nu + 3); ++i) text << "1 ";
  SplineSurface s;
  EXPECT_TRUE(s.LoadFromFile(WriteFile("largest", text.str()).c_str()));
  EXPECT_EQ(s.Nu(), nu);
  EXPECT_EQ(s.Nv(), 0);
  std::ostringstream over;
  over << nu + 1 << " 0\n";
  EXPECT_FALSE(s.LoadFromFile(WriteFile("over", over.str()).c_str()));
}

TEST(SplineSurfaceTest, MissingFileLeavesLoadedSurfaceUsable) {
  SplineSurface s;
  ASSERT_TRUE(s.LoadFromFile(WriteFile("unit", kUnitSquare).c_str()));
  s.BuildKnots();
  EXPECT_FALSE(s.LoadFromFile((::testing::TempDir() + "no_such_surface_file").c_str()));
  EXPECT_FALSE(s.LoadFromFile(nullptr));
  GridPoint p{0.5, 0.5, 0};
  EXPECT_EQ(s.Evaluate(p), 1);
  EXPECT_NEAR(p.z, 1.0, 1e-15);
}

TEST(SplineSurfaceTest, EmptySurfaceEvaluatesToZero) {
  SplineSurface s;
  s.BuildKnots();
  GridPoint p{0, 0, 5};
  EXPECT_EQ(s.Evaluate(p), 0);
  EXPECT_EQ(p.z, 0.0);
}

TEST(SplineSurfaceTest, EvaluateRefusesKnotsNotBuiltForTheGrid) {
  SplineSurface s;
  ASSERT_TRUE(s.SetGrid({0, 1, 2}, {0, 1}, Control(2, 1, 1, 0, 0, 0)));
  GridPoint p{1.5, 0.5, 5};
  EXPECT_EQ(s.Evaluate(p), 0);  // knots not built yet
  EXPECT_EQ(p.z, 0.0);
  s.BuildKnots();
  EXPECT_EQ(s.Evaluate(p), 1);
  EXPECT_NEAR(p.z, 1.0, 1e-15);
  // A larger grid loaded afterwards: the old knots are gone with the old grid.
  ASSERT_TRUE(s.SetGrid({0, 1, 2, 3, 4}, {0, 1, 2}, Control(4, 2, 1, 0, 0, 0)));
  GridPoint q{3.5, 1.5, 5};
  EXPECT_EQ(s.Evaluate(q), 0);
  s.BuildKnots();
  EXPECT_EQ(s.Evaluate(q), 1);
}

TEST(SplineSurfaceTest, ReproducesBilinearFunctionsOfTheParameters) {
  // Uneven rectangular grid with nu != nv, so a transposed control block would show.
  const std::vector<double> xs{-3, -1, 0, 0.5, 2, 5};
  const std::vector<double> ys{10, 10.5, 12, 15};
  const int nu = 5, nv = 3;
  struct Coefficients {
    double a, b, c, d;
  };
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> px(-3.0, 5.0), py(10.0, 15.0);
  for (const Coefficients f :
       {Coefficients{2, 0, 0, 0}, Coefficients{0, 1, 0, 0}, Coefficients{0, 0, 1, 0},
        Coefficients{1.5, -2, 0.25, 0}, Coefficients{0, 0, 0, 1}}) {
    SplineSurface s;
    ASSERT_TRUE(s.SetGrid(xs, ys, Control(nu, nv, f.a, f.b, f.c, f.d)));
    s.BuildKnots();
    for (int i = 0; i < 300; ++i) {
      GridPoint p{px(rng), py(rng), 0};
      ASSERT_EQ(s.Evaluate(p), 1);
      const double u = Param(xs, p.x), v = Param(ys, p.y);
      EXPECT_NEAR(p.z, f.a + f.b * u + f.c * v + f.d * u * v, 1e-9) << p.x << "," << p.y;
    }
  }
}

TEST(SplineSurfaceTest, FileAndListsGiveTheSameSurface) {
  const std::vector<double> xs{0, 0.7, 1.1, 2.9};
  const std::vector<double> ys{-1, 0.25, 3};
  std::vector<std::vector<double>> rows;
  std::mt19937 rng(8);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (int r = 0; r < 5; ++r) {
    rows.emplace_back();
    for (int k = 0; k < 6; ++k) rows.back().push_back(value(rng));
  }
  SplineSurface fromLists;
  ASSERT_TRUE(fromLists.SetGrid(xs, ys, rows));
  fromLists.BuildKnots();
  SplineSurface fromFile;
  ASSERT_TRUE(
      fromFile.LoadFromFile(WriteFile("lists", FileOf(xs, ys, rows) + "trailing words\n").c_str()));
  fromFile.BuildKnots();
  EXPECT_EQ(fromFile.GridX(), fromLists.GridX());
  EXPECT_EQ(fromFile.GridY(), fromLists.GridY());
  EXPECT_EQ(fromFile.Control(), fromLists.Control());
  // Row-major control block: row r (along v) holds nu + 3 values.
  EXPECT_EQ(fromLists.Control()[1 * 6 + 4], rows[1][4]);
  std::uniform_real_distribution<double> px(-0.5, 3.5), py(-1.5, 3.5);
  for (int i = 0; i < 200; ++i) {
    GridPoint a{px(rng), py(rng), 0}, b = a;
    EXPECT_EQ(fromFile.Evaluate(a), fromLists.Evaluate(b));
    EXPECT_EQ(a.z, b.z);
  }
}

TEST(SplineSurfaceTest, SetGridRefusesInconsistentSizes) {
  SplineSurface s;
  ASSERT_TRUE(s.SetGrid({0, 1}, {0, 1}, Control(1, 1, 1, 0, 0, 0)));
  EXPECT_FALSE(s.SetGrid({0, 1, 2}, {0, 1}, Control(1, 1, 1, 0, 0, 0)));  // 4 x 4 for 2 x 1 cells
  EXPECT_EQ(s.Nu(), 0);
  EXPECT_TRUE(s.Control().empty());
  EXPECT_FALSE(s.SetGrid({}, {0, 1}, {}));
  // Transposed block (nu + 3 rows of nv + 3 values) is refused.
  EXPECT_FALSE(s.SetGrid({0, 1, 2}, {0, 1}, Control(1, 2, 1, 0, 0, 0)));
}

TEST(SplineSurfaceTest, PointOnSharedEdgeBelongsToLowerCell) {
  const std::vector<double> xs{0, 1, 2}, ys{0, 1, 2};
  SplineSurface s;
  ASSERT_TRUE(s.SetGrid(xs, ys, Control(2, 2, 0, 1, 0, 0)));
  const GridPoint p{0.5, 1.0, 0};
  // Both cells of column 0 hold the point on their shared edge ...
  EXPECT_EQ(PointInQuad({0, 0}, {1, 0}, {1, 1}, {0, 1}, {p.x, p.y}), 0);
  EXPECT_EQ(PointInQuad({0, 1}, {1, 1}, {1, 2}, {0, 2}, {p.x, p.y}), 0);
  // ... and the search reports the lower one's parameters.
  double s0 = 0, t0 = 0;
  ASSERT_EQ(InverseBilinear({0, 0}, {1, 0}, {0, 1}, {1, 1}, {p.x, p.y}, s0, t0), 1);
  double u = 0, v = 0;
  ASSERT_EQ(FindGridCell(2, 2, s.GridX().data(), s.GridY().data(), p, u, v), 1);
  EXPECT_EQ(u, 0.0 + s0);
  EXPECT_EQ(v, 0.0 + t0);
  double fu = 0, fv = 0;
  ASSERT_EQ(s.LocateCell(p, fu, fv), 1);
  EXPECT_EQ(fu, u);
  EXPECT_EQ(fv, v);
}

TEST(SplineSurfaceTest, DegenerateCellReportsFailure) {
  // Column 0 has zero width: a point on it is on the cell's edge, and the cell cannot be inverted.
  SplineSurface s;
  ASSERT_TRUE(s.SetGrid({0, 0, 1}, {0, 1}, Control(2, 1, 1, 0, 0, 0)));
  s.BuildKnots();
  GridPoint p{0, 0.5, 7};
  EXPECT_EQ(s.Evaluate(p), 0);
  EXPECT_EQ(p.z, 0.0);
  double u = 3, v = 3;
  EXPECT_EQ(FindGridCell(2, 1, s.GridX().data(), s.GridY().data(), p, u, v), 0);
  EXPECT_EQ(u, 0.0);
  EXPECT_EQ(v, 0.0);
  GridPoint inside{0.5, 0.5, 7};
  EXPECT_EQ(s.Evaluate(inside), 1);
  EXPECT_NEAR(inside.z, 1.0, 1e-12);
}

TEST(SplineSurfaceTest, NaNPointIsOutside) {
  SplineSurface s;
  ASSERT_TRUE(s.LoadFromFile(WriteFile("unit", kUnitSquare).c_str()));
  s.BuildKnots();
  GridPoint p{std::numeric_limits<double>::quiet_NaN(), 0.5, 7};
  EXPECT_EQ(s.Evaluate(p), 0);
  EXPECT_EQ(p.z, 0.0);
}

namespace {

// A grid of nu x nv cells over [0, nu] x [0, nv] whose inner points are moved by up to
// jitter cells; large jitters fold cells over their neighbours.
SplineSurface Jittered(int nu, int nv, double jitter, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(-jitter, jitter);
  std::ostringstream text;
  text.precision(17);
  text << nu << " " << nv << "\n";
  for (int r = 0; r <= nv; ++r) {
    for (int k = 0; k <= nu; ++k) {
      const bool border = r == 0 || r == nv || k == 0 || k == nu;
      text << k + (border ? 0.0 : d(rng)) << " " << r + (border ? 0.0 : d(rng)) << " ";
    }
  }
  for (int i = 0; i < (nu + 3) * (nv + 3); ++i) text << d(rng) << " ";
  SplineSurface s;
  EXPECT_TRUE(s.LoadFromFile(WriteFile("jittered", text.str()).c_str()));
  s.BuildKnots();
  return s;
}

void ExpectSameCell(const SplineSurface& s, const GridPoint& p) {
  double u1 = -7, v1 = -7, u2 = -9, v2 = -9;
  const int linear = FindGridCell(s.Nu(), s.Nv(), s.GridX().data(), s.GridY().data(), p, u1, v1);
  const int indexed = s.LocateCell(p, u2, v2);
  ASSERT_EQ(indexed, linear) << p.x << "," << p.y;
  ASSERT_EQ(u2, u1) << p.x << "," << p.y;
  ASSERT_EQ(v2, v1) << p.x << "," << p.y;
}

}  // namespace

TEST(SplineSurfaceTest, IndexedSearchFindsTheSameCellAsTheLinearScan) {
  struct Grid {
    int nu, nv;
    double jitter;
  };
  for (const Grid g : {Grid{10, 10, 0.0}, Grid{20, 15, 0.3}, Grid{40, 40, 0.45}, Grid{7, 30, 0.9},
                       Grid{1, 1, 0.0}, Grid{33, 2, 1.5}}) {
    const SplineSurface s =
        Jittered(g.nu, g.nv, g.jitter, static_cast<unsigned>(g.nu * 100 + g.nv));
    ASSERT_TRUE(s.HasCellIndex());
    std::mt19937 rng(static_cast<unsigned>(g.nv));
    std::uniform_real_distribution<double> px(-1.0, g.nu + 1.0), py(-1.0, g.nv + 1.0);
    for (int i = 0; i < 20000; ++i) ExpectSameCell(s, {px(rng), py(rng), 0});
    // Grid points, edge midpoints (exactly on the border edges) and points a hair off them.
    for (std::size_t i = 0; i < s.GridX().size(); ++i) {
      const double x = s.GridX()[i], y = s.GridY()[i];
      ExpectSameCell(s, {x, y, 0});
      ExpectSameCell(s, {x + 0.5, y, 0});
      ExpectSameCell(s, {x, y + 0.5, 0});
      ExpectSameCell(s, {std::nextafter(x, 1e9), y, 0});
      ExpectSameCell(s, {x, std::nextafter(y, -1e9), 0});
    }
    ExpectSameCell(s, {std::numeric_limits<double>::quiet_NaN(), 0.5, 0});
    ExpectSameCell(s, {0.5, std::numeric_limits<double>::infinity(), 0});
  }
}

TEST(SplineSurfaceTest, GridWithNonFiniteCoordinatesKeepsTheLinearScan) {
  SplineSurface s;
  const double inf = std::numeric_limits<double>::infinity();
  ASSERT_TRUE(s.SetGrid({0, 1, inf}, {0, 1}, Control(2, 1, 1, 0, 0, 0)));
  s.BuildKnots();
  EXPECT_FALSE(s.HasCellIndex());
  for (const GridPoint p : {GridPoint{0.5, 0.5, 0}, GridPoint{5, 0.5, 0}, GridPoint{-1, 0.5, 0}}) {
    ExpectSameCell(s, p);
  }
  GridPoint p{0.5, 0.5, 0};
  EXPECT_EQ(s.Evaluate(p), 1);
  EXPECT_NEAR(p.z, 1.0, 1e-12);
}

TEST(SplineSurfaceTest, ConcurrentEvaluationsAgree) {
  const SplineSurface s = Jittered(20, 20, 0.3, 99);
  std::vector<GridPoint> points;
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> d(-0.5, 20.5);
  for (int i = 0; i < 2000; ++i) points.push_back({d(rng), d(rng), 0});
  std::vector<GridPoint> want = points;
  for (GridPoint& p : want) s.Evaluate(p);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < points.size(); ++i) {
        GridPoint p = points[i];
        s.Evaluate(p);
        if (p.z != want[i].z) ++mismatches[static_cast<std::size_t>(t)];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}
