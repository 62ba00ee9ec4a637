// Polynomial evaluation and least-squares polynomial fits, plain and robust.
#include "core/PolynomialFit.h"

#include <cmath>
#include <new>

#include "core/DenseMatrix.h"
#include "core/Statistics.h"

namespace tovik::common {

namespace {

// Gap in x below which consecutive samples join one group.
constexpr double kGroupGap = 0.0005;

// Ascending coefficients, evaluated term by term in double precision.
double EvaluateAscending(const std::vector<double>& c, double x) {
  // Coefficients here run lowest power first, the order FitPolynomial writes. EvaluatePolynomial
  // takes them highest first.
  double value = 0.0;
  double power = 1.0;
  for (const double coefficient : c) {
    value += coefficient * power;
    power *= x;
  }
  return value;
}

// Each position must index values.
std::vector<double> Select(const std::vector<double>& values,
                           const std::vector<std::int32_t>& positions) {
  std::vector<double> selected;
  selected.reserve(positions.size());
  for (const std::int32_t p : positions) selected.push_back(values[static_cast<std::size_t>(p)]);
  return selected;
}

}  // namespace

// Each term builds its power by repeated multiplication: degree 2 and c = {a, b, d} give a x^2 + b
// x + d.
double EvaluatePolynomial(float x, int degree, const double* c) {
  const double xd = static_cast<double>(x);
  if (degree < 2 || c == nullptr) return xd;
  double sum = 0.0;
  for (int i = 0; i <= degree; ++i) {
    double power = 1.0;
    for (int p = 0; p < degree - i; ++p) power *= xd;
    sum += c[i] * power;
  }
  return sum;
}

int FitPolynomial(const std::vector<double>& y, const std::vector<double>& x, int degree,
                  double* coefficients) {
  if (y.empty() || x.empty() || y.size() != x.size() || degree < 0 || coefficients == nullptr) {
    return 0;
  }
  // Fewer points than coefficients leave the system underdetermined; rounding may then hide the
  // singularity behind a tiny pivot and return meaningless finite coefficients.
  if (x.size() < static_cast<std::size_t>(degree) + 1 || x.size() > INT32_MAX) return 0;
  try {
    const int n = static_cast<int>(x.size());
    const int terms = degree + 1;
    // Each row holds 1, x, x^2, ... up to x^degree, so a times the coefficients gives the fitted y
    // values.
    DenseMatrix a(n, terms);
    DenseMatrix b(n, 1);
    for (int i = 0; i < n; ++i) {
      double* row = a.Row(static_cast<std::uint32_t>(i));
      row[0] = 1.0;
      for (int j = 1; j < terms; ++j) row[j] = row[j - 1] * x[static_cast<std::size_t>(i)];
      b(static_cast<std::uint32_t>(i), 0) = y[static_cast<std::size_t>(i)];
    }
    // The normal equations are (AT A) c = AT y. The coefficients are read from r once Solve has
    // succeeded.
    DenseMatrix t = a;
    t.Transpose();
    DenseMatrix normal(terms, terms);
    normal.Multiply(t, a);
    DenseMatrix r(terms, 1);
    r.Multiply(t, b);
    if (normal.Solve(r, 0.0) == 0) return 0;
    // The coefficients are written only after a successful solve, so a failure leaves them
    // unchanged.
    for (int j = 0; j < terms; ++j) coefficients[j] = r(static_cast<std::uint32_t>(j), 0);
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

int FitPolynomialRobust(int count, const SamplePair* samples, int degree, double* coefficients,
                        std::uint8_t& flag) {
  if (count < 1 || samples == nullptr || degree < 0 || coefficients == nullptr) return 0;
  try {
    std::vector<double> groupY;
    std::vector<double> groupX;
    std::vector<double> ys;
    std::vector<double> xs;
    // This stores the current group's screened mean y and mean x, then empties it for the next
    // group.
    auto closeGroup = [&]() {
      std::vector<double> kept;
      // RejectOutliers keeps nothing of one or two values; their plain mean is the group's value.
      if (ys.size() < 3) {
        kept = ys;
      } else {
        std::vector<std::int32_t> keptIndices;
        RejectOutliers(ys, kept, keptIndices, 0.1, flag);
      }
      groupY.push_back(Mean(kept));
      groupX.push_back(Mean(xs));
      ys.clear();
      xs.clear();
    };

    // Worked case with x = 0, 0.0001, 0.01, 0.0101, 0.02. Samples 0 and 1 group together. The gap
    // at 0.01 closes that group and drops sample 2. Sample 3 opens a group, and the last index
    // closes it and drops sample 4. That makes two groups, so the fit returns 0. A group opened by
    // the last sample is never closed, and one sample alone gives no group.
    bool open = true;
    ys.push_back(samples[0].y);
    xs.push_back(samples[0].x);
    for (int i = 1; i < count; ++i) {
      if (!open) {
        ys.push_back(samples[i].y);
        xs.push_back(samples[i].x);
        open = true;
      } else if (samples[i].x - samples[i - 1].x < kGroupGap && i < count - 1) {
        ys.push_back(samples[i].y);
        xs.push_back(samples[i].x);
      } else {
        closeGroup();
        open = false;
      }
    }
    if (groupY.size() < 3) return 0;

    std::vector<double> fitY = groupY;
    std::vector<double> fitX = groupX;
    // keptIndices index the groups, so Select keeps each kept value paired with its own x.
    if (StandardDeviation(groupY, Mean(groupY)) > 1.0) {
      std::vector<double> kept;
      std::vector<std::int32_t> keptIndices;
      RejectOutliers(groupY, kept, keptIndices, 0.35, flag);
      fitY = kept;
      fitX = Select(groupX, keptIndices);
    }

    // Checked before any coefficient list is sized by the degree.
    if (fitY.size() < static_cast<std::size_t>(degree) + 1) {
      flag = 0;
      return 0;
    }
    // This is the first fit, through the groups, used only to measure residuals.
    std::vector<double> first(static_cast<std::size_t>(degree) + 1);
    if (FitPolynomial(fitY, fitX, degree, first.data()) == 0) {
      flag = 0;
      return 0;
    }

    // Residuals use the first fit's lowest-first coefficients.
    std::vector<double> residuals(fitY.size());
    for (std::size_t k = 0; k < fitY.size(); ++k) {
      residuals[k] = std::fabs(fitY[k] - EvaluateAscending(first, fitX[k]));
    }
    // The positions kept refer to the residual list itself: with fewer than three residuals
    // RejectOutliers keeps none, and then every point stays.
    std::vector<double> unused;
    std::vector<std::int32_t> keep;
    RejectOutliers(residuals, unused, keep, 0.35, flag);
    if (residuals.size() < 3) {
      for (std::size_t k = 0; k < residuals.size(); ++k)
        keep.push_back(static_cast<std::int32_t>(k));
    }
    // Positions index fitY and fitX together, so the pairs stay matched.
    const std::vector<double> finalY = Select(fitY, keep);
    const std::vector<double> finalX = Select(fitX, keep);

    // The final fit goes into a temporary, so a failure leaves the caller's coefficients
    // unchanged.
    std::vector<double> result(static_cast<std::size_t>(degree) + 1);
    if (FitPolynomial(finalY, finalX, degree, result.data()) == 0) return 0;
    for (std::size_t j = 0; j < result.size(); ++j) coefficients[j] = result[j];
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

}  // namespace tovik::common
