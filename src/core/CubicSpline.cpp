// Natural cubic spline through a single-precision table, with a linear fallback outside it.
#include "core/CubicSpline.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tovik::common {

namespace {

// Rejects equal neighbours as well as descending ones. For example, x = {0, 1, 1} is refused
// because its zero interval would be used as a divisor when the rows are built.
bool IsUsableTable(const std::vector<float>& x, const std::vector<float>& y) {
  if (x.empty() || x.size() != y.size()) return false;
  for (std::size_t k = 0; k < x.size(); ++k) {
    if (!std::isfinite(x[k])) return false;
    if (k > 0 && !(x[k] > x[k - 1])) return false;
  }
  return true;
}

}  // namespace

// The rows are taken by value, so elimination changes only this copy. Spline rows start with a
// diagonal of 2·(h[k] + h[k−1]), which is positive for a usable table.
std::vector<double> SolveTridiagonal(std::vector<TridiagonalRow> rows) {
  const std::size_t count = rows.size();
  std::vector<double> m(count, 0.0);
  // A two-point table has no interior rows and gets an empty result.
  if (count == 0) return m;
  for (std::size_t k = 0; k + 1 < count; ++k) {
    const double multiplier = rows[k + 1].lower / rows[k].diagonal;
    if (std::fabs(multiplier) > 1e-5) {
      rows[k + 1].diagonal -= multiplier * rows[k].upper;
      rows[k + 1].right -= multiplier * rows[k].right;
    }
  }
  m[count - 1] = rows[count - 1].right / rows[count - 1].diagonal;
  // `k-- > 0` walks k from count − 2 down to 0 without wrapping the unsigned index.
  for (std::size_t k = count - 1; k-- > 0;) {
    m[k] = (rows[k].right - rows[k].upper * m[k + 1]) / rows[k].diagonal;
  }
  return m;
}

CubicSpline::CubicSpline(const std::vector<float>& x, const std::vector<float>& y,
                         const float& first, const float& last, const float& factor)
    : factor_(factor), first_(first), last_(last) {
  // A refused table leaves x_ empty, so IsUsable() is false and EvaluateChecked sends every x to
  // the x / factor branch.
  if (!IsUsableTable(x, y)) return;
  x_ = x;
  y_ = y;
  const std::size_t n = x_.size();
  // There are n records; the last one only ever holds a = y[n−1].
  segments_.assign(n, Segment{0.0, 0.0, 0.0, 0.0});
  for (std::size_t k = 0; k < n; ++k) segments_[k].a = static_cast<double>(y_[k]);
  if (n < 2) return;

  std::vector<float> h(n - 1);
  for (std::size_t k = 0; k + 1 < n; ++k) h[k] = x_[k + 1] - x_[k];

  std::vector<TridiagonalRow> rows;
  rows.reserve(n - 2);
  // Row k links m[k−1], m[k] and m[k+1], and the end values are fixed at zero.
  for (std::size_t k = 1; k + 1 < n; ++k) {
    TridiagonalRow row{};
    row.diagonal = 2.0 * static_cast<double>(h[k] + h[k - 1]);
    row.upper = static_cast<double>(h[k]);
    row.lower = static_cast<double>(h[k - 1]);
    const float bracket = (y_[k + 1] - y_[k]) / h[k] - (y_[k] - y_[k - 1]) / h[k - 1];
    row.right = 3.0 * static_cast<double>(bracket);
    rows.push_back(row);
  }
  const std::vector<double> interior = SolveTridiagonal(std::move(rows));
  // m holds the quadratic coefficients c, which are half the second derivatives.
  std::vector<double> m(n, 0.0);  // natural ends: m[0] = m[n-1] = 0
  for (std::size_t k = 0; k < interior.size(); ++k) m[k + 1] = interior[k];

  for (std::size_t k = 0; k + 1 < n; ++k) segments_[k].c = m[k];
  // With c[0] = 0, the first slope is the chord slope minus h[0]·c[1]/3. For two points, m = {0,
  // 0}, so b = (y1 − y0)/h0 and d = 0, which gives a straight line.
  segments_[0].b =
      static_cast<double>((y_[1] - y_[0]) / h[0]) - static_cast<double>(h[0]) * m[1] / 3.0;
  for (std::size_t k = 1; k + 1 < n; ++k) {
    // Each slope and cubic term comes from the neighbouring c values over the interval before k.
    segments_[k].b = segments_[k - 1].b + (m[k] + m[k - 1]) * static_cast<double>(h[k - 1]);
    segments_[k - 1].d = (m[k] - m[k - 1]) / static_cast<double>(h[k - 1] * 3.0f);
  }
  // The last interval's d uses c[n−1] = 0.
  segments_[n - 2].d = m[n - 2] / (static_cast<double>(h[n - 2]) * -3.0);
}

float CubicSpline::Interpolate(float x) const {
  // lower_bound finds the first abscissa not below x, and the segment is the one before it. For a
  // table {0, 1, 2} and x = 1, this gives segment 0 with t = 1. The caller guarantees that x lies
  // inside the table.
  const auto position = std::lower_bound(x_.begin(), x_.end(), x) - x_.begin();
  const std::size_t seg = position == 0 ? 0 : static_cast<std::size_t>(position) - 1;
  const Segment& s = segments_[seg];
  const float t = x - x_[seg];
  // Horner evaluation rounds to float after each product.
  float value = static_cast<float>(s.d) * t;
  value = static_cast<float>(static_cast<double>(value) + s.c);
  value = value * t;
  value = static_cast<float>(static_cast<double>(value) + s.b);
  value = value * t;
  value = static_cast<float>(static_cast<double>(value) + s.a);
  return value;
}

float CubicSpline::Evaluate(float x) const {
  std::uint8_t outside = 0;
  return EvaluateChecked(x, outside);
}

float CubicSpline::EvaluateChecked(float x, std::uint8_t& outside) const {
  // Both ends count as inside; only values strictly beyond them take x / factor.
  if (x_.empty() || x < x_.front() || x > x_.back()) {
    outside = 1;
    return x / factor_;
  }
  outside = 0;
  return Interpolate(x);
}

}  // namespace tovik::common
