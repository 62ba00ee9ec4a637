// Tests of the six-DoF sensor's orientation solver: its stencil and blend weights as tables, the
// calls that give no result, repeats, inputs that must leave no trace, and static poses of a
// sensor of known geometry recovered from a forward model written here from the sensor's physics.
#include "compensation/KoraOrientationSolver.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <limits>
#include <ostream>
#include <random>

#include "support/ProbeTruth.h"

using namespace tovik::lt;
using tovik::testing_support::PropertySeed;
using tovik::testing_support::RotationDifference;

namespace {

constexpr double kPi = 3.14159265358979323846;
double Rad(double d) { return d * kPi / 180.0; }
double Deg(double r) { return r * 180.0 / kPi; }

// Level axes: X along the head's x axis, Y at 45 degrees in its x-y plane; offset 0.01 degrees
// and scale 1.002 on both.
const std::array<float, 7> kLevelX{0, 0, 0, 0.0f, 0.0f, 0.01f, 1.002f};
const std::array<float, 7> kLevelY{0, 0, 0, 45.0f, 0.0f, 0.01f, 1.002f};
const std::array<float, 7> kDynamic{0.5f, 1.0f, 1.0f, 0.9f, 3.0f, 3.0f, 3.0f};

struct SensorPose {
  Eigen::Matrix3d head;  // the head frame (after the sensor's azimuth) to the tracker frame
  double azimuth = 0.0;  // the sensor's encoder angles, degrees
  double elevation = 0.0;
  double axis_azimuth = 0.0;  // P5
  Eigen::Vector3d reference;
  Eigen::Vector3d offset;  // reflector from the reference point in the head frame
};

struct SensorReadings {
  KoraSample sample;
  std::array<float, 6> values;
};

Eigen::Vector3d AxisOf(const std::array<float, 7>& v) {
  return Eigen::Vector3d(1.0, std::tan(Rad(v[3])), std::tan(Rad(v[4]))).normalized();
}

// Forward model of a sensor at rest: reflector, levels, beam incidence angles.
SensorReadings SensorForward(const SensorPose& pose) {
  SensorReadings r;
  const Eigen::Vector3d reflector = pose.reference + pose.head * pose.offset;
  const Eigen::Vector3d sight = reflector.normalized();
  const Eigen::Vector3d down = pose.head.transpose() * Eigen::Vector3d(0, 0, -1);
  const double lx = Deg(std::asin(AxisOf(kLevelX).dot(down)));
  const double ly = Deg(std::asin(AxisOf(kLevelY).dot(down)));
  // The beam in the head frame, turned back through the sensor's elevation about its axis.
  const Eigen::Vector3d axis(std::cos(Rad(pose.axis_azimuth)), 0.0,
                             std::sin(Rad(pose.axis_azimuth)));
  const Eigen::Vector3d q = pose.head.transpose() * sight;
  const Eigen::Vector3d p = Eigen::AngleAxisd(-Rad(pose.elevation), axis) * q;
  r.sample = {reflector.x(),
              reflector.y(),
              reflector.z(),
              lx / kLevelX[6] - kLevelX[5],
              ly / kLevelY[6] - kLevelY[5],
              pose.azimuth,
              pose.elevation,
              5.0,
              -3.0};
  r.values = {static_cast<float>(pose.offset.x()),
              static_cast<float>(pose.offset.z()),
              static_cast<float>(pose.offset.y()),
              static_cast<float>(Deg(std::atan(p.x() / p.y()))),
              static_cast<float>(Deg(std::atan(p.z() / p.y()))),
              static_cast<float>(pose.axis_azimuth)};
  return r;
}

// The orientation the solver should find for `pose`: the head frame turned back by the azimuth.
Eigen::Matrix3d TrueOrientation(const SensorPose& pose) {
  return pose.head *
         Eigen::AngleAxisd(-Rad(pose.azimuth), Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

SensorPose RandomSensorPose(std::mt19937& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (;;) {
    SensorPose pose;
    const double az = 360.0 * unit(rng) - 180.0;
    const double el = -15.0 + 40.0 * unit(rng);
    const double range = 1000.0 + 19000.0 * unit(rng);
    pose.reference =
        range * Eigen::Vector3d(-std::sin(Rad(az)) * std::cos(Rad(el)),
                                std::cos(Rad(az)) * std::cos(Rad(el)), std::sin(Rad(el)));
    pose.head = (Eigen::AngleAxisd(Rad(az + 30.0 * unit(rng) - 15.0), Eigen::Vector3d::UnitZ()) *
                 Eigen::AngleAxisd(Rad(30.0 * unit(rng) - 15.0), Eigen::Vector3d::UnitX()) *
                 Eigen::AngleAxisd(Rad(30.0 * unit(rng) - 15.0), Eigen::Vector3d::UnitY()))
                    .toRotationMatrix();
    pose.azimuth = 360.0 * unit(rng) - 180.0;
    pose.elevation = 20.0 * unit(rng) - 10.0;
    pose.axis_azimuth = 10.0 * unit(rng) - 5.0;
    pose.offset = Eigen::Vector3d(12.0, -85.0, 40.0);
    const SensorReadings r = SensorForward(pose);
    if (std::fabs(r.values[3]) < 30.0f && std::fabs(r.values[4]) < 30.0f) return pose;
  }
}

KoraOrientationSolver MakeSolver() {
  KoraOrientationSolver solver;
  solver.SetDynamicParameters(kDynamic);
  solver.SetLevelValues(kLevelX, kLevelY);
  solver.SetMountingParity(0);
  return solver;
}

// Feeds one sample with fresh in-range times.
bool Feed(KoraOrientationSolver& solver, const SensorReadings& r, int n, KoraSample& out,
          bool x_out = false, bool y_out = false) {
  solver.SetOutOfRange(x_out, y_out);
  solver.SetInRangeTimes(0.01 * n, 0.01 * n);
  solver.SetSampleValues(r.values);
  out = r.sample;
  return solver.Solve(out, 0.0, 0.0);
}

Eigen::Matrix3d Matrix(const KoraSample& s) {
  Eigen::Matrix3d m;
  for (int i = 0; i < 9; ++i) m(i / 3, i % 3) = s[static_cast<std::size_t>(i)];
  return m;
}

}  // namespace

TEST(KoraOrientationSolverTest, AccelerationStencil) {
  std::array<Eigen::Vector3d, 7> x;
  for (int i = 0; i < 7; ++i) x[i] = Eigen::Vector3d(5.0, -2.0, 7.0);
  EXPECT_TRUE(KoraOrientationSolver::Acceleration(x).isZero(1e-9));
  for (int i = 0; i < 7; ++i) x[i] = Eigen::Vector3d(3.0 * i, -1.5 * i, 1000.0 + i);
  EXPECT_TRUE(KoraOrientationSolver::Acceleration(x).isZero(1e-7));
  // p = t^2 with samples 0.01 s apart (newest first): 2 per second squared.
  for (int i = 0; i < 7; ++i) {
    const double t = 0.01 * (6 - i);
    x[i] = Eigen::Vector3d(t * t, 2 * t * t, -t * t);
  }
  EXPECT_TRUE(KoraOrientationSolver::Acceleration(x).isApprox(Eigen::Vector3d(2, 4, -2), 1e-9));
}

TEST(KoraOrientationSolverTest, BlendWeights) {
  struct Case {
    int cx;
    int cy;
    double f;
  };
  const Case cases[] = {
      {5, 50, 0.0},  {0, 11, 0.0}, {10, 200, 0.0},   {50, 5, 1.0},
      {11, 0, 1.0},  {3, 4, 0.5},  {100, 100, 0.25}, {30, 20, (20.0 / 30.0) * (20.0 / 30.0)},
      {11, 11, 0.25}};
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(KoraOrientationSolver::BlendWeight(c.cx, c.cy), c.f) << c.cx << " " << c.cy;
}

// A sensor at rest anywhere from 1 to 20 m: once the filters settle, the output is the base
// orientation (head turned back by the sensor's azimuth) within 0.005 degrees and the reference
// point within 0.02 mm.
TEST(KoraOrientationSolverTest, SettledStaticPosesMatchTheTruth) {
  const unsigned seed = PropertySeed();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (int i = 0; i < 40; ++i) {
    const SensorPose pose = RandomSensorPose(rng);
    const SensorReadings r = SensorForward(pose);
    KoraOrientationSolver solver = MakeSolver();
    KoraSample out{};
    bool got = false;
    for (int n = 1; n <= 400; ++n) got = Feed(solver, r, n, out);
    ASSERT_TRUE(got) << "pose " << i;
    const Eigen::Matrix3d truth = TrueOrientation(pose);
    ASSERT_LT(RotationDifference(Matrix(out), truth), 0.005) << "pose " << i;
    ASSERT_LT((solver.ReferencePoint() - pose.reference).norm(), 0.02) << "pose " << i;
    ASSERT_NEAR(solver.LevelX(), r.sample[3], 1e-9);
  }
}

TEST(KoraOrientationSolverTest, CallsWithoutAResult) {
  std::mt19937 rng(8);
  const SensorPose pose = RandomSensorPose(rng);
  SensorReadings r = SensorForward(pose);
  r.sample[3] = 0.0;  // an exactly level X: samples are still counted, not taken for none
  KoraOrientationSolver solver = MakeSolver();
  KoraSample out{};
  // The first call seeds the filters and gives no result (not a zero matrix).
  EXPECT_FALSE(Feed(solver, r, 1, out));
  EXPECT_EQ(out, r.sample);
  // No pose while the rings fill (the first call is not in them), nor while the fresh filters
  // settle; then one.
  const int fill = static_cast<int>(solver.FillCount()) + 1;
  for (int n = 2; n <= fill; ++n) {
    EXPECT_FALSE(Feed(solver, r, n, out)) << n;
    EXPECT_EQ(out, r.sample) << n;
  }
  int n = fill + 1;
  while (n < 1000 && !Feed(solver, r, n, out)) ++n;
  ASSERT_LT(n, 1000);
  const KoraSample first = out;
  // Unchanged in-range times: the previous output again.
  solver.SetInRangeTimes(0.01 * n, 0.01 * n);
  out = r.sample;
  EXPECT_TRUE(solver.Solve(out, 0.0, 0.0));
  EXPECT_EQ(out, first);
  // Both levels out of range: no result.
  EXPECT_FALSE(Feed(solver, r, n + 1, out, true, true));
  EXPECT_EQ(out, r.sample);
}

// Every pose the solver gives is ready: within 0.005 degrees and 0.02 mm of the truth from the
// first one on, whether its filters start afresh, go on from a solver of the same sensor at the
// same pose or at another one (moved while it was away), or go on after the sensor was not
// followed for a while.
enum class Start { Fresh, SameSensorSamePose, SameSensorMoved, RefilledAfterMove };

const char* StartName(Start start) {
  switch (start) {
    case Start::Fresh: return "Fresh";
    case Start::SameSensorSamePose: return "SameSensorSamePose";
    case Start::SameSensorMoved: return "SameSensorMoved";
    default: return "RefilledAfterMove";
  }
}
void PrintTo(Start start, std::ostream* os) { *os << StartName(start); }

class EveryPoseIsReady : public testing::TestWithParam<Start> {};

TEST_P(EveryPoseIsReady, FromTheFirstPoseOn) {
  std::mt19937 rng(41);
  const SensorPose before = RandomSensorPose(rng);
  const SensorPose after = GetParam() == Start::SameSensorSamePose ? before : RandomSensorPose(rng);
  const SensorReadings was = SensorForward(before);
  const SensorReadings r = SensorForward(after);
  const Eigen::Matrix3d truth = TrueOrientation(after);
  KoraOrientationSolver earlier = MakeSolver();
  KoraSample out{};
  int n = 1;
  if (GetParam() != Start::Fresh) {
    for (; n <= 600; ++n) Feed(earlier, was, n, out);
  }
  KoraOrientationSolver solver = MakeSolver();
  if (GetParam() == Start::RefilledAfterMove) {
    earlier.Refill();
    solver = earlier;
  } else if (GetParam() != Start::Fresh) {
    solver.SetRunningState(earlier.RunningState());
  }
  int poses = 0;
  const int first = n;
  for (; n < first + 600; ++n) {
    if (!Feed(solver, r, n, out)) {
      ASSERT_EQ(poses, 0) << "a static sensor lost its pose at " << n - first;
      continue;
    }
    ++poses;
    ASSERT_LT(RotationDifference(Matrix(out), truth), 0.005) << "pose " << poses;
    ASSERT_LT((solver.ReferencePoint() - after.reference).norm(), 0.02) << "pose " << poses;
  }
  EXPECT_GT(poses, 0);
}

INSTANTIATE_TEST_SUITE_P(Starts, EveryPoseIsReady,
                         testing::Values(Start::Fresh, Start::SameSensorSamePose,
                                         Start::SameSensorMoved, Start::RefilledAfterMove),
                         [](const auto& info) { return std::string(StartName(info.param)); });

// The gyro bias is learnt as the mean of the 201st to 400th samples with a gyro reading: a sensor
// at rest whose gyros read a constant rate keeps its settled pose after the bias is fixed (a
// wrong mean would feed a rate into the level filters and turn the pose away).
TEST(KoraOrientationSolverTest, PoseStaysRightOnceTheGyroBiasIsLearnt) {
  std::mt19937 rng(53);
  const SensorPose pose = RandomSensorPose(rng);
  const SensorReadings r = SensorForward(pose);
  ASSERT_NE(r.sample[7], 0.0);
  ASSERT_NE(r.sample[8], 0.0);
  const Eigen::Matrix3d truth = TrueOrientation(pose);
  KoraOrientationSolver solver = MakeSolver();
  KoraSample out{};
  int poses = 0;
  for (int n = 1; n <= 1500; ++n) {
    if (!Feed(solver, r, n, out)) continue;
    ++poses;
    ASSERT_LT(RotationDifference(Matrix(out), truth), 0.005) << "sample " << n;
  }
  EXPECT_TRUE(solver.RunningState().bias_done);
  EXPECT_DOUBLE_EQ(solver.RunningState().bias_x, r.sample[7]);
  EXPECT_DOUBLE_EQ(solver.RunningState().bias_z, r.sample[8]);
  EXPECT_GT(poses, 1000);
}

// A non-finite sample leaves no trace: a solver that saw it answers exactly like one that did not.
TEST(KoraOrientationSolverTest, NonFiniteInputLeavesNoTrace) {
  std::mt19937 rng(13);
  const SensorReadings r = SensorForward(RandomSensorPose(rng));
  KoraOrientationSolver clean = MakeSolver();
  KoraOrientationSolver spoiled = MakeSolver();
  for (int n = 1; n <= 60; ++n) {
    KoraSample a{};
    KoraSample b{};
    const bool got_a = Feed(clean, r, n, a);
    if (n % 9 == 0) {
      SensorReadings bad = r;
      bad.sample[static_cast<std::size_t>(n % 9)] = std::numeric_limits<double>::quiet_NaN();
      KoraSample ignored{};
      EXPECT_FALSE(Feed(spoiled, bad, n, ignored));
      bad = r;
      bad.values[3] = std::numeric_limits<float>::infinity();
      EXPECT_FALSE(Feed(spoiled, bad, n, ignored));
    }
    ASSERT_EQ(Feed(spoiled, r, n, b), got_a) << n;
    ASSERT_EQ(a, b) << n;
  }
}

// With level Y settled and level X just back in range, the result follows the level-Y frame alone;
// a level-X frame that cannot be built keeps the last one. Neither gives a NaN.
TEST(KoraOrientationSolverTest, OneLevelCarriesTheFrame) {
  std::mt19937 rng(29);
  const SensorPose pose = RandomSensorPose(rng);
  const SensorReadings r = SensorForward(pose);
  const Eigen::Matrix3d truth = TrueOrientation(pose);
  KoraOrientationSolver solver = MakeSolver();
  KoraSample out{};
  // Level X out of range (its reading is meaningless) for the whole run: level Y carries it.
  SensorReadings x_lost = r;
  x_lost.sample[3] = 80.0;
  for (int n = 1; n <= 300; ++n) Feed(solver, x_lost, n, out, true, false);
  ASSERT_TRUE(Feed(solver, x_lost, 301, out, true, false));
  EXPECT_LT(RotationDifference(Matrix(out), truth), 0.005);
  // Level X back in range with a value the cones cannot meet: no new X frame, still finite; while
  // level X has no share in the blend, level Y still gives the pose.
  SensorReadings impossible = r;
  impossible.sample[3] = 89.9;
  for (int n = 302; n <= 320; ++n) {
    const bool got = Feed(solver, impossible, n, out);
    if (n <= 311) {
      ASSERT_TRUE(got) << n;
    }
    for (double v : out) ASSERT_TRUE(std::isfinite(v));
  }
}
