// Bicubic uniform B-spline surface z(x, y) over a quadrilateral grid, with its cell search.
#include "core/SplineSurface.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <new>
#include <utility>

#include "core/PlaneGeometry.h"

namespace tovik::common {

namespace {

// Buckets per axis of the cell index, and the most index entries per cell on average before the
// index is judged not worth its memory (cells whose boxes overlap many others).
constexpr int kMaxBucketsPerAxis = 1024;
constexpr std::int64_t kIndexEntriesPerCell = 16;

// Tries cell (row r, column k): 1 when it holds the point (u, v written), -1 when it does not, 0
// when it holds the point but cannot be inverted. Both cell searches go through here, so they
// compute the very same parameters.
int TryCell(int nu, const double* gridX, const double* gridY, int r, int k, const GridPoint& point,
            double& u, double& v) {
  const std::size_t stride = static_cast<std::size_t>(nu) + 1;
  const std::size_t i00 = static_cast<std::size_t>(r) * stride + static_cast<std::size_t>(k);
  const std::size_t i01 = i00 + 1;
  const std::size_t i10 = i00 + stride;
  const std::size_t i11 = i10 + 1;
  const double x00 = gridX[i00], x01 = gridX[i01], x10 = gridX[i10], x11 = gridX[i11];
  const double y00 = gridY[i00], y01 = gridY[i01], y10 = gridY[i10], y11 = gridY[i11];
  const double px = point.x;
  const double py = point.y;
  if ((px < x00 && px < x01 && px < x10 && px < x11) ||
      (px > x00 && px > x01 && px > x10 && px > x11) ||
      (py < y00 && py < y01 && py < y10 && py < y11) ||
      (py > y00 && py > y01 && py > y10 && py > y11)) {
    return -1;
  }
  const PlanePoint p00{x00, y00};
  const PlanePoint p01{x01, y01};
  const PlanePoint p10{x10, y10};
  const PlanePoint p11{x11, y11};
  const PlanePoint p{px, py};
  if (PointInQuad(p00, p01, p11, p10, p) == -1) return -1;
  double s = 0.0;
  double t = 0.0;
  if (InverseBilinear(p00, p01, p10, p11, p, s, t) == 0) return 0;
  u = static_cast<double>(k) + s;
  v = static_cast<double>(r) + t;
  return 1;
}

// First control column (or row) of the 4 x 4 block for parameter u of a grid of n cells: the
// cell's index, kept within the grid so that a parameter a little outside its cell (a skewed
// cell's inverse) can never reach before the first or past the last control value.
int BlockStart(double u, int n) {
  const double cell = std::trunc(u);
  if (!(cell > 0.0)) return 0;
  if (cell > static_cast<double>(n - 1)) return n - 1;
  return static_cast<int>(cell);
}

int Bucket(double value, double min, double scale, int count) {
  const double f = (value - min) * scale;
  if (!(f > 0.0)) return 0;
  if (f >= static_cast<double>(count)) return count - 1;
  return std::min(static_cast<int>(f), count - 1);
}

template <typename T>
void Free(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

}  // namespace

int FindGridCell(int nu, int nv, const double* gridX, const double* gridY, const GridPoint& point,
                 double& u, double& v) {
  for (int r = 0; r < nv; ++r) {
    for (int k = 0; k < nu; ++k) {
      const int result = TryCell(nu, gridX, gridY, r, k, point, u, v);
      if (result == 1) return 1;
      if (result == 0) {
        u = 0.0;
        v = 0.0;
        return 0;
      }
    }
  }
  u = 0.0;
  v = 0.0;
  return 0;
}

double CubicBSplineBasis(const double* knots, double x) {
  const double t0 = knots[0], t1 = knots[1], t2 = knots[2], t3 = knots[3], t4 = knots[4];
  if (t0 <= x && x < t1) {
    const double d = x - t0;
    return d * d * d / ((t1 - t0) * (t2 - t0) * (t3 - t0));
  }
  if (t1 <= x && x < t2) {
    return (t4 - x) / (t4 - t1) * (x - t1) / (t3 - t1) * (x - t1) / (t2 - t1) +
           (x - t0) / (t3 - t0) *
               ((x - t0) / (t2 - t0) * (t2 - x) / (t2 - t1) +
                (t3 - x) / (t3 - t1) * (x - t1) / (t2 - t1));
  }
  if (t2 <= x && x < t3) {
    return (t4 - x) / (t4 - t1) *
               ((t4 - x) / (t4 - t2) * (x - t2) / (t3 - t2) +
                (x - t1) / (t3 - t1) * (t3 - x) / (t3 - t2)) +
           (x - t0) / (t3 - t0) * (t3 - x) / (t3 - t1) * (t3 - x) / (t3 - t2);
  }
  if (t3 <= x && x < t4) {
    const double d = t4 - x;
    return d * d * d / ((t4 - t3) * (t4 - t2) * (t4 - t1));
  }
  return 0.0;
}

void SplineSurface::Clear() {
  nu_ = 0;
  nv_ = 0;
  Free(gridX_);
  Free(gridY_);
  Free(control_);
  Free(knotsU_);
  Free(knotsV_);
  Free(bucketStart_);
  Free(bucketCells_);
  bucketsX_ = 0;
  bucketsY_ = 0;
}

bool SplineSurface::SizesAllowed(long long nu, long long nv) {
  // Bounded before anything is multiplied, so the product cannot overflow.
  if (nu < 0 || nv < 0 || nu > kMaxControlValues || nv > kMaxControlValues) return false;
  return (nu + 3) * (nv + 3) <= kMaxControlValues;
}

bool SplineSurface::Allocate(std::int64_t nu, std::int64_t nv) {
  if (!SizesAllowed(nu, nv)) return false;
  try {
    const std::size_t points = static_cast<std::size_t>((nu + 1) * (nv + 1));
    gridX_.assign(points, 0.0);
    gridY_.assign(points, 0.0);
    control_.assign(static_cast<std::size_t>((nu + 3) * (nv + 3)), 0.0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  nu_ = static_cast<std::int32_t>(nu);
  nv_ = static_cast<std::int32_t>(nv);
  return true;
}

bool SplineSurface::LoadFromFile(const char* path) {
  if (path == nullptr) return false;
  try {
    std::ifstream in(path);
    if (!in.is_open()) return false;
    Clear();
    long long nu = 0;
    long long nv = 0;
    if (!(in >> nu >> nv) || !SizesAllowed(nu, nv)) {
      Clear();
      return false;
    }
    // The lists grow with what the file really holds, so a short file claiming a large grid
    // costs no more than its own length.
    constexpr std::size_t kReserve = 4096;
    const std::size_t gridStride = static_cast<std::size_t>(nu) + 1;
    const std::size_t gridRows = static_cast<std::size_t>(nv) + 1;
    std::vector<double> gridX;
    std::vector<double> gridY;
    gridX.reserve(std::min(gridStride * gridRows, kReserve));
    gridY.reserve(std::min(gridStride * gridRows, kReserve));
    for (std::size_t r = 0; r < gridRows; ++r) {
      for (std::size_t k = 0; k < gridStride; ++k) {
        double x = 0.0;
        double y = 0.0;
        in >> x >> y;
        gridX.push_back(x);
        gridY.push_back(y);
      }
      if (!in) {
        Clear();
        return false;
      }
    }
    const std::size_t controlStride = static_cast<std::size_t>(nu) + 3;
    const std::size_t controlRows = static_cast<std::size_t>(nv) + 3;
    std::vector<double> control;
    control.reserve(std::min(controlStride * controlRows, kReserve));
    for (std::size_t r = 0; r < controlRows; ++r) {
      for (std::size_t k = 0; k < controlStride; ++k) {
        double value = 0.0;
        in >> value;
        control.push_back(value);
      }
      if (!in) {
        Clear();
        return false;
      }
    }
    nu_ = static_cast<std::int32_t>(nu);
    nv_ = static_cast<std::int32_t>(nv);
    gridX_ = std::move(gridX);
    gridY_ = std::move(gridY);
    control_ = std::move(control);
    BuildCellIndex();
    return true;
  } catch (const std::exception&) {
    // Memory could not be had for the lists.
    Clear();
    return false;
  }
}

bool SplineSurface::SetGrid(const std::vector<double>& xs, const std::vector<double>& ys,
                            const std::vector<std::vector<double>>& rows) {
  Clear();
  if (xs.empty() || ys.empty()) return false;
  const std::int64_t nu =
      static_cast<std::int64_t>(std::min<std::size_t>(xs.size(), INT32_MAX)) - 1;
  const std::int64_t nv =
      static_cast<std::int64_t>(std::min<std::size_t>(ys.size(), INT32_MAX)) - 1;
  if (rows.size() != static_cast<std::size_t>(nv) + 3) return false;
  for (const std::vector<double>& row : rows) {
    if (row.size() != static_cast<std::size_t>(nu) + 3) return false;
  }
  if (!Allocate(nu, nv)) {
    Clear();
    return false;
  }
  const std::size_t gridStride = static_cast<std::size_t>(nu) + 1;
  for (std::size_t r = 0; r < ys.size(); ++r) {
    for (std::size_t k = 0; k < xs.size(); ++k) {
      gridX_[r * gridStride + k] = xs[k];
      gridY_[r * gridStride + k] = ys[r];
    }
  }
  const std::size_t controlStride = static_cast<std::size_t>(nu) + 3;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::copy(rows[r].begin(), rows[r].end(),
              control_.begin() + static_cast<std::ptrdiff_t>(r * controlStride));
  }
  BuildCellIndex();
  return true;
}

void SplineSurface::BuildKnots() {
  try {
    knotsU_.resize(static_cast<std::size_t>(nu_) + 7);
    knotsV_.resize(static_cast<std::size_t>(nv_) + 7);
  } catch (const std::bad_alloc&) {
    // Evaluate refuses a surface whose knots do not match its grid.
    Free(knotsU_);
    Free(knotsV_);
    return;
  }
  for (std::size_t i = 0; i < knotsU_.size(); ++i) knotsU_[i] = static_cast<double>(i) - 3.0;
  for (std::size_t i = 0; i < knotsV_.size(); ++i) knotsV_[i] = static_cast<double>(i) - 3.0;
}

int SplineSurface::BucketX(double x) const { return Bucket(x, minX_, scaleX_, bucketsX_); }

int SplineSurface::BucketY(double y) const { return Bucket(y, minY_, scaleY_, bucketsY_); }

void SplineSurface::BuildCellIndex() {
  Free(bucketStart_);
  Free(bucketCells_);
  bucketsX_ = 0;
  bucketsY_ = 0;
  if (nu_ <= 0 || nv_ <= 0) return;
  // A cell with a non-finite corner is never rejected by its bounding box in the linear scan, so
  // no box-based index can reproduce that scan's order: such grids keep the scan.
  for (std::size_t i = 0; i < gridX_.size(); ++i) {
    if (!std::isfinite(gridX_[i]) || !std::isfinite(gridY_[i])) return;
  }
  minX_ = *std::min_element(gridX_.begin(), gridX_.end());
  maxX_ = *std::max_element(gridX_.begin(), gridX_.end());
  minY_ = *std::min_element(gridY_.begin(), gridY_.end());
  maxY_ = *std::max_element(gridY_.begin(), gridY_.end());
  const int bucketsX = std::min(nu_, kMaxBucketsPerAxis);
  const int bucketsY = std::min(nv_, kMaxBucketsPerAxis);
  double scaleX = maxX_ > minX_ ? static_cast<double>(bucketsX) / (maxX_ - minX_) : 0.0;
  double scaleY = maxY_ > minY_ ? static_cast<double>(bucketsY) / (maxY_ - minY_) : 0.0;
  if (!std::isfinite(scaleX)) scaleX = 0.0;
  if (!std::isfinite(scaleY)) scaleY = 0.0;
  scaleX_ = scaleX;
  scaleY_ = scaleY;
  bucketsX_ = bucketsX;
  bucketsY_ = bucketsY;

  // The bucket of a coordinate never decreases as the coordinate grows, so every point inside a
  // cell's box falls in a bucket between those of the box's corners: the cell is listed there.
  const std::size_t stride = static_cast<std::size_t>(nu_) + 1;
  const std::int64_t cells = static_cast<std::int64_t>(nu_) * nv_;
  struct Span {
    int x0, x1, y0, y1;
  };
  try {
    std::vector<Span> spans(static_cast<std::size_t>(cells));
    std::vector<std::int32_t> counts(static_cast<std::size_t>(bucketsX) * bucketsY + 1, 0);
    std::int64_t entries = 0;
    for (int r = 0; r < nv_; ++r) {
      for (int k = 0; k < nu_; ++k) {
        const std::size_t i00 = static_cast<std::size_t>(r) * stride + static_cast<std::size_t>(k);
        const std::size_t corners[4] = {i00, i00 + 1, i00 + stride, i00 + stride + 1};
        double cx0 = gridX_[i00], cx1 = cx0, cy0 = gridY_[i00], cy1 = cy0;
        for (const std::size_t c : corners) {
          cx0 = std::min(cx0, gridX_[c]);
          cx1 = std::max(cx1, gridX_[c]);
          cy0 = std::min(cy0, gridY_[c]);
          cy1 = std::max(cy1, gridY_[c]);
        }
        Span& span = spans[static_cast<std::size_t>(r) * static_cast<std::size_t>(nu_) +
                           static_cast<std::size_t>(k)];
        span = {BucketX(cx0), BucketX(cx1), BucketY(cy0), BucketY(cy1)};
        entries += static_cast<std::int64_t>(span.x1 - span.x0 + 1) * (span.y1 - span.y0 + 1);
        if (entries > kIndexEntriesPerCell * cells + 4096) {
          bucketsX_ = 0;
          bucketsY_ = 0;
          return;
        }
        for (int by = span.y0; by <= span.y1; ++by) {
          for (int bx = span.x0; bx <= span.x1; ++bx)
            ++counts[static_cast<std::size_t>(by) * bucketsX + bx + 1];
        }
      }
    }
    for (std::size_t b = 1; b < counts.size(); ++b) counts[b] += counts[b - 1];
    std::vector<std::int32_t> cellsOf(static_cast<std::size_t>(entries));
    std::vector<std::int32_t> fill(counts.begin(), counts.end() - 1);
    for (std::int64_t cell = 0; cell < cells; ++cell) {
      const Span& span = spans[static_cast<std::size_t>(cell)];
      for (int by = span.y0; by <= span.y1; ++by) {
        for (int bx = span.x0; bx <= span.x1; ++bx) {
          cellsOf[static_cast<std::size_t>(fill[static_cast<std::size_t>(by) * bucketsX + bx]++)] =
              static_cast<std::int32_t>(cell);
        }
      }
    }
    bucketStart_ = std::move(counts);
    bucketCells_ = std::move(cellsOf);
  } catch (const std::bad_alloc&) {
    Free(bucketStart_);
    Free(bucketCells_);
    bucketsX_ = 0;
    bucketsY_ = 0;
  }
}

int SplineSurface::LocateCell(const GridPoint& point, double& u, double& v) const {
  if (bucketStart_.empty())
    return FindGridCell(nu_, nv_, gridX_.data(), gridY_.data(), point, u, v);
  // Outside the grid's box (or NaN) no cell's box holds the point, so the scan would find none.
  if (!(point.x >= minX_ && point.x <= maxX_ && point.y >= minY_ && point.y <= maxY_)) {
    u = 0.0;
    v = 0.0;
    return 0;
  }
  const std::size_t bucket =
      static_cast<std::size_t>(BucketY(point.y)) * static_cast<std::size_t>(bucketsX_) +
      static_cast<std::size_t>(BucketX(point.x));
  for (std::int32_t i = bucketStart_[bucket]; i < bucketStart_[bucket + 1]; ++i) {
    const std::int32_t cell = bucketCells_[static_cast<std::size_t>(i)];
    const int result =
        TryCell(nu_, gridX_.data(), gridY_.data(), cell / nu_, cell % nu_, point, u, v);
    if (result == 1) return 1;
    if (result == 0) break;
  }
  u = 0.0;
  v = 0.0;
  return 0;
}

int SplineSurface::Evaluate(GridPoint& point) const {
  point.z = 0.0;
  if (nu_ <= 0 || nv_ <= 0) return 0;
  if (knotsU_.size() != static_cast<std::size_t>(nu_) + 7 ||
      knotsV_.size() != static_cast<std::size_t>(nv_) + 7) {
    return 0;
  }
  double u = 0.0;
  double v = 0.0;
  if (LocateCell(point, u, v) == 0) return 0;
  const int cu = BlockStart(u, nu_);
  const int cv = BlockStart(v, nv_);
  double bu[4];
  double bv[4];
  for (int i = 0; i < 4; ++i) {
    bu[i] = CubicBSplineBasis(&knotsU_[static_cast<std::size_t>(cu + i)], u);
    bv[i] = CubicBSplineBasis(&knotsV_[static_cast<std::size_t>(cv + i)], v);
  }
  const std::size_t stride = static_cast<std::size_t>(nu_) + 3;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      point.z +=
          bu[i] *
          control_[static_cast<std::size_t>(cv + j) * stride + static_cast<std::size_t>(cu + i)] *
          bv[j];
    }
  }
  return 1;
}

}  // namespace tovik::common
