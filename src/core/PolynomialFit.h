// Polynomial evaluation and least-squares polynomial fits, plain and robust.
#pragma once

#include <cstdint>
#include <vector>

namespace tovik::common {

// One (x, y) sample of the robust fit, in the order in which it was taken.
struct SamplePair {
  double x;
  double y;
};

// Polynomial with degree + 1 coefficients c, highest power first, at x (widened to double).
// A degree below 2 or a null c returns x itself: linear and constant corrections are not applied.
double EvaluatePolynomial(float x, int degree, const double* c);

// Least-squares polynomial y = c[0] + c[1] x + ... + c[degree] x^degree through the pairs
// (x[i], y[i]), by the normal equations. Returns 1 with degree + 1 coefficients written, or 0 with
// coefficients untouched when the lists are empty or of different lengths, the degree is negative,
// there are fewer points than coefficients, or the normal matrix is singular (a zero pivot or a
// non-finite result).
int FitPolynomial(const std::vector<double>& y, const std::vector<double>& x, int degree,
                  double* coefficients);

// Robust least-squares polynomial (callers use degree 1) through count samples:
//  1. consecutive samples closer than 0.0005 in x form a group (the sample that ends a group, and
//     so the last sample, belongs to none); a group's value is the mean of its y values after
//     RejectOutliers (fraction 0.1) and its position the mean of its x values; a group of one or
//     two samples keeps all its y values;
//  2. when the group values spread by more than 1.0, RejectOutliers (fraction 0.35) screens them;
//  3. a first fit through the groups, then RejectOutliers (fraction 0.35) on the residuals
//     |y - p(x)| (all coefficients), and the final fit through the points kept.
// Returns 1 with degree + 1 coefficients written, or 0 with coefficients untouched: fewer than
// three groups, or a fit that cannot be made. The flag is only ever cleared (by RejectOutliers, and
// when the first fit fails); the caller sets it to 1 beforehand.
//
// Thread: any; allocates only its own temporary lists.
int FitPolynomialRobust(int count, const SamplePair* samples, int degree, double* coefficients,
                        std::uint8_t& flag);

}  // namespace tovik::common
