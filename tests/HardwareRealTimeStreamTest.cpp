// The protobuf link's real-time stream: records built from RealTimeData, and a stream that breaks.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <tuple>

#include "support/TrackerLinkFixture.h"

namespace {

namespace ltc = LaserTrackerCommunication;
using tovik::lt::ErrorType;
using tovik::lt::RealTimeInfo;
using tovik::lt::TrackerOpMode;
using tovik::sim::StreamFault;
using tovik::testing::RealTimeCollector;
using Clock = std::chrono::steady_clock;

// Records built straight from messages, without sockets.
class RealTimeRecordTest : public ::testing::Test {
 protected:
  // The collector is subscribed before any test body runs and unsubscribed after, so every record
  // the link publishes while a test runs reaches it.
  void SetUp() override { link_->Subscribe(&collector_); }
  void TearDown() override { link_->Unsubscribe(&collector_); }

  // Clears earlier records, feeds one message synchronously and expects exactly one record back.
  // If none arrives, it returns a default-constructed RealTimeInfo so the caller's checks fail on
  // zero values instead of reading past an empty list.
  RealTimeInfo Publish(const ltc::RealTimeData& message) {
    collector_.Clear();
    link_->ProcessRealTimeData(message);
    const auto records = collector_.Records();
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? RealTimeInfo{} : records.back();
  }

  // Built with a null argument; tests here drive it only through ProcessRealTimeData.
  std::unique_ptr<tovik::lt::HardwareCommunication> link_ = tovik::testing::MakeLink(nullptr);
  RealTimeCollector collector_;
};

// One parameter row: the raw integer sent as ltc::OpMode and the TrackerOpMode the link should
// report for it.
struct OpModeCase {
  std::int32_t wire;
  TrackerOpMode expected;
};

// Lets gtest print a failing row as "wire 99" rather than as raw bytes.
void PrintTo(const OpModeCase& c, std::ostream* os) { *os << "wire " << c.wire; }

class OpModeMappingTest : public RealTimeRecordTest,
                          public ::testing::WithParamInterface<OpModeCase> {};

// The same wire value goes into both the tracker mode and the sensor mode, with the sensor type
// KORA, so one expectation checks both mappings and that they agree.
TEST_P(OpModeMappingTest, TrackerAndSensorModesMapAlike) {
  ltc::RealTimeData message;
  message.set_op_mode(static_cast<ltc::OpMode>(GetParam().wire));
  message.set_acctype(ltc::KORA);
  message.set_acc_opmode(static_cast<ltc::OpMode>(GetParam().wire));
  const RealTimeInfo info = Publish(message);
  EXPECT_EQ(info.op_mode, GetParam().expected);
  EXPECT_TRUE(info.is_six_dof_present);
  EXPECT_EQ(info.six_dof_op_mode, GetParam().expected);
}

// Values 0 to 4 map one to one. Both 99 and 7 are outside that range and must fall to Internal.
// Test names come from the wire value, for example Wire99.
INSTANTIATE_TEST_SUITE_P(Wire, OpModeMappingTest,
                         ::testing::Values(OpModeCase{0, TrackerOpMode::Idle},
                                           OpModeCase{1, TrackerOpMode::Tracking},
                                           OpModeCase{2, TrackerOpMode::Position},
                                           OpModeCase{3, TrackerOpMode::Searching},
                                           OpModeCase{4, TrackerOpMode::TrackIdle},
                                           OpModeCase{99, TrackerOpMode::Internal},
                                           OpModeCase{7, TrackerOpMode::Internal}),
                         [](const auto& info) { return "Wire" + std::to_string(info.param.wire); });

// Sensor fields are set while the type is None, Probe or the unknown value 7. For each of these
// the six-dof block must stay zero while shared fields such as time stamp and battery power still
// pass through.
TEST_F(RealTimeRecordTest, SensorBlockOnlyForTheSixDofSensor) {
  ltc::RealTimeData message;
  message.set_timestamp(17);
  message.set_az(1.0f);
  message.set_batt_pow(99);
  message.set_error(ltc::InternalError);
  message.set_pitch(1.0f);
  message.set_yaw(2.0f);
  message.set_roll(3.0f);
  message.set_kora_az(4.0f);
  message.set_kora_el(5.0f);
  message.set_is_kora_tracking(true);
  for (ltc::AccType type : {ltc::None, ltc::Probe, static_cast<ltc::AccType>(7)}) {
    message.set_acctype(type);
    const RealTimeInfo info = Publish(message);
    EXPECT_FALSE(info.is_six_dof_present) << type;
    EXPECT_EQ(info.six_dof_pitch, 0.0f);
    EXPECT_EQ(info.six_dof_az, 0.0f);
    EXPECT_FALSE(info.is_probe_present);
    EXPECT_EQ(info.time_stamp, 17u);
    EXPECT_EQ(info.battery_power, 99u);
    // The message never sets a temperature, yet every record is expected to carry 20.
    EXPECT_FLOAT_EQ(info.temperature, 20.0f);
  }
  // Only KORA fills the block: pitch, yaw and roll copy across, kora_az and kora_el become
  // six_dof_az and six_dof_el, and is_kora_tracking becomes is_six_dof_tracking.
  message.set_acctype(ltc::KORA);
  const RealTimeInfo info = Publish(message);
  EXPECT_TRUE(info.is_six_dof_present);
  EXPECT_TRUE(info.is_six_dof_tracking);
  EXPECT_FLOAT_EQ(info.six_dof_pitch, 1.0f);
  EXPECT_FLOAT_EQ(info.six_dof_yaw, 2.0f);
  EXPECT_FLOAT_EQ(info.six_dof_roll, 3.0f);
  EXPECT_FLOAT_EQ(info.six_dof_az, 4.0f);
  EXPECT_FLOAT_EQ(info.six_dof_el, 5.0f);
  EXPECT_FALSE(info.is_probe_present);
  EXPECT_EQ(info.weather_extra, 0.0f);
  EXPECT_EQ(info.six_dof_rotation[0], 0.0f);
}

// A sample without the sensor after one with it carries no trace of the earlier block.
TEST_F(RealTimeRecordTest, SensorBlockOfAnEarlierSampleIsNotCarriedOver) {
  ltc::RealTimeData message;
  message.set_acctype(ltc::KORA);
  message.set_is_kora_tracking(true);
  message.set_pitch(1.0f);
  message.set_roll(2.0f);
  message.set_yaw(3.0f);
  message.set_kora_az(4.0f);
  message.set_kora_el(5.0f);
  message.set_acc_opmode(ltc::Tracking);
  ASSERT_TRUE(Publish(message).is_six_dof_present);
  message.set_acctype(ltc::None);
  message.set_timestamp(2);
  const RealTimeInfo info = Publish(message);
  EXPECT_EQ(info.time_stamp, 2u);
  // Gathers every six-dof field into one tuple so a single comparison against a default record
  // covers them all.
  const auto six_dof = [](const RealTimeInfo& r) {
    return std::make_tuple(r.is_six_dof_present, r.is_six_dof_tracking, r.six_dof_pitch,
                           r.six_dof_roll, r.six_dof_yaw, r.six_dof_az, r.six_dof_el,
                           r.six_dof_op_mode);
  };
  EXPECT_EQ(six_dof(info), six_dof(RealTimeInfo{}));
  EXPECT_FLOAT_EQ(info.temperature, 20.0f);
}

TEST_F(RealTimeRecordTest, LevelReadingsAreRunningMeansOfTheLast1000) {
  ltc::RealTimeData message;
  const float firsts[] = {1.0f, 2.0f, 3.0f};
  const float means[] = {1.0f, 1.5f, 2.0f};
  for (int i = 0; i < 3; ++i) {
    message.set_level_x(firsts[i]);
    message.set_level_y(-firsts[i]);
    const RealTimeInfo info = Publish(message);
    EXPECT_FLOAT_EQ(info.level_x, means[i]);
    EXPECT_FLOAT_EQ(info.level_y, -means[i]);
  }
  // Fill the window with zeros: the three values above leave it.
  message.set_level_x(0.0f);
  message.set_level_y(0.0f);
  // Fed directly rather than through Publish, so no per-sample record check is made. The next
  // Publish clears whatever these calls left in the collector.
  for (int i = 0; i < 1000; ++i) link_->ProcessRealTimeData(message);
  message.set_level_x(1000.0f);
  // The window now holds 999 zeros and one 1000, so the mean is 1000 / 1000 = 1. Any of the first
  // three values still inside the window would raise it.
  EXPECT_FLOAT_EQ(Publish(message).level_x, 1.0f);
  // Many turns of the window later the mean is still exact.
  message.set_level_x(0.1f);
  for (int i = 0; i < 5000; ++i) link_->ProcessRealTimeData(message);
  // After 5000 samples, five full turns of the window, every slot holds 0.1. EXPECT_FLOAT_EQ
  // allows only four ULPs, so error built up by updating a running sum would show here.
  EXPECT_FLOAT_EQ(Publish(message).level_x, 0.1f);
}

// The fixture supplies a simulator (sim_) and a link (link_) to it. This subclass adds a collector
// subscribed for the whole test.
class RealTimeStreamTest : public tovik::testing::TrackerLinkFixture {
 protected:
  void SetUp() override {
    TrackerLinkFixture::SetUp();
    link_->Subscribe(&collector_);
  }
  void TearDown() override {
    link_->Unsubscribe(&collector_);
    TrackerLinkFixture::TearDown();
  }

  // Waits for a record whose azimuth equals az exactly and, if found is given, copies that record
  // into it.
  bool WaitForSampleWithAz(float az, RealTimeInfo* found = nullptr) {
    return collector_.WaitFor([az](const RealTimeInfo& r) { return r.az == az; }, found);
  }

  RealTimeCollector collector_;
};

// Expected positions follow x = -d·cos(el)·sin(az), y = d·cos(el)·cos(az), z = d·sin(el). For
// example, az 180, el -30, d 100 gives y = -86.6, z = -50 and x = 0.
TEST_F(RealTimeStreamTest, StreamedSamplesArePublishedWithTheTrackersGeometry) {
  struct Pose {
    float az, el, distance;
    float x, y, z;  // in the tracker's convention
  };
  for (const Pose& p : {Pose{0.0f, 0.0f, 1000.0f, 0.0f, 1000.0f, 0.0f},
                        Pose{-90.0f, 0.0f, 500.0f, 500.0f, 0.0f, 0.0f},
                        Pose{90.0f, 0.0f, 500.0f, -500.0f, 0.0f, 0.0f},
                        Pose{30.0f, 90.0f, 2000.0f, 0.0f, 0.0f, 2000.0f},
                        Pose{180.0f, -30.0f, 100.0f, 0.0f, -86.6025f, -50.0f}}) {
    sim_.UpdateState([&](tovik::sim::TrackerState& s) {
      s.az = p.az;
      s.el = p.el;
      s.distance = p.distance;
      s.op_mode = ltc::Tracking_Idle;
      s.tracking = true;
      s.level_x = 2.0f;
    });
    RealTimeInfo info;
    // The predicate needs the new az, the new el and TrackIdle together, so a sample still showing
    // the previous pose is not taken.
    ASSERT_TRUE(collector_.WaitFor(
        [&](const RealTimeInfo& r) {
          return r.az == p.az && r.el == p.el && r.op_mode == TrackerOpMode::TrackIdle;
        },
        &info))
        << p.az;
    EXPECT_FLOAT_EQ(info.el, p.el);
    EXPECT_FLOAT_EQ(info.distance, p.distance);
    // The tolerance grows with range: 0.1 at 100, 2 at 2000.
    EXPECT_NEAR(info.x, p.x, 1e-3f * p.distance);
    EXPECT_NEAR(info.y, p.y, 1e-3f * p.distance);
    EXPECT_NEAR(info.z, p.z, 1e-3f * p.distance);
    EXPECT_EQ(info.op_mode, TrackerOpMode::TrackIdle);
    EXPECT_TRUE(info.is_tracking);
    EXPECT_TRUE(info.is_measurement_valid);
    EXPECT_FLOAT_EQ(info.temperature, 20.0f);
    EXPECT_GT(info.time_stamp, 0u);
  }
  // Moves made by commands show in the stream.
  ASSERT_EQ(link_->PointToCartesian(-300.0f, 400.0f, 0.0f, true), ErrorType::Success);
  // Cleared after the command returns, so the wait judges samples streamed from then on.
  collector_.Clear();
  RealTimeInfo info;
  ASSERT_TRUE(collector_.WaitFor(
      [](const RealTimeInfo& r) { return r.op_mode == TrackerOpMode::Position; }, &info));
  EXPECT_NEAR(info.distance, 500.0f, 0.05f);
  EXPECT_NEAR(info.x, -300.0f, 0.05f);
  EXPECT_NEAR(info.y, 400.0f, 0.05f);
  EXPECT_EQ(info.op_mode, TrackerOpMode::Position);
}

TEST_F(RealTimeStreamTest, EmptyAndUnparseableFramesPublishNothingAndTheStreamGoesOn) {
  sim_.UpdateState([](tovik::sim::TrackerState& s) { s.az = 5.0f; });
  ASSERT_TRUE(WaitForSampleWithAz(5.0f));
  // Samples streamed before the change of azimuth are not what this test judges.
  collector_.Clear();
  // Both faults go in before the change to az 6. Samples arrive in order, so the wait for az 6
  // also covers the bad frames.
  sim_.InjectRealTimeFault(StreamFault::kZeroLengthFrame);
  sim_.InjectRealTimeFault(StreamFault::kGarbageFrame);
  sim_.UpdateState([](tovik::sim::TrackerState& s) { s.az = 6.0f; });
  ASSERT_TRUE(WaitForSampleWithAz(6.0f));
  // Every record must show 5 or 6; a record built from the empty or garbage frame would carry some
  // other azimuth.
  for (const RealTimeInfo& r : collector_.Records()) EXPECT_TRUE(r.az == 5.0f || r.az == 6.0f);
  EXPECT_TRUE(link_->IsRealTimeStreamUp());
}

// The peer ends the stream: the receive thread stops (no spinning), nothing partial is published,
// the loss shows on the link, and a new connection streams again.
struct StreamBreak {
  // Used both as the test name and in failure output.
  const char* name;
  StreamFault fault;
};

void PrintTo(const StreamBreak& c, std::ostream* os) { *os << c.name; }

class BrokenRealTimeStreamTest : public RealTimeStreamTest,
                                 public ::testing::WithParamInterface<StreamBreak> {};

TEST_P(BrokenRealTimeStreamTest, LossIsVisibleAndNothingPartialIsPublished) {
  sim_.UpdateState([](tovik::sim::TrackerState& s) { s.az = 7.0f; });
  ASSERT_TRUE(WaitForSampleWithAz(7.0f));
  collector_.Clear();  // samples are delivered in order: all later ones show az 7
  sim_.InjectRealTimeFault(GetParam().fault);
  // Polls every 5 ms for up to 5 s for the link to report the stream down. The lambda returns the
  // state as of its final check.
  ASSERT_TRUE([&] {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (link_->IsRealTimeStreamUp() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !link_->IsRealTimeStreamUp();
  }());
  // The link let the connection go, as the simulator sees.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // The simulator side is polled the same way, to see that the link closed its end and does not
  // keep the socket open.
  while (sim_.HasRealTimeClient() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(sim_.HasRealTimeClient());
  // Each record must be a whole sample, with az 7 and distance 1000. Fields read from a cut-short
  // or oversized frame would differ.
  for (const RealTimeInfo& r : collector_.Records()) {
    EXPECT_EQ(r.az, 7.0f);
    EXPECT_FLOAT_EQ(r.distance, 1000.0f);
  }
  // The command connection is unaffected.
  std::string serial;
  EXPECT_EQ(link_->GetSerialNumber(serial), ErrorType::Success);

  // A fresh Connect to the loopback address must bring the stream back, shown by a new azimuth
  // reaching the collector.
  ASSERT_EQ(link_->Connect("127.0.0.1"), ErrorType::Success);
  sim_.UpdateState([](tovik::sim::TrackerState& s) { s.az = 8.0f; });
  EXPECT_TRUE(WaitForSampleWithAz(8.0f));
  EXPECT_TRUE(link_->IsRealTimeStreamUp());
}

// Each fault runs as its own test, named after StreamBreak::name.
INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenRealTimeStreamTest,
    ::testing::Values(StreamBreak{"CloseMidFrame", StreamFault::kCloseMidFrame},
                      StreamBreak{"OversizedLength", StreamFault::kOversizedLength}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealTimeStreamTest, DisconnectOnASilentStreamReturnsPromptly) {
  // With the stream paused no sample arrives, and the 100 ms sleep gives the receive side time to
  // be waiting on a silent socket when Disconnect is called.
  sim_.PauseStream(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = Clock::now();
  link_->Disconnect();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));  // not the 5 s receive time-out
  EXPECT_FALSE(link_->IsConnected());
}

}  // namespace
