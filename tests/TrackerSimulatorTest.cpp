// The simulated protobuf tracker behaves as the link expects a tracker to: samples are valid only
// while it tracks, moves slew at an angular speed through a Position phase, and pointing takes the
// face the request asks for. Checked through the library's link and its real-time stream.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ostream>
#include <thread>

#include "support/TrackerLinkFixture.h"

namespace {

namespace ltc = LaserTrackerCommunication;
using namespace std::chrono_literals;
using tovik::lt::ErrorType;
using tovik::lt::RealTimeInfo;
using tovik::lt::TrackerOpMode;
using tovik::sim::TrackerState;
using tovik::testing::RealTimeCollector;
using Clock = std::chrono::steady_clock;

class TrackerSimulatorTest : public tovik::testing::TrackerLinkFixture {
 protected:
  void SetUp() override {
    TrackerLinkFixture::SetUp();
    link_->Subscribe(&collector_);
  }
  void TearDown() override {
    link_->Unsubscribe(&collector_);
    TrackerLinkFixture::TearDown();
  }

  RealTimeCollector collector_;
};

// --- validity ---

struct ValidityCase {
  const char* name;
  std::int32_t op_mode;
  bool tracking;
  bool measurement_valid;
  bool valid;
};

void PrintTo(const ValidityCase& c, std::ostream* os) { *os << c.name; }

class SampleValidityTest : public TrackerSimulatorTest,
                           public ::testing::WithParamInterface<ValidityCase> {};

TEST_P(SampleValidityTest, ValidOnlyWhileTracking) {
  const ValidityCase& c = GetParam();
  sim_.UpdateState([&](TrackerState& s) {
    s.op_mode = c.op_mode;
    s.tracking = c.tracking;
    s.measurement_valid = c.measurement_valid;
    s.az = 12.0f;
  });
  RealTimeInfo info;
  ASSERT_TRUE(collector_.WaitFor([](const RealTimeInfo& r) { return r.az == 12.0f; }, &info));
  EXPECT_EQ(info.is_tracking, c.tracking);
  EXPECT_EQ(info.is_measurement_valid, c.valid);
}

INSTANTIATE_TEST_SUITE_P(
    States, SampleValidityTest,
    ::testing::Values(ValidityCase{"Idle", ltc::Idle, false, true, false},
                      ValidityCase{"Position", ltc::Position, false, true, false},
                      ValidityCase{"TrackingIdle", ltc::Tracking_Idle, false, true, false},
                      ValidityCase{"Tracking", ltc::Tracking, true, true, true},
                      ValidityCase{"TrackingBadMeasurement", ltc::Tracking, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- moves ---

// A move of 60 degrees at 100 degrees per second: the notification comes only after the beam has
// turned (at least 0.6 s), the stream shows the beam on its way in Position and not measuring,
// and the move ends where it was sent, holding position.
TEST_F(TrackerSimulatorTest, MoveTakesTimeProportionalToTheAngle) {
  sim_.UpdateState([](TrackerState& s) {
    s.op_mode = ltc::Tracking;
    s.tracking = true;
  });
  sim_.SetAngularSpeed(100.0);
  const auto start = Clock::now();
  ASSERT_EQ(link_->PointToSpherical(60.0f, 0.0f, 2000.0f, true, 60.0f, 0.0f), ErrorType::Success);
  EXPECT_GE(Clock::now() - start, 590ms);
  EXPECT_FALSE(sim_.IsMoving());
  const TrackerState after = sim_.State();
  EXPECT_EQ(after.az, 60.0f);
  EXPECT_EQ(after.el, 0.0f);
  EXPECT_EQ(after.op_mode, ltc::Position);
  EXPECT_FALSE(after.tracking);
  RealTimeInfo on_the_way;
  ASSERT_TRUE(collector_.WaitFor([](const RealTimeInfo& r) { return r.az > 5.0f && r.az < 55.0f; },
                                 &on_the_way, 0ms));
  EXPECT_EQ(on_the_way.op_mode, TrackerOpMode::Position);
  EXPECT_FALSE(on_the_way.is_tracking);
  EXPECT_FALSE(on_the_way.is_measurement_valid);
}

// Without waiting: the acknowledgement comes at once and the beam is still turning; an abort stops
// it where it is.
TEST_F(TrackerSimulatorTest, AbortStopsAMoveWhereItIs) {
  sim_.SetAngularSpeed(20.0);
  ASSERT_EQ(link_->PointToSpherical(90.0f, 0.0f, 2000.0f, false, 90.0f, 0.0f), ErrorType::Success);
  EXPECT_TRUE(sim_.IsMoving());
  ASSERT_TRUE(collector_.WaitFor([](const RealTimeInfo& r) { return r.az > 1.0f; }, nullptr));
  ASSERT_EQ(link_->AbortProcedure(), ErrorType::Success);
  const float stopped = sim_.State().az;
  EXPECT_GT(stopped, 0.0f);
  EXPECT_LT(stopped, 90.0f);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(sim_.IsMoving());
  EXPECT_EQ(sim_.State().az, stopped);
  EXPECT_EQ(sim_.State().op_mode, ltc::Position);
}

// The fast setting: at speed 0 a move is over once acknowledged.
TEST_F(TrackerSimulatorTest, SpeedZeroMovesAtOnce) {
  sim_.SetAngularSpeed(0.0);
  ASSERT_EQ(link_->PointToSpherical(170.0f, 40.0f, 2000.0f, false, 170.0f, 40.0f),
            ErrorType::Success);
  EXPECT_FALSE(sim_.IsMoving());
  EXPECT_EQ(sim_.State().az, 170.0f);
  EXPECT_EQ(sim_.State().el, 40.0f);
}

// --- faces ---

struct FaceCase {
  const char* name;
  float start_az, start_el;  // where the tracker is before the pointing
  bool cartesian;
  float az, el;                // the spherical request, or the direction of the Cartesian one
  float target_az, target_el;  // spherical only
  float end_az, end_el;        // where the tracker points afterwards
};

void PrintTo(const FaceCase& c, std::ostream* os) { *os << c.name; }

class PointingFaceTest : public TrackerSimulatorTest,
                         public ::testing::WithParamInterface<FaceCase> {};

// Either face points at the same spot: the streamed x, y, z are the requested point.
TEST_P(PointingFaceTest, TakesTheRequestedFace) {
  const FaceCase& c = GetParam();
  sim_.SetAngularSpeed(0.0);
  sim_.UpdateState([&](TrackerState& s) {
    s.az = c.start_az;
    s.el = c.start_el;
  });
  constexpr float kDistance = 2000.0f;
  constexpr double kRad = 3.14159265358979323846 / 180.0;
  const double a = c.az * kRad;
  const double e = c.el * kRad;
  const float x = static_cast<float>(-kDistance * std::cos(e) * std::sin(a));
  const float y = static_cast<float>(kDistance * std::cos(e) * std::cos(a));
  const float z = static_cast<float>(kDistance * std::sin(e));
  if (c.cartesian) {
    ASSERT_EQ(link_->PointToCartesian(x, y, z, true), ErrorType::Success);
  } else {
    ASSERT_EQ(link_->PointToSpherical(c.az, c.el, kDistance, true, c.target_az, c.target_el),
              ErrorType::Success);
  }
  const TrackerState s = sim_.State();
  EXPECT_NEAR(s.az, c.end_az, 1e-3);
  EXPECT_NEAR(s.el, c.end_el, 1e-3);
  RealTimeInfo info;
  ASSERT_TRUE(collector_.WaitFor(
      [&](const RealTimeInfo& r) {
        return std::abs(r.az - c.end_az) < 1e-3f && std::abs(r.el - c.end_el) < 1e-3f;
      },
      &info));
  EXPECT_NEAR(info.x, x, 0.05);
  EXPECT_NEAR(info.y, y, 0.05);
  EXPECT_NEAR(info.z, z, 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, PointingFaceTest,
    ::testing::Values(FaceCase{"SphericalFront", 0, 0, false, 30, 20, 30, 1, 30, 20},
                      FaceCase{"SphericalBack", 0, 0, false, 30, 20, 30, 180, -150, 160},
                      FaceCase{"SphericalBackNegativeAz", 0, 0, false, -30, 20, -30, 180, 150, 160},
                      FaceCase{"SphericalBackToFront", 0, 0, false, -150, 160, -150, 1, 30, 20},
                      FaceCase{"CartesianStaysFront", 10, 10, true, 40, 5, 0, 0, 40, 5},
                      FaceCase{"CartesianStaysBack", -150, 160, true, 10, 5, 0, 0, -170, 175}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The demo walk: the reflector starts at A; a turn from back sight to front sight (the end of a
// two-face measurement) carries it on to B, C, D and A again, locked on; other turns do not.
TEST_F(TrackerSimulatorTest, DrelWalkMovesOnAfterEachTwoFaceMeasurement) {
  sim_.SetAngularSpeed(0.0);
  sim_.StartDrelWalk();
  const auto positions = tovik::sim::TrackerSimulator::DrelWalkPositions();
  const auto expect_at = [&](std::size_t index) {
    const TrackerState s = sim_.State();
    EXPECT_NEAR(s.az, positions[index][0], 1e-3) << index;
    EXPECT_NEAR(s.el, positions[index][1], 1e-3) << index;
    EXPECT_NEAR(s.distance, positions[index][2], 1e-3) << index;
    EXPECT_TRUE(s.tracking) << index;
    EXPECT_EQ(s.op_mode, ltc::Tracking) << index;
  };
  expect_at(0);
  for (std::size_t step = 1; step <= 4; ++step) {
    const TrackerState s = sim_.State();
    // Front to back keeps the reflector where it is.
    ASSERT_EQ(link_->PointToSpherical(s.az, s.el, s.distance, true, s.az, 180.0f - s.el),
              ErrorType::Success);
    EXPECT_GT(sim_.State().el, 90.0f);
    ASSERT_EQ(link_->PointToSpherical(s.az, s.el, s.distance, true, s.az, s.el),
              ErrorType::Success);
    expect_at(step % 4);
  }
  // A front-sight pointing does not move the walk on.
  ASSERT_EQ(link_->PointToSpherical(20.0f, 5.0f, 900.0f, true, 20.0f, 5.0f), ErrorType::Success);
  EXPECT_EQ(sim_.State().drel_walk_next, 1);
}

// A jog (a pointing that asks for a fixed distance) while the walk's reflector follows the beam
// keeps the reflector's distance, so the position's distance check still passes after it.
TEST_F(TrackerSimulatorTest, AJogKeepsTheDistanceOfTheReflectorFollowingTheBeam) {
  sim_.SetAngularSpeed(0.0);
  sim_.StartDrelWalk();
  const auto a = tovik::sim::TrackerSimulator::DrelWalkPositions()[0];
  ASSERT_EQ(
      link_->PointToSpherical(a[0] + 5.0f, a[1] - 2.0f, 1000.0f, true, a[0] + 5.0f, a[1] - 2.0f),
      ErrorType::Success);
  const TrackerState s = sim_.State();
  EXPECT_NEAR(s.az, a[0] + 5.0f, 1e-3);
  EXPECT_NEAR(s.el, a[1] - 2.0f, 1e-3);
  EXPECT_NEAR(s.distance, a[2], 1e-3);
  EXPECT_TRUE(s.tracking);
}

}  // namespace
