// Cost per call of the numeric routines that run for every real-time sample or trend update.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/AngleConversion.h"
#include "core/CubicSpline.h"
#include "core/PolynomialFit.h"
#include "core/SplineSurface.h"

using namespace tovik::common;

namespace {

// A grid of n x n cells over [0, n] x [0, n] with its inner points moved by up to 0.2 cells, as a
// measured calibration grid would be, and random control values.
SplineSurface MakeSurface(int n) {
  std::mt19937 rng(static_cast<unsigned>(n));
  std::uniform_real_distribution<double> jitter(-0.2, 0.2);
  std::vector<double> xs, ys;
  for (int k = 0; k <= n; ++k) xs.push_back(k);
  std::vector<std::vector<double>> rows(static_cast<std::size_t>(n) + 3,
                                        std::vector<double>(static_cast<std::size_t>(n) + 3));
  for (auto& row : rows) {
    for (double& v : row) v = jitter(rng);
  }
  SplineSurface s;
  s.SetGrid(xs, xs, rows);
  s.BuildKnots();
  return s;
}

GridPoint Position(int n, int position) {
  switch (position) {
    case 0: return {0.5, 0.5, 0};           // first cell
    case 1: return {n - 0.5, n - 0.5, 0};   // last cell
    default: return {n + 1.0, n + 1.0, 0};  // outside the grid
  }
}

const char* PositionName(int position) {
  return position == 0 ? "first cell" : position == 1 ? "last cell" : "outside";
}

void BM_SplineSurfaceEvaluate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int position = static_cast<int>(state.range(1));
  const SplineSurface s = MakeSurface(n);
  const GridPoint where = Position(n, position);
  for (auto _ : state) {
    GridPoint p = where;
    benchmark::DoNotOptimize(s.Evaluate(p));
    benchmark::DoNotOptimize(p.z);
  }
  state.SetLabel(PositionName(position));
}

// The plain row-by-row cell scan, for comparison with the indexed search Evaluate uses.
void BM_FindGridCellLinear(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int position = static_cast<int>(state.range(1));
  const SplineSurface s = MakeSurface(n);
  const GridPoint p = Position(n, position);
  for (auto _ : state) {
    double u = 0, v = 0;
    benchmark::DoNotOptimize(FindGridCell(n, n, s.GridX().data(), s.GridY().data(), p, u, v));
    benchmark::DoNotOptimize(u);
    benchmark::DoNotOptimize(v);
  }
  state.SetLabel(PositionName(position));
}

void SurfaceArguments(benchmark::internal::Benchmark* b) {
  b->ArgNames({"grid", "pos"});
  for (const int n : {10, 20, 30, 40}) {
    for (const int position : {0, 1, 2}) b->Args({n, position});
  }
}

BENCHMARK(BM_SplineSurfaceEvaluate)->Apply(SurfaceArguments);
BENCHMARK(BM_FindGridCellLinear)->Apply(SurfaceArguments);

void BM_CubicSplineEvaluate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<float> x, y;
  for (int i = 0; i < n; ++i) {
    x.push_back(0.5f * static_cast<float>(i));
    y.push_back(std::sin(0.3f * static_cast<float>(i)));
  }
  const float first = x.front(), last = x.back(), factor = 1.0f;
  const CubicSpline spline(x, y, first, last, factor);
  std::vector<float> at(1024);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(x.front(), x.back());
  for (float& a : at) a = d(rng);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(spline.Evaluate(at[i++ & 1023U]));
  }
}
BENCHMARK(BM_CubicSplineEvaluate)->ArgName("table")->Arg(16)->Arg(128)->Arg(1024);

void BM_CartesianToSpherical(benchmark::State& state) {
  std::vector<float> points(3 * 1024);
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> d(-30.0f, 30.0f);
  for (float& v : points) v = d(rng);
  std::size_t i = 0;
  float out[3];
  for (auto _ : state) {
    CartesianToSpherical(&points[3 * (i++ & 1023U)], out, 10.0f, 20.0f);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CartesianToSpherical);

// The distance trend: a line through 650 averaged reference distances over time (hours), with
// noise and a few outliers. Argument 0: bursts of five samples 0.0001 h apart separated by
// 0.01 h (130 bursts, groups of four); argument 1: samples 0.001 h apart (325 groups of one).
void BM_FitPolynomialRobust650(benchmark::State& state) {
  const bool bursts = state.range(0) == 0;
  std::vector<SamplePair> samples;
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 0.002);
  for (int i = 0; i < 650; ++i) {
    const double t = bursts ? 0.01 * (i / 5) + 0.0001 * (i % 5) : 0.001 * i;
    double d = 1500.0 + 0.01 * t + noise(rng);
    if (i % 97 == 0) d += 0.05;
    samples.push_back({t, d});
  }
  double c[2];
  std::uint8_t flag = 1;
  if (FitPolynomialRobust(650, samples.data(), 1, c, flag) != 1) {
    state.SkipWithError("the fit was not made");
    return;
  }
  for (auto _ : state) {
    flag = 1;
    benchmark::DoNotOptimize(FitPolynomialRobust(650, samples.data(), 1, c, flag));
    benchmark::DoNotOptimize(c);
  }
  state.SetLabel(bursts ? "bursts of 5" : "one sample per group");
}
BENCHMARK(BM_FitPolynomialRobust650)
    ->ArgName("spacing")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
