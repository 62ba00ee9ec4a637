// Tests of polynomial evaluation and the plain and robust least-squares fits.
#include "core/PolynomialFit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace tovik::common;

TEST(PolynomialFitTest, EvaluatePolynomial) {
  const double square[] = {1, 0, 0};
  EXPECT_EQ(EvaluatePolynomial(3.0f, 2, square), 9.0);
  const double line[] = {2, 5};
  EXPECT_EQ(EvaluatePolynomial(3.0f, 1, line), 3.0);  // linear corrections are not applied
  EXPECT_EQ(EvaluatePolynomial(3.0f, 0, line), 3.0);
  EXPECT_EQ(EvaluatePolynomial(3.0f, 3, nullptr), 3.0);
  const double cubic[] = {0.5, -2, 3, 7};  // highest power first
  const double x = 1.25;
  EXPECT_DOUBLE_EQ(EvaluatePolynomial(1.25f, 3, cubic), 0.5 * x * x * x - 2 * x * x + 3 * x + 7);
}

TEST(PolynomialFitTest, FitLineThroughThreePoints) {
  double c[2] = {0, 0};
  ASSERT_EQ(FitPolynomial({1, 3, 5}, {0, 1, 2}, 1, c), 1);
  EXPECT_NEAR(c[0], 1.0, 1e-14);
  EXPECT_NEAR(c[1], 2.0, 1e-14);
}

TEST(PolynomialFitTest, FitRecoversPolynomialsOfSeveralDegrees) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> xDist(-3.0, 3.0);
  for (int degree = 0; degree <= 4; ++degree) {
    std::vector<double> want(static_cast<std::size_t>(degree) + 1);
    for (std::size_t j = 0; j < want.size(); ++j) want[j] = 0.5 * static_cast<double>(j) - 1.0;
    std::vector<double> x, y;
    for (int i = 0; i < 40; ++i) {
      const double xi = xDist(rng);
      double yi = 0, p = 1;
      for (const double c : want) {
        yi += c * p;
        p *= xi;
      }
      x.push_back(xi);
      y.push_back(yi);
    }
    std::vector<double> got(want.size(), 0.0);
    ASSERT_EQ(FitPolynomial(y, x, degree, got.data()), 1) << degree;
    for (std::size_t j = 0; j < want.size(); ++j) EXPECT_NEAR(got[j], want[j], 1e-9) << degree;
  }
}

TEST(PolynomialFitTest, FitLeastSquaresResidualIsOrthogonal) {
  // y = x^2 sampled at 0 ... 4, fitted by a line: the least-squares line is 4x - 2.
  double c[2];
  ASSERT_EQ(FitPolynomial({0, 1, 4, 9, 16}, {0, 1, 2, 3, 4}, 1, c), 1);
  EXPECT_NEAR(c[0], -2.0, 1e-12);
  EXPECT_NEAR(c[1], 4.0, 1e-12);
}

TEST(PolynomialFitTest, FitThatCannotBeMadeLeavesCoefficients) {
  struct Case {
    const char* name;
    std::vector<double> y, x;
    int degree;
  };
  const Case cases[] = {
      {"EmptyY", {}, {1, 2}, 1},
      {"EmptyX", {1, 2}, {}, 1},
      {"DifferentLengths", {1, 2, 3}, {1, 2}, 1},
      {"NegativeDegree", {1, 2}, {1, 2}, -1},
      {"FewerPointsThanCoefficients", {1, 2}, {1, 2}, 2},
      // All x equal: the normal matrix is singular; the zero pivot is refused.
      {"AllXEqual", {1, 2, 3}, {2, 2, 2}, 1},
      {"NonFiniteSample", {1, 2, std::numeric_limits<double>::infinity()}, {0, 1, 2}, 1},
  };
  for (const Case& c : cases) {
    double coefficients[3] = {7, 8, 9};
    EXPECT_EQ(FitPolynomial(c.y, c.x, c.degree, coefficients), 0) << c.name;
    EXPECT_EQ(coefficients[0], 7) << c.name;
    EXPECT_EQ(coefficients[1], 8) << c.name;
    EXPECT_EQ(coefficients[2], 9) << c.name;
  }
}

namespace {

// Bursts of samples closer than the grouping gap, separated by a larger gap; each burst's last
// sample closes its group and belongs to none, and the next burst's first sample opens the next.
std::vector<SamplePair> Bursts(const std::vector<double>& centres, int perBurst,
                               double (*f)(double), const std::vector<double>& offsets = {}) {
  std::vector<SamplePair> out;
  for (std::size_t g = 0; g < centres.size(); ++g) {
    const double offset = g < offsets.size() ? offsets[g] : 0.0;
    for (int i = 0; i < perBurst; ++i) {
      const double x = centres[g] + 1e-4 * i;
      out.push_back({x, f(x) + offset});
    }
  }
  return out;
}

double Line(double x) { return 1.0 + 2.0 * x; }
double Flat(double) { return 0.0; }
double Parabola(double x) { return 0.1 * x * x - 0.3 * x + 2.0; }

}  // namespace

TEST(PolynomialFitTest, RobustFitOfCleanLine) {
  // Samples every 0.01 in x: each sample closes the group the previous one opened.
  std::vector<SamplePair> samples;
  for (int i = 0; i < 650; ++i) samples.push_back({0.01 * i, Line(0.01 * i)});
  double c[2] = {0, 0};
  std::uint8_t flag = 1;
  ASSERT_EQ(FitPolynomialRobust(static_cast<int>(samples.size()), samples.data(), 1, c, flag), 1);
  EXPECT_NEAR(c[0], 1.0, 1e-9);
  EXPECT_NEAR(c[1], 2.0, 1e-9);
}

TEST(PolynomialFitTest, RobustFitRejectsAnOutlyingGroup) {
  // Ten bursts of five: groups of four samples each; burst 6 is lifted by 0.3.
  std::vector<double> offsets(10, 0.0);
  offsets[6] = 0.3;
  const std::vector<SamplePair> samples = Bursts({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 5, Line, offsets);
  double c[2] = {0, 0};
  std::uint8_t flag = 1;
  ASSERT_EQ(FitPolynomialRobust(static_cast<int>(samples.size()), samples.data(), 1, c, flag), 1);
  // The group means lie on the line (burst means 1 + 2 * (centre + 0.00015)), the outlier gone.
  EXPECT_NEAR(c[0], 1.0, 1e-9);
  EXPECT_NEAR(c[1], 2.0, 1e-9);
}

TEST(PolynomialFitTest, RobustFitGroupsOnlyClosedByALaterSample) {
  // All x within 0.0005 of each other: one group, closed only by the last sample: no fit.
  std::vector<SamplePair> samples;
  for (int i = 0; i < 20; ++i) samples.push_back({1e-5 * i, 1.0});
  double c[2] = {7, 8};
  std::uint8_t flag = 1;
  EXPECT_EQ(FitPolynomialRobust(20, samples.data(), 1, c, flag), 0);
  EXPECT_EQ(c[0], 7);
  EXPECT_EQ(c[1], 8);
  // Three bursts and a final lone sample: three groups, enough for a line.
  std::vector<SamplePair> three = Bursts({0, 1, 2}, 4, Line);
  three.push_back({5.0, 1000.0});  // the final sample belongs to no group
  ASSERT_EQ(FitPolynomialRobust(static_cast<int>(three.size()), three.data(), 1, c, flag), 1);
  EXPECT_NEAR(c[0], 1.0, 1e-9);
  EXPECT_NEAR(c[1], 2.0, 1e-9);
  // Two bursts only: fewer than three groups.
  const std::vector<SamplePair> two = Bursts({0, 1}, 4, Line);
  c[0] = 7;
  c[1] = 8;
  EXPECT_EQ(FitPolynomialRobust(static_cast<int>(two.size()), two.data(), 1, c, flag), 0);
  EXPECT_EQ(c[0], 7);
  EXPECT_EQ(c[1], 8);
  EXPECT_EQ(FitPolynomialRobust(0, samples.data(), 1, c, flag), 0);
  EXPECT_EQ(FitPolynomialRobust(1, samples.data(), 1, c, flag), 0);
}

TEST(PolynomialFitTest, RobustFitGroupsOfOneOrTwoKeepTheirValues) {
  // Bursts of two and three samples make groups of one and two samples: their plain means count.
  for (const int perBurst : {2, 3}) {
    const std::vector<SamplePair> samples = Bursts({0, 1, 2, 3, 4, 5}, perBurst, Line);
    double c[2] = {7, 8};
    std::uint8_t flag = 1;
    ASSERT_EQ(FitPolynomialRobust(static_cast<int>(samples.size()), samples.data(), 1, c, flag), 1)
        << perBurst;
    EXPECT_NEAR(c[0], 1.0, 1e-9) << perBurst;
    EXPECT_NEAR(c[1], 2.0, 1e-9) << perBurst;
  }
}

TEST(PolynomialFitTest, RobustFitResidualUsesEveryCoefficient) {
  // A parabola through twelve groups, one of them lifted by 0.5: the residuals of the full first
  // fit single that group out and the parabola comes back. Residuals from the first two
  // coefficients alone grow with x^2, reject the outer groups instead and keep the lifted one.
  std::vector<double> offsets(12, 0.0);
  offsets[4] = 0.5;
  const std::vector<SamplePair> samples =
      Bursts({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 3, Parabola, offsets);
  double c[3] = {0, 0, 0};
  std::uint8_t flag = 1;
  ASSERT_EQ(FitPolynomialRobust(static_cast<int>(samples.size()), samples.data(), 2, c, flag), 1);
  EXPECT_NEAR(c[0], 2.0, 1e-6);
  EXPECT_NEAR(c[1], -0.3, 1e-6);
  EXPECT_NEAR(c[2], 0.1, 1e-6);
}

TEST(PolynomialFitTest, RobustFitThreeGroupsWithOneScreenedOut) {
  // Three groups, the first far off: the screening keeps groups 1 and 2 (positions in the
  // three-group list), the residual step has two points and keeps both; the final line runs
  // through the two remaining groups and nothing is read past the end of a list.
  const std::vector<SamplePair> samples = Bursts({0, 1, 2}, 4, Flat, {100.0, 0.0, 0.0});
  std::vector<SamplePair> withEnd = samples;
  withEnd.push_back({10.0, 0.0});
  double c[2] = {7, 8};
  std::uint8_t flag = 1;
  ASSERT_EQ(FitPolynomialRobust(static_cast<int>(withEnd.size()), withEnd.data(), 1, c, flag), 1);
  EXPECT_NEAR(c[0], 0.0, 1e-12);
  EXPECT_NEAR(c[1], 0.0, 1e-12);
  EXPECT_EQ(flag, 0);  // the screening's spread cap applied to its only test
}

TEST(PolynomialFitTest, RobustFitFirstFitFailureLeavesCoefficientsAndClearsFlag) {
  // Four groups all at x = 5 (each closed by a sample at x = 6): the normal matrix is singular.
  std::vector<SamplePair> samples;
  for (int g = 0; g < 4; ++g) {
    samples.push_back({5.0, static_cast<double>(g)});
    samples.push_back({6.0, 0.0});
  }
  double c[2] = {7, 8};
  std::uint8_t flag = 1;
  EXPECT_EQ(FitPolynomialRobust(static_cast<int>(samples.size()), samples.data(), 1, c, flag), 0);
  EXPECT_EQ(c[0], 7);
  EXPECT_EQ(c[1], 8);
  EXPECT_EQ(flag, 0);
}

TEST(PolynomialFitTest, RobustFitRefusesBadArguments) {
  const std::vector<SamplePair> samples = Bursts({0, 1, 2, 3}, 3, Line);
  double c[2] = {7, 8};
  std::uint8_t flag = 1;
  EXPECT_EQ(FitPolynomialRobust(static_cast<int>(samples.size()), nullptr, 1, c, flag), 0);
  EXPECT_EQ(FitPolynomialRobust(static_cast<int>(samples.size()), samples.data(), -1, c, flag), 0);
  // A degree the groups cannot carry is refused before anything is sized by it.
  EXPECT_EQ(FitPolynomialRobust(static_cast<int>(samples.size()), samples.data(),
                                std::numeric_limits<int>::max(), c, flag),
            0);
  EXPECT_EQ(c[0], 7);
  EXPECT_EQ(c[1], 8);
}
