// Fuzz target: surface files as the tracker may send them, then evaluations on the loaded grid.
// The indexed cell search must agree with the linear scan, and a found point must evaluate finite.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/SplineSurface.h"

using tovik::common::FindGridCell;
using tovik::common::GridPoint;
using tovik::common::SplineSurface;

namespace {

// The surface file of the current run, under the temporary root; removed again once loaded.
const std::string& FilePath() {
  static const std::string path = [] {
    const char* root = std::getenv("TMPDIR");
    return std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/SplineSurfaceFuzz_" +
           std::to_string(getpid()) + ".txt";
  }();
  return path;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void Check(const SplineSurface& s, const GridPoint& where) {
  double u1 = 0, v1 = 0, u2 = 0, v2 = 0;
  const int linear =
      FindGridCell(s.Nu(), s.Nv(), s.GridX().data(), s.GridY().data(), where, u1, v1);
  const int indexed = s.LocateCell(where, u2, v2);
  if (linear != indexed || !SameBits(u1, u2) || !SameBits(v1, v2)) std::abort();
  GridPoint p = where;
  const int found = s.Evaluate(p);
  if (found != linear) std::abort();
  if (found == 1 && !std::isfinite(p.z)) std::abort();
  if (found == 0 && p.z != 0.0) std::abort();
}

// Structured mode: a small grid whose points are moved by the input's bytes (folds and degenerate
// cells included), written as a well-formed file.
std::string Structured(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 2;
  auto next = [&]() -> int { return at < size ? static_cast<std::int8_t>(data[at++]) : 0; };
  const int nu = 1 + data[0] % 6;
  const int nv = 1 + data[1] % 6;
  std::ostringstream text;
  text.precision(17);
  text << nu << " " << nv << "\n";
  for (int r = 0; r <= nv; ++r) {
    for (int k = 0; k <= nu; ++k) text << k + next() / 64.0 << " " << r + next() / 64.0 << " ";
  }
  for (int i = 0; i < (nu + 3) * (nv + 3); ++i) text << next() / 16.0 << " ";
  return text.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool raw = (data[0] & 0x80U) != 0;
  {
    std::ofstream out(FilePath(), std::ios::binary | std::ios::trunc);
    if (raw) {
      out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    } else {
      out << Structured(data, size);
    }
  }
  SplineSurface s;
  const bool loaded = s.LoadFromFile(FilePath().c_str());
  std::remove(FilePath().c_str());
  s.BuildKnots();
  if (!loaded && (s.Nu() != 0 || s.Nv() != 0 || !s.GridX().empty())) std::abort();
  // Grid points, cell centres and midpoints of the grid lines, and points a little outside.
  const std::vector<double>& gx = s.GridX();
  const std::vector<double>& gy = s.GridY();
  const std::size_t stride = static_cast<std::size_t>(s.Nu()) + 1;
  const std::size_t limit = std::min<std::size_t>(gx.size(), 4096);
  for (std::size_t i = 0; i < limit; ++i) {
    Check(s, {gx[i], gy[i], 0});
    if (i + 1 < gx.size() && (i + 1) % stride != 0) {
      Check(s, {(gx[i] + gx[i + 1]) / 2, (gy[i] + gy[i + 1]) / 2, 0});
      if (i + stride + 1 < gx.size()) {
        Check(s, {(gx[i] + gx[i + stride + 1]) / 2, (gy[i] + gy[i + stride + 1]) / 2, 0});
      }
    }
    if (i + stride < gx.size())
      Check(s, {(gx[i] + gx[i + stride]) / 2, (gy[i] + gy[i + stride]) / 2, 0});
    Check(s, {gx[i] - 0.25, gy[i] + 0.25, 0});
  }
  return 0;
}
