// Small dense row-major matrix of doubles with product, transpose and a pivoting solve.
#include "core/DenseMatrix.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

namespace tovik::common {

namespace {

std::uint32_t AtLeastOne(int n) { return n < 1 ? 1U : static_cast<std::uint32_t>(n); }

}  // namespace

DenseMatrix::DenseMatrix(int rows, int cols)
    : rows_(AtLeastOne(rows)),
      cols_(AtLeastOne(cols)),
      data_(static_cast<std::size_t>(rows_) * cols_, 0.0) {}

DenseMatrix& DenseMatrix::Multiply(const DenseMatrix& a, const DenseMatrix& b) {
  if (rows_ != a.rows_ || cols_ != b.cols_ || b.rows_ != a.cols_ || rows_ == 0) return *this;
  // Built aside so that a product into one of its own factors reads unmodified operands.
  std::vector<double> product(data_.size(), 0.0);
  for (std::uint32_t i = 0; i < rows_; ++i) {
    for (std::uint32_t j = 0; j < cols_; ++j) {
      double sum = 0.0;
      for (std::uint32_t k = 0; k < a.cols_; ++k) sum += a(i, k) * b(k, j);
      product[static_cast<std::size_t>(i) * cols_ + j] = sum;
    }
  }
  data_ = std::move(product);
  return *this;
}

void DenseMatrix::Transpose() {
  const std::vector<double> copy = data_;
  std::swap(rows_, cols_);
  // After the swap, element (i, j) of the new shape is element (j, i) of the old one, whose row
  // length was the new row count.
  for (std::uint32_t i = 0; i < rows_; ++i) {
    for (std::uint32_t j = 0; j < cols_; ++j) {
      (*this)(i, j) = copy[static_cast<std::size_t>(j) * rows_ + i];
    }
  }
}

int DenseMatrix::Solve(DenseMatrix& b, double minPivot) {
  const std::uint32_t n = rows_;
  if (cols_ != n || b.rows_ != n) return 0;
  const std::uint32_t m = b.cols_;
  std::vector<double> bc = b.data_;
  auto bAt = [&bc, m](std::uint32_t r, std::uint32_t c) -> double& {
    return bc[static_cast<std::size_t>(r) * m + c];
  };
  std::vector<std::uint32_t> perm(n);
  std::iota(perm.begin(), perm.end(), 0U);

  for (std::uint32_t j = 0; j < n; ++j) {
    std::uint32_t pivotPos = j;
    double largest = std::fabs((*this)(perm[j], j));
    for (std::uint32_t k = j + 1; k < n; ++k) {
      const double magnitude = std::fabs((*this)(perm[k], j));
      if (magnitude > largest) {
        largest = magnitude;
        pivotPos = k;
      }
    }
    // A zero pivot is refused whatever minPivot says: dividing by it would hand the caller
    // infinities or NaNs as a "solved" result.
    if (minPivot > largest || largest == 0.0) return 0;
    std::swap(perm[j], perm[pivotPos]);
    const std::uint32_t r = perm[j];
    const double q = (*this)(r, j);
    for (std::uint32_t l = j + 1; l < n; ++l) (*this)(r, l) /= q;
    for (std::uint32_t c = 0; c < m; ++c) bAt(r, c) /= q;
    for (std::uint32_t k = j + 1; k < n; ++k) {
      const std::uint32_t row = perm[k];
      const double u = (*this)(row, j);
      for (std::uint32_t l = j + 1; l < n; ++l) (*this)(row, l) -= u * (*this)(r, l);
      for (std::uint32_t c = 0; c < m; ++c) bAt(row, c) -= u * bAt(r, c);
    }
  }

  for (std::uint32_t c = 0; c < m; ++c) {
    for (std::uint32_t k = n - 1; k-- > 0;) {
      for (std::uint32_t l = k + 1; l < n; ++l) {
        bAt(perm[k], c) -= bAt(perm[l], c) * (*this)(perm[k], l);
      }
    }
  }

  for (const double value : bc) {
    if (!std::isfinite(value)) return 0;
  }
  for (std::uint32_t j = 0; j < n; ++j) {
    for (std::uint32_t c = 0; c < m; ++c) b(j, c) = bAt(perm[j], c);
  }
  return 1;
}

void TransposeInPlace(double* data, int rows, int cols) {
  if (data == nullptr || rows <= 0 || cols <= 0) return;
  const std::size_t r = static_cast<std::size_t>(rows);
  const std::size_t c = static_cast<std::size_t>(cols);
  std::vector<double> transposed(r * c);
  for (std::size_t i = 0; i < r; ++i) {
    for (std::size_t j = 0; j < c; ++j) transposed[j * r + i] = data[i * c + j];
  }
  std::copy(transposed.begin(), transposed.end(), data);
}

}  // namespace tovik::common
