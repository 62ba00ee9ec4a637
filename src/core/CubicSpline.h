// Natural cubic spline through a single-precision table, with a linear fallback outside it.
#pragma once

#include <cstdint>
#include <vector>

namespace tovik::common {

// One row of the spline's tridiagonal system (an interior table point).
struct TridiagonalRow {
  double diagonal;
  double upper;
  double lower;
  double right;
};

// Solves the tridiagonal system whose rows are the interior points 1 ... n - 2 of a table, in
// order, by elimination without pivoting; returns one value per row. An elimination multiplier of
// magnitude 1e-5 or less is dropped (the row stays unchanged), as the calibration tables were
// built that way.
std::vector<double> SolveTridiagonal(std::vector<TridiagonalRow> rows);

// Natural cubic spline through (x[k], y[k]), evaluated in the mixed single/double precision the
// calibration tables were made with. Inside [x[0], x[n-1]] (both ends included) it returns the
// spline; outside it returns x / factor.
//
// Tables from parameter files are checked rather than trusted:
//  - one point: the spline is y[0] at x[0] exactly, and every other x is outside;
//  - two points: the straight line between them (the natural spline of two points);
//  - an empty table, x and y of different lengths, or abscissae that are not finite and strictly
//    increasing: the table is refused (IsUsable() false) and every x is outside (x / factor).
// So construction never divides by a zero interval and evaluation never reads past the table.
//
// Thread: construction on one thread; afterwards Evaluate and EvaluateChecked change nothing and
// may run on several threads at once.
class CubicSpline {
 public:
  // Coefficients of one interval [x[k], x[k+1]]: a + b t + c t^2 + d t^3 with t = x - x[k].
  struct Segment {
    double a;
    double b;
    double c;
    double d;
  };

  // first and last are kept but read by nothing (callers pass the table's first and last values,
  // or zeros); factor is the divisor applied outside the table.
  CubicSpline(const std::vector<float>& x, const std::vector<float>& y, const float& first,
              const float& last, const float& factor);

  float Evaluate(float x) const;

  // As Evaluate; outside = 1 when x lies outside the table (or the table was refused), else 0.
  float EvaluateChecked(float x, std::uint8_t& outside) const;

  // False when the table was refused (see above).
  bool IsUsable() const { return !x_.empty(); }

  // The two values passed as first and last, as given.
  float First() const { return first_; }
  float Last() const { return last_; }

  // One record per table entry; records 0 ... n - 2 describe the intervals.
  const std::vector<Segment>& Segments() const { return segments_; }

 private:
  float Interpolate(float x) const;

  std::vector<float> x_;
  std::vector<float> y_;
  std::vector<Segment> segments_;
  float factor_;
  float first_;
  float last_;
};

}  // namespace tovik::common
