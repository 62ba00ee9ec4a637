// Tests of the small dense matrix: shapes, product, transposes and the pivoting solve.
#include "core/DenseMatrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

using tovik::common::DenseMatrix;
using tovik::common::TransposeInPlace;

namespace {

// Builds a rows x cols matrix from values in row-major order, so element (i, j) reads values[i *
// cols + j] and values must hold at least rows * cols entries. For example, with rows 2 and cols
// 3, element (1, 2) reads values[5].
DenseMatrix Make(int rows, int cols, const std::vector<double>& values) {
  DenseMatrix m(rows, cols);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) m(i, j) = values[static_cast<std::size_t>(i * cols + j)];
  }
  return m;
}

// Flattens a matrix row by row, in the same order Make reads, so a result can be compared with a
// single vector literal.
std::vector<double> Elements(const DenseMatrix& m) {
  std::vector<double> out;
  for (std::uint32_t i = 0; i < m.Rows(); ++i) {
    for (std::uint32_t j = 0; j < m.Cols(); ++j) out.push_back(m(i, j));
  }
  return out;
}

}  // namespace

TEST(DenseMatrixTest, ZeroOrNegativeDimensionBecomesOneAndIsZeroFilled) {
  const DenseMatrix a(0, 3);
  EXPECT_EQ(a.Rows(), 1U);
  EXPECT_EQ(a.Cols(), 3U);
  EXPECT_EQ(Elements(a), std::vector<double>(3, 0.0));
  // Each dimension is clamped on its own, so -4 rows and 0 columns give a 1x1 matrix.
  const DenseMatrix b(-4, 0);
  EXPECT_EQ(b.Rows(), 1U);
  EXPECT_EQ(b.Cols(), 1U);
}

TEST(DenseMatrixTest, CopyIsDeep) {
  DenseMatrix a = Make(1, 2, {1, 2});
  // b gets storage of its own, so writing b(0, 0) leaves a(0, 0) at 1.
  DenseMatrix b = a;
  b(0, 0) = 9;
  EXPECT_EQ(a(0, 0), 1.0);
  EXPECT_EQ(b.Row(0)[1], 2.0);
}

TEST(DenseMatrixTest, MultiplyComputesProductAndRefusesMismatchedShapes) {
  const DenseMatrix a = Make(2, 3, {1, 2, 3, 4, 5, 6});
  const DenseMatrix b = Make(3, 2, {7, 8, 9, 10, 11, 12});
  DenseMatrix c(2, 2);
  c.Multiply(a, b);
  // Row 0 of a times column 0 of b gives 1*7 + 2*9 + 3*11 = 58, and row 1 times column 1 gives 4*8
  // + 5*10 + 6*12 = 154.
  EXPECT_EQ(Elements(c), (std::vector<double>{58, 64, 139, 154}));

  DenseMatrix target = Make(2, 2, {1, 1, 1, 1});
  // The inner dimensions are 3 and 2, so the product is refused and the target keeps its ones.
  target.Multiply(a, a);  // 2x3 by 2x3
  EXPECT_EQ(Elements(target), (std::vector<double>{1, 1, 1, 1}));
  DenseMatrix wrongShape = Make(3, 3, std::vector<double>(9, 5.0));
  wrongShape.Multiply(a, b);  // product is 2x2, target 3x3
  EXPECT_EQ(Elements(wrongShape), std::vector<double>(9, 5.0));
}

TEST(DenseMatrixTest, MultiplyIntoItsOwnFactorReadsTheOriginal) {
  DenseMatrix a = Make(2, 2, {1, 2, 3, 4});
  // The expected values are the square of the original matrix: 1*1 + 2*3 = 7 and 3*2 + 4*4 = 22.
  // Writing into a while still reading it would feed changed elements into the later sums.
  a.Multiply(a, a);
  EXPECT_EQ(Elements(a), (std::vector<double>{7, 10, 15, 22}));
}

TEST(DenseMatrixTest, TransposeSwapsShape) {
  DenseMatrix a = Make(2, 3, {1, 2, 3, 4, 5, 6});
  a.Transpose();
  EXPECT_EQ(a.Rows(), 3U);
  EXPECT_EQ(a.Cols(), 2U);
  EXPECT_EQ(Elements(a), (std::vector<double>{1, 4, 2, 5, 3, 6}));
}

TEST(DenseMatrixTest, TransposeInPlaceOfRowMajorArray) {
  std::vector<double> data{1, 2, 3, 4, 5, 6};
  // The dimensions describe the array as it is laid out now, so the second call passes 3, 2 to
  // undo the first.
  TransposeInPlace(data.data(), 2, 3);
  EXPECT_EQ(data, (std::vector<double>{1, 4, 2, 5, 3, 6}));
  TransposeInPlace(data.data(), 3, 2);
  EXPECT_EQ(data, (std::vector<double>{1, 2, 3, 4, 5, 6}));
  TransposeInPlace(data.data(), 0, 2);  // ignored
  EXPECT_EQ(data, (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

TEST(DenseMatrixTest, SolveTwoByTwo) {
  DenseMatrix m = Make(2, 2, {2, 1, 1, 3});
  DenseMatrix b = Make(2, 1, {3, 5});
  // A return of 1 means success, and b then holds the solution. Checking it: 2*0.8 + 1.4 = 3 and
  // 0.8 + 3*1.4 = 5.
  ASSERT_EQ(m.Solve(b, 0.0), 1);
  EXPECT_NEAR(b(0, 0), 0.8, 1e-15);
  EXPECT_NEAR(b(1, 0), 1.4, 1e-15);
}

TEST(DenseMatrixTest, SolveNeedsPivotingAndSeveralRightHandSides) {
  // The zero in the first pivot position forces a row exchange.
  DenseMatrix m = Make(3, 3, {0, 2, 1, 1, 1, 1, 2, 1, 0});
  const DenseMatrix x = Make(3, 2, {1, -2, 2, 0.5, 3, 4});
  DenseMatrix b(3, 2);
  // The right-hand sides are built as m times x, so the exact solution is known and both columns
  // must come back together.
  b.Multiply(m, x);
  ASSERT_EQ(m.Solve(b, 0.0), 1);
  const std::vector<double> got = Elements(b);
  const std::vector<double> want = Elements(x);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-14) << i;
}

TEST(DenseMatrixTest, SolveRoundTripOnRandomSystems) {
  // The fixed seed makes every run draw the same systems.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> dist(-10.0, 10.0);
  for (int n = 1; n <= 6; ++n) {
    DenseMatrix m(n, n);
    DenseMatrix x(n, 1);
    for (int i = 0; i < n; ++i) {
      // Adding 25 to each diagonal element lets the diagonal outweigh the off-diagonal values
      // drawn from [-10, 10).
      for (int j = 0; j < n; ++j) m(i, j) = dist(rng) + (i == j ? 25.0 : 0.0);
      x(i, 0) = dist(rng);
    }
    DenseMatrix b(n, 1);
    b.Multiply(m, x);
    DenseMatrix work = m;
    ASSERT_EQ(work.Solve(b, 0.0), 1) << n;
    for (int i = 0; i < n; ++i) EXPECT_NEAR(b(i, 0), x(i, 0), 1e-12) << n;
  }
}

// Describes one refused case: the matrix shape and elements for Make, the row count of the
// one-column right-hand side, and the minimum pivot passed to Solve.
struct RefusedSolve {
  const char* name;
  int rows;
  int cols;
  std::vector<double> m;
  int bRows;
  double minPivot;
};

// gtest prints a parameter through PrintTo, so a failure shows the case name.
void PrintTo(const RefusedSolve& c, std::ostream* os) { *os << c.name; }

class DenseMatrixRefusedSolveTest : public ::testing::TestWithParam<RefusedSolve> {};

// Every refusal returns 0 and leaves the right-hand side as it was.
TEST_P(DenseMatrixRefusedSolveTest, ReturnsZeroAndLeavesRightHandSide) {
  const RefusedSolve& c = GetParam();
  DenseMatrix m = Make(c.rows, c.cols, c.m);
  DenseMatrix b(c.bRows, 1);
  // Filling the right-hand side with 1, 2, ... makes any write by a refused Solve show up as a
  // change.
  for (int i = 0; i < c.bRows; ++i) b(i, 0) = 1.0 + i;
  const std::vector<double> before = Elements(b);
  EXPECT_EQ(m.Solve(b, c.minPivot), 0);
  EXPECT_EQ(Elements(b), before);
}

// The last argument names each instantiated test after the case's name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, DenseMatrixRefusedSolveTest,
    ::testing::Values(RefusedSolve{"NotSquare", 2, 3, {1, 2, 3, 4, 5, 6}, 2, 0.0},
                      RefusedSolve{"RightHandSideRows", 2, 2, {2, 1, 1, 3}, 3, 0.0},
                      RefusedSolve{"PivotBelowMinimum", 2, 2, {1, 0, 1, 0}, 2, 1e-3},
                      // A zero pivot is refused even with the minimum pivot 0 the fit passes.
                      RefusedSolve{"ZeroPivotWithMinimumZero", 2, 2, {1, 2, 2, 4}, 2, 0.0},
                      RefusedSolve{"ZeroColumnWithMinimumZero", 2, 2, {1, 0, 1, 0}, 2, 0.0},
                      // Finite pivots whose quotient overflows: the result is not finite.
                      RefusedSolve{"NonFiniteResult", 2, 2, {1e-310, 0, 0, 1e-310}, 2, 0.0},
                      RefusedSolve{
                          "NaNMatrix", 1, 1, {std::numeric_limits<double>::quiet_NaN()}, 1, 0.0}),
    [](const ::testing::TestParamInfo<RefusedSolve>& info) { return info.param.name; });

// The single equation 1e-300 * x = 1e300 has the quotient 1e600, beyond the largest double of
// about 1.8e308. Solve therefore refuses, and b keeps 1e300.
TEST(DenseMatrixTest, NonFiniteResultRefusedWithLargeRightHandSide) {
  DenseMatrix m = Make(1, 1, {1e-300});
  DenseMatrix b = Make(1, 1, {1e300});
  EXPECT_EQ(m.Solve(b, 0.0), 0);
  EXPECT_EQ(b(0, 0), 1e300);
}
