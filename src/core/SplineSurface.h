// Bicubic uniform B-spline surface z(x, y) over a quadrilateral grid, with its cell search.
#pragma once

#include <cstdint>
#include <vector>

namespace tovik::common {

// A point of the surface: Evaluate reads x and y and writes z.
struct GridPoint {
  double x;
  double y;
  double z;
};

// Finds the grid cell holding point and its surface parameters (u, v): u = k + s, v = r + t for
// cell row r (along v), column k (along u) and the cell's inverse bilinear parameters (s, t). The
// cells are tried row by row, column by column; the first one that holds the point wins, so a point
// on a shared edge belongs to the lower row, then the lower column. Grid point (row r, column k) is
// gridX/gridY[r * (nu + 1) + k]. Returns 1 when found; 0 with u = v = 0 when no cell holds the
// point, or when the cell that holds it is too degenerate to invert.
int FindGridCell(int nu, int nv, const double* gridX, const double* gridY, const GridPoint& point,
                 double& u, double& v);

// Cubic B-spline basis function over the five consecutive knots knots[0] ... knots[4] at x
// (Cox-de Boor, pieces on half-open knot intervals; 0 outside [knots[0], knots[4])).
double CubicBSplineBasis(const double* knots, double x);

// Bicubic uniform B-spline surface over a grid of nu x nv quadrilateral cells.
//
// Layout (the parameter-file readers fill it this way):
//  - grid: (nv + 1) rows of (nu + 1) points; rows run along v, columns along u; point (row r,
//    column k) is at index r * (nu + 1) + k of GridX() and GridY().
//  - control: (nv + 3) rows of (nu + 3) values; value (row r, column k) is at r * (nu + 3) + k,
//    r = 0 ... nv + 2 along v (y), k = 0 ... nu + 2 along u (x). SetGrid's rows are these rows:
//    rows[r][k], nv + 3 lists of nu + 3 values each (not nu + 3 lists of nv + 3).
//  - knots: knotsU[i] = knotsV[i] = i - 3, nu + 7 and nv + 7 of them, built by BuildKnots.
//
// Calling order: construct, LoadFromFile or SetGrid, BuildKnots, then Evaluate as often as
// needed. The loaders do not build the knots; Evaluate refuses (0) a surface whose knots were not
// built for its current grid, so it never reads knots that do not exist.
//
// Evaluate finds its cell through an index of cell bounding boxes built by the loaders; it finds
// exactly the cell (and parameters) FindGridCell finds, falling back to FindGridCell's linear scan
// for grids the index cannot hold (non-finite coordinates, pathological overlaps).
//
// Thread: loaders, BuildKnots and Clear on one thread; once built, Evaluate changes nothing and may
// run on several threads at once.
class SplineSurface {
 public:
  // Largest control block (nu + 3)(nv + 3) a loader accepts; a file claiming more is refused
  // before anything is allocated (the file comes from the tracker over the network).
  static constexpr std::int64_t kMaxControlValues = std::int64_t{1} << 20;

  SplineSurface() = default;

  // Frees grid, control values, knots and cell index; nu = nv = 0.
  void Clear();

  // Reads the text file at path: nu and nv, (nv + 1) rows of (nu + 1) "x y" pairs, then (nv + 3)
  // rows of (nu + 3) control values, separated by any white space; anything after is ignored.
  // Returns false and leaves the surface as it was when the file cannot be opened; returns false
  // with the surface cleared when a count is missing, not a number, negative or too large
  // (kMaxControlValues), memory cannot be had, or the file ends early.
  bool LoadFromFile(const char* path);

  // Rectangular grid: point (row r, column k) = (xs[k], ys[r]), nu = xs.size() - 1,
  // nv = ys.size() - 1; control (row r, column k) = rows[r][k]. Returns true; false with the
  // surface cleared when xs or ys is empty, rows is not nv + 3 lists of nu + 3 values, or the
  // control block would exceed kMaxControlValues.
  bool SetGrid(const std::vector<double>& xs, const std::vector<double>& ys,
               const std::vector<std::vector<double>>& rows);

  // Builds the uniform knot vectors for the current grid.
  void BuildKnots();

  // Sets point.z = 0, then, when (x, y) lies in a cell of the grid, point.z = the surface value and
  // returns 1. Returns 0 (z = 0) outside the grid, for an empty surface, a degenerate cell, or
  // knots not built for the current grid. Allocates nothing.
  int Evaluate(GridPoint& point) const;

  // The cell search Evaluate uses: same result, u and v as FindGridCell on this grid.
  int LocateCell(const GridPoint& point, double& u, double& v) const;

  std::int32_t Nu() const { return nu_; }
  std::int32_t Nv() const { return nv_; }
  const std::vector<double>& GridX() const { return gridX_; }
  const std::vector<double>& GridY() const { return gridY_; }
  const std::vector<double>& Control() const { return control_; }
  const std::vector<double>& KnotsU() const { return knotsU_; }
  const std::vector<double>& KnotsV() const { return knotsV_; }

  // Whether Evaluate searches through the cell index (false: the linear scan).
  bool HasCellIndex() const { return !bucketStart_.empty(); }

 private:
  static bool SizesAllowed(long long nu, long long nv);
  bool Allocate(std::int64_t nu, std::int64_t nv);
  void BuildCellIndex();
  int BucketX(double x) const;
  int BucketY(double y) const;

  std::int32_t nu_ = 0;
  std::int32_t nv_ = 0;
  std::vector<double> gridX_;
  std::vector<double> gridY_;
  std::vector<double> control_;
  std::vector<double> knotsU_;
  std::vector<double> knotsV_;

  // Cell index: the grid's bounding box split into bucketsX_ x bucketsY_ buckets; bucket b lists,
  // ascending, the cells whose bounding box meets it, at bucketCells_[bucketStart_[b] ...
  // bucketStart_[b + 1]).
  double minX_ = 0.0;
  double maxX_ = 0.0;
  double minY_ = 0.0;
  double maxY_ = 0.0;
  double scaleX_ = 0.0;
  double scaleY_ = 0.0;
  int bucketsX_ = 0;
  int bucketsY_ = 0;
  std::vector<std::int32_t> bucketStart_;
  std::vector<std::int32_t> bucketCells_;
};

}  // namespace tovik::common
