// Tests of the probe's pose geometry: the conversions' hand-worked cases and round trips, the
// quaternion average, the gravity check's threshold, the reference point, cones that give no
// frame, and candidate frames against the forward model of a probe of known geometry.
#include "compensation/ProbeOrientationGeometry.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "support/ProbeTruth.h"

using namespace tovik::lt;
using tovik::testing_support::ProbeForward;
using tovik::testing_support::ProbeGeometry;
using tovik::testing_support::ProbePose;
using tovik::testing_support::RandomProbePose;
using tovik::testing_support::RotationDifference;

namespace {

constexpr double kPi = 3.14159265358979323846;
double Rad(double degrees) { return degrees * kPi / 180.0; }
double Deg(double radians) { return radians * 180.0 / kPi; }

Eigen::Matrix3d About(const Eigen::Vector3d& axis, double degrees) {
  return Eigen::AngleAxisd(Rad(degrees), axis.normalized()).toRotationMatrix();
}

Eigen::Matrix3d RandomRotation(std::mt19937& rng) {
  std::normal_distribution<double> normal;
  Eigen::Vector4d q(normal(rng), normal(rng), normal(rng), normal(rng));
  q.normalize();
  return Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();
}

}  // namespace

TEST(ProbeOrientationGeometryTest, QuaternionHandWorkedCases) {
  EXPECT_TRUE(RotationToQuaternion(Eigen::Matrix3d::Identity()).isApprox(Quaternion(1, 0, 0, 0)));
  const Quaternion half_turn = RotationToQuaternion(About(Eigen::Vector3d::UnitZ(), 180.0));
  EXPECT_NEAR(half_turn(0), 0.0, 1e-12);
  EXPECT_NEAR(half_turn(1), 0.0, 1e-12);
  EXPECT_NEAR(half_turn(2), 0.0, 1e-12);
  EXPECT_NEAR(half_turn(3), 1.0, 1e-12);
  EXPECT_TRUE(QuaternionToRotation(Quaternion(2, 0, 0, 0)).isApprox(Eigen::Matrix3d::Identity()));
  // A zero or broken quaternion is no rotation at all rather than NaN.
  EXPECT_TRUE(QuaternionToRotation(Quaternion::Zero()).isApprox(Eigen::Matrix3d::Identity()));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(QuaternionToRotation(Quaternion(nan, 0, 0, 0)).allFinite());
}

// The largest-diagonal form keeps the axis right up to 180 degrees, where the trace form loses it.
TEST(ProbeOrientationGeometryTest, QuaternionRoundTripAlsoNearHalfTurn) {
  const unsigned seed = tovik::testing_support::PropertySeed();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  for (int i = 0; i < 2000; ++i) {
    const Eigen::Vector3d axis(normal(rng), normal(rng), normal(rng));
    const double angle = i % 2 == 0 ? 180.0 - 1e-6 * (i % 7) : 360.0 * (i / 2000.0);
    const Eigen::Matrix3d r = i % 3 == 0 ? RandomRotation(rng) : About(axis, angle);
    const Quaternion q = RotationToQuaternion(r);
    ASSERT_GE(q(0), 0.0);
    ASSERT_NEAR(q.norm(), 1.0, 1e-12);
    ASSERT_LT(RotationDifference(QuaternionToRotation(q), r), 1e-6) << i;
  }
}

TEST(ProbeOrientationGeometryTest, EulerAnglesHandWorkedCasesAndRoundTrip) {
  EXPECT_TRUE(RotationToEulerAngles(Eigen::Matrix3d::Identity()).isZero());
  const Eigen::Vector3d z30 = RotationToEulerAngles(About(Eigen::Vector3d::UnitZ(), 30.0));
  EXPECT_NEAR(Deg(z30(0)), 0.0, 1e-12);
  EXPECT_NEAR(Deg(z30(1)), 0.0, 1e-12);
  EXPECT_NEAR(Deg(z30(2)), 30.0, 1e-12);
  // 120 degrees about x lies beyond +-90: the second solution.
  const Eigen::Vector3d x120 = RotationToEulerAngles(About(Eigen::Vector3d::UnitX(), 120.0));
  EXPECT_NEAR(Deg(x120(0)), -60.0, 1e-9);
  EXPECT_NEAR(std::fabs(Deg(x120(1))), 180.0, 1e-9);
  EXPECT_NEAR(std::fabs(Deg(x120(2))), 180.0, 1e-9);

  std::mt19937 rng(11);
  for (int i = 0; i < 500; ++i) {
    const Eigen::Matrix3d r = RandomRotation(rng);
    const Eigen::Vector3d a = RotationToEulerAngles(r);
    ASSERT_LE(std::fabs(a(0)), kPi / 2 + 1e-12);
    const Eigen::Matrix3d back = (Eigen::AngleAxisd(a(0), Eigen::Vector3d::UnitX()) *
                                  Eigen::AngleAxisd(a(1), Eigen::Vector3d::UnitY()) *
                                  Eigen::AngleAxisd(a(2), Eigen::Vector3d::UnitZ()))
                                     .toRotationMatrix();
    ASSERT_LT(RotationDifference(back, r), 1e-6) << i;
  }
}

TEST(ProbeOrientationGeometryTest, AverageOfEqualQuaternionsFollowsTheReference) {
  const Quaternion q = Quaternion(0.9, 0.1, -0.3, 0.2).normalized();
  const std::vector<Quaternion> list(25, q);
  Quaternion result;
  Quaternion reference(0, 1, 0, 0);  // positive dot with q's vector part (0.1)
  ASSERT_TRUE(AverageQuaternions(list, reference, result));
  EXPECT_TRUE(result.isApprox(q, 1e-12));
  EXPECT_TRUE(reference.isApprox(q, 1e-12));
  reference = Quaternion(0, -1, 0, 0);
  ASSERT_TRUE(AverageQuaternions(list, reference, result));
  EXPECT_TRUE(result.isApprox(-q, 1e-12));
  // Signs do not matter to the average: q and -q are one rotation.
  std::vector<Quaternion> mixed(list);
  for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = -q;
  reference = Quaternion(0, 1, 0, 0);
  ASSERT_TRUE(AverageQuaternions(mixed, reference, result));
  EXPECT_TRUE(result.isApprox(q, 1e-12));
  // A list holding an entry whose w is not a number gives that entry and keeps the reference.
  mixed[3](0) = std::numeric_limits<double>::quiet_NaN();
  const Quaternion before = reference;
  ASSERT_TRUE(AverageQuaternions(mixed, reference, result));
  EXPECT_TRUE(std::isnan(result(0)));
  EXPECT_EQ(reference, before);
  EXPECT_FALSE(AverageQuaternions({}, reference, result));
}

TEST(ProbeOrientationGeometryTest, CheckCandidateThreshold) {
  const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
  // With R = I, d is the y component of the normalised mean: 4/5 = 0.8 exactly passes.
  EXPECT_TRUE(CheckCandidate(identity, Eigen::Vector3d(0, 4, 3)));
  EXPECT_FALSE(CheckCandidate(identity, Eigen::Vector3d(0, 0.79, std::sqrt(1 - 0.79 * 0.79))));
  EXPECT_FALSE(CheckCandidate(identity, Eigen::Vector3d::Zero()));
  EXPECT_TRUE(CheckCandidate(identity, Eigen::Vector3d(0, 200, 0)));  // normalised first
}

TEST(ProbeOrientationGeometryTest, ProbePositionHandWorked) {
  const Eigen::Matrix3d m = About(Eigen::Vector3d(1, 2, 3), 40.0);
  const Eigen::Vector3d x(1000, 2000, 300);
  // Degree 1: both offsets are theta itself (here 30 degrees).
  const std::vector<double> linear{5.0, 7.0};
  const Eigen::Vector3d p = ComputeProbePosition(0.0f, 30.0f, linear, linear, 1, m, x);
  const double t = std::tan(static_cast<float>(Rad(30.0)));
  const Eigen::Vector3d v = Eigen::Vector3d(1, t, 0).normalized();
  const Eigen::Vector3d expected =
      x + m * (30.0 * (Eigen::Vector3d::UnitX() - v.x() * v).normalized() - 30.0 * v);
  EXPECT_LT((p - expected).norm(), 1e-4);
  // Beam along the probe's axis: no perpendicular direction, only the offset along the beam.
  const std::vector<double> constant{0.0, 0.0, 130.0};
  const Eigen::Vector3d on_axis = ComputeProbePosition(0.0f, 0.0f, constant, constant, 2, m, x);
  ASSERT_TRUE(on_axis.allFinite());
  EXPECT_LT((on_axis - (x + m * Eigen::Vector3d(-130, 0, 0))).norm(), 1e-9);
}

TEST(ProbeOrientationGeometryTest, ConesThatGiveNoSolution) {
  const Eigen::Vector3d r(0, 0, -1);
  Eigen::Vector3d x(7, 7, 7);
  // Axes whose horizontal parts are parallel.
  EXPECT_FALSE(
      IntersectCones(r, Eigen::Vector3d(1, 0, 0), 80, Eigen::Vector3d(0.6, 0, 0.8), 80, x));
  // Perpendicular axes and two narrow cones: they do not meet.
  EXPECT_FALSE(IntersectCones(r, Eigen::Vector3d(1, 0, 0), 10, Eigen::Vector3d(0, 1, 0), 10, x));
  EXPECT_FALSE(
      IntersectCones(r, Eigen::Vector3d(1, 0, 0), std::nan(""), Eigen::Vector3d(0, 1, 0), 90, x));
  EXPECT_EQ(x, Eigen::Vector3d(7, 7, 7));
  // Two right angles: the vertical, the one nearer the reference.
  ASSERT_TRUE(IntersectCones(r, Eigen::Vector3d(1, 0, 0), 90, Eigen::Vector3d(0, 1, 0), 90, x));
  EXPECT_TRUE(x.isApprox(Eigen::Vector3d(0, 0, -1), 1e-12));
  ASSERT_TRUE(IntersectCones(-r, Eigen::Vector3d(1, 0, 0), 90, Eigen::Vector3d(0, 1, 0), 90, x));
  EXPECT_TRUE(x.isApprox(Eigen::Vector3d(0, 0, 1), 1e-12));
}

// Each level with the beam and the tracker's angles gives back the pose the forward model used;
// a sight along the vertical and a level the cones cannot meet give no frame.
TEST(ProbeOrientationGeometryTest, CandidateRotationRecoversForwardModelPose) {
  const unsigned seed = tovik::testing_support::PropertySeed();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const ProbeGeometry g;
  for (int i = 0; i < 300; ++i) {
    const ProbePose pose = RandomProbePose(rng);
    const auto sample = ProbeForward(g, pose, 1);
    const ProbeReadings readings = ReadProbeBlock(sample.raw);
    for (int k = 0; k < 3; ++k) {
      const auto& l = g.levels[static_cast<std::size_t>(k)];
      LevelGeometry level{static_cast<float>(l[0]),
                          static_cast<float>(l[1]),
                          static_cast<float>(l[2]),
                          static_cast<float>(l[3] + g.level_delta[0]),
                          static_cast<float>(l[4] + g.level_delta[1]),
                          static_cast<float>(l[5] + g.level_delta[2]),
                          static_cast<float>(l[6] * g.level_delta[3])};
      const float value = static_cast<float>(readings.levels[k] * g.degrees_per_count);
      Eigen::Matrix3d r;
      ASSERT_TRUE(CandidateRotation(level, value, static_cast<float>(sample.pitch),
                                    static_cast<float>(sample.yaw), sample.ttl.az, sample.ttl.el, 0,
                                    r));
      // Level counts of 0.001 degrees and single-precision angles bound the agreement.
      ASSERT_LT(RotationDifference(r, pose.rotation), 0.005) << "pose " << i << " level " << k;
    }
  }
  LevelGeometry level;
  Eigen::Matrix3d r = Eigen::Matrix3d::Zero();
  EXPECT_FALSE(CandidateRotation(level, 0.0f, 0.0f, 0.0f, 30.0f, 90.0f, 0, r));
  EXPECT_FALSE(CandidateRotation(level, 80.0f, 0.0f, 0.0f, 30.0f, 70.0f, 0, r));
  EXPECT_FALSE(CandidateRotation(level, std::nanf(""), 0.0f, 0.0f, 30.0f, 10.0f, 0, r));
  EXPECT_TRUE(r.isZero());
}
