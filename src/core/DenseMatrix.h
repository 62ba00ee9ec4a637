// Small dense row-major matrix of doubles with product, transpose and a pivoting solve.
#pragma once

#include <cstdint>
#include <vector>

namespace tovik::common {

// A value type owning rows x cols doubles, row-major: element (i, j) is at i * cols + j. A
// requested dimension of 0 (or below) becomes 1, so a matrix always holds at least one element; a
// new matrix is zero-filled. Used by the least-squares fit, so sizes are small (normal matrices,
// sample columns of a few hundred rows).
//
// Thread: a value type without shared state; distinct objects may be used on distinct threads.
class DenseMatrix {
 public:
  DenseMatrix(int rows, int cols);

  std::uint32_t Rows() const { return rows_; }
  std::uint32_t Cols() const { return cols_; }

  // First element of row i (no bounds check: i < Rows()).
  double* Row(std::uint32_t i) { return data_.data() + static_cast<std::size_t>(i) * cols_; }
  const double* Row(std::uint32_t i) const {
    return data_.data() + static_cast<std::size_t>(i) * cols_;
  }

  // Element (i, j) (no bounds check).
  double& operator()(std::uint32_t i, std::uint32_t j) { return Row(i)[j]; }
  double operator()(std::uint32_t i, std::uint32_t j) const { return Row(i)[j]; }

  // this = a * b when this is a.Rows() x b.Cols() and b.Rows() == a.Cols(); otherwise this is
  // left unchanged. Each element sums a(i, k) * b(k, j) for ascending k. a or b may be this itself.
  DenseMatrix& Multiply(const DenseMatrix& a, const DenseMatrix& b);

  // Replaces this by its transpose (rows and cols swapped).
  void Transpose();

  // Solves this * X = b by Gaussian elimination with partial pivoting (a row permutation; among
  // equal pivot magnitudes the first row wins). Returns 1 and replaces b by X, or 0 and leaves b
  // untouched when this is not square, b.Rows() != Rows(), a pivot's magnitude is below minPivot
  // or is zero, or the result is not finite (a singular system never yields infinities or NaNs).
  // this is working storage: it holds no meaningful values afterwards.
  int Solve(DenseMatrix& b, double minPivot);

 private:
  std::uint32_t rows_;
  std::uint32_t cols_;
  std::vector<double> data_;
};

// Transposes data, a rows x cols row-major matrix, into its cols x rows row-major transpose.
// Non-positive sizes or a null array leave data as it is.
void TransposeInPlace(double* data, int rows, int cols);

}  // namespace tovik::common
