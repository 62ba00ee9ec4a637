// Tests of the measurement engine on its own, fed through a DataSampler with no link: coordinates
// without spread, cancellation, destruction during a run, and the spread formula.
#include "measurement/DataCollection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "sampling/DataSampler.h"
#include "support/EngineFeedFixture.h"
#include "support/WaitUntil.h"

namespace tovik::testing {
namespace {

using lt::ErrorType;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kNoHang = seconds(10);

// Samples at about a millisecond apart, at 1 m.
class DataCollectionTest : public EngineFeedFixture {
 protected:
  DataCollectionTest() : EngineFeedFixture(Base(), std::chrono::milliseconds(1)) {}

  static lt::RealTimeInfo Base() {
    lt::RealTimeInfo info = TrackedSample();
    info.distance = 1000.0f;
    return info;
  }

  static lt::StablePointDataCollectionCriteria Criteria() {
    lt::StablePointDataCollectionCriteria criteria;
    criteria.stable_threshold = 0.05f;
    criteria.moving_threshold = 1.0f;
    criteria.window_size = 10;
    return criteria;
  }
};

TEST_F(DataCollectionTest, ConstantCoordinateBesideVaryingOnesIsKept) {
  // x never varies, y and z alternate around their means.
  Feed([](std::uint32_t n, lt::RealTimeInfo& info) {
    const float sign = (n % 2 == 0) ? 1.0f : -1.0f;
    info.x = 123.25f;
    info.y = 50.0f + 0.5f * sign;
    info.z = -20.0f + 0.25f * sign;
  });
  lt::Vector3<float> point;
  float spread = -1.0f;
  ASSERT_EQ(engine_->GetSinglePointMeasurement(100, point, spread), ErrorType::Success);
  EXPECT_EQ(point.x, 123.25f);
  EXPECT_NEAR(point.y, 50.0f, 0.05f);
  EXPECT_NEAR(point.z, -20.0f, 0.05f);
  EXPECT_TRUE(std::isfinite(spread));
  EXPECT_GT(spread, 0.0f);
}

TEST_F(DataCollectionTest, NextRequestRightAfterAResultIsAccepted) {
  // The engine is free again by the time a blocking request returns, so a caller that asks again
  // at once is never refused as if its own run were still going.
  Feed([](std::uint32_t n, lt::RealTimeInfo& info) { info.x = static_cast<float>(n % 7); });
  lt::Vector3<float> point;
  float spread = 0.0f;
  for (int i = 0; i < 50; ++i) {
    // A one-sample run has 10 ms; on a loaded machine it may time out, which is not the point
    // here: only a refusal is.
    const ErrorType result = engine_->GetSinglePointMeasurement(1, point, spread);
    ASSERT_TRUE(result == ErrorType::Success || result == ErrorType::TaskOperationTimeout)
        << i << " " << static_cast<int>(result);
  }
  ASSERT_EQ(engine_->StartStablePointDataCollection(100, Criteria(), nullptr, nullptr),
            ErrorType::Success);
  EXPECT_EQ(engine_->StopDataCollection(), ErrorType::Success);
}

TEST_F(DataCollectionTest, RequestsWithNothingToAverageAreRefused) {
  lt::Vector3<float> point{7.0f, 7.0f, 7.0f};
  lt::RotationAngles<float, 1> angles;
  float spread = 7.0f;
  EXPECT_EQ(engine_->GetSinglePointMeasurement(0, point, spread), ErrorType::InvalidInputParameter);
  // The six-DoF point averages a tenth of the count.
  EXPECT_EQ(engine_->GetSinglePointMeasurement6D(9, point, angles, spread),
            ErrorType::InvalidInputParameter);
  auto criteria = Criteria();
  criteria.window_size = 0;
  EXPECT_EQ(engine_->StartStablePointDataCollection(100, criteria, nullptr, nullptr),
            ErrorType::InvalidInputParameter);
  criteria.window_size = lt::DataCollection::kMaxStableWindowSize + 1;
  EXPECT_EQ(engine_->StartStablePointDataCollection(100, criteria, nullptr, nullptr),
            ErrorType::InvalidInputParameter);
  EXPECT_EQ(engine_->StartMultiSmrDataCollection(100, nullptr, nullptr), ErrorType::Unsupported);
  EXPECT_TRUE(EngineIdle());
  EXPECT_EQ(point.x, 7.0f);
  EXPECT_EQ(spread, 7.0f);
}

TEST_F(DataCollectionTest, CancelEndsASinglePointAndDoesNotOutliveItself) {
  // Tracking samples that are never valid: the run would wait 30 s for its time-out.
  Feed([](std::uint32_t, lt::RealTimeInfo& info) { info.is_measurement_valid = false; });
  lt::Vector3<float> point;
  float spread = 0.0f;
  auto run = std::async(std::launch::async,
                        [&] { return engine_->GetSinglePointMeasurement(3000, point, spread); });
  ASSERT_TRUE(WaitUntil([&] { return !EngineIdle(); }));
  engine_->CancelMeasurement();
  // CancelMeasurement returns once the engine is idle.
  EXPECT_TRUE(EngineIdle());
  ASSERT_EQ(run.wait_for(kNoHang), std::future_status::ready);
  EXPECT_EQ(run.get(), ErrorType::TaskAborted);

  // A cancel while idle does not stick to the next request.
  engine_->CancelMeasurement();
  StopFeed();
  Feed([](std::uint32_t, lt::RealTimeInfo& info) { info.x = 1.0f; });
  EXPECT_EQ(engine_->GetSinglePointMeasurement(100, point, spread), ErrorType::Success);
  EXPECT_EQ(point.x, 1.0f);
}

TEST_F(DataCollectionTest, CallersAbortFlagEndsItsRunEvenWhenRaisedBeforeTheHandOver) {
  Feed([](std::uint32_t, lt::RealTimeInfo& info) { info.x = 1.0f; });
  lt::Vector3<float> point{7.0f, 7.0f, 7.0f};
  float spread = 7.0f;
  // Raised between the caller's last look at it and the request: the run must still see it (it
  // would otherwise collect all 3000 points).
  std::atomic<bool> abort{true};
  auto early = std::async(std::launch::async, [&] {
    return engine_->GetSinglePointMeasurement(3000, point, spread, abort);
  });
  ASSERT_EQ(early.wait_for(kNoHang), std::future_status::ready);
  EXPECT_EQ(early.get(), ErrorType::TaskAborted);
  EXPECT_EQ(point.x, 7.0f);
  EXPECT_EQ(spread, 7.0f);

  // Raised while the run collects.
  abort.store(false);
  auto late = std::async(std::launch::async, [&] {
    return engine_->GetSinglePointMeasurement(3000, point, spread, abort);
  });
  ASSERT_TRUE(WaitUntil([&] { return !EngineIdle(); }));
  abort.store(true);
  ASSERT_EQ(late.wait_for(kNoHang), std::future_status::ready);
  EXPECT_EQ(late.get(), ErrorType::TaskAborted);

  // Lowered, it changes nothing.
  abort.store(false);
  EXPECT_EQ(engine_->GetSinglePointMeasurement(100, point, spread, abort), ErrorType::Success);
  EXPECT_EQ(point.x, 1.0f);
}

TEST_F(DataCollectionTest, ClosedEngineRefusesEveryRequestUntilReopened) {
  // What a disconnect does first: a request that slipped past the device's connection check must
  // not start a measurement that outlives the disconnect.
  Feed([](std::uint32_t, lt::RealTimeInfo& info) { info.x = 2.0f; });
  engine_->SetAcceptingRequests(false);
  lt::Vector3<float> point{7.0f, 7.0f, 7.0f};
  lt::RotationAngles<float, 1> angles;
  float spread = 7.0f;
  EXPECT_EQ(engine_->GetSinglePointMeasurement(100, point, spread), ErrorType::DeviceNotConnected);
  EXPECT_EQ(engine_->GetSinglePointMeasurement6D(100, point, angles, spread),
            ErrorType::DeviceNotConnected);
  EXPECT_EQ(engine_->StartStablePointDataCollection(100, Criteria(), nullptr, nullptr),
            ErrorType::DeviceNotConnected);
  EXPECT_TRUE(EngineIdle());
  EXPECT_EQ(point.x, 7.0f);
  EXPECT_EQ(spread, 7.0f);

  engine_->SetAcceptingRequests(true);
  EXPECT_EQ(engine_->GetSinglePointMeasurement(100, point, spread), ErrorType::Success);
  EXPECT_EQ(point.x, 2.0f);
}

// A stable-point callback that cancels: it must not wait for its own thread, and no further
// record follows.
TEST_F(DataCollectionTest, CancelFromTheCallbackEndsTheStablePoint) {
  struct Host {
    lt::DataCollection* engine;
    std::atomic<int> calls{0};
  } host{engine_.get()};
  const auto callback = [](const lt::MeasurementResult&, void* self) {
    auto* h = static_cast<Host*>(self);
    ++h->calls;
    h->engine->CancelMeasurement();
  };
  // At rest, then a step of 10 mm, then at rest again.
  const auto start = std::chrono::steady_clock::now();
  Feed([start](std::uint32_t, lt::RealTimeInfo& info) {
    const bool stepped = std::chrono::steady_clock::now() - start > milliseconds(300);
    info.distance = stepped ? 1010.0f : 1000.0f;
    info.x = info.distance;
  });
  ASSERT_EQ(engine_->StartStablePointDataCollection(100, Criteria(), callback, &host),
            ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return host.calls.load() >= 1; }));
  EXPECT_TRUE(WaitUntil([&] { return EngineIdle(); }, kNoHang));
  EXPECT_EQ(host.calls.load(), 1);
}

TEST_F(DataCollectionTest, DestructionDuringARunEndsIt) {
  // The stable point would otherwise run until stopped.
  std::atomic<int> calls{0};
  const auto count = [](const lt::MeasurementResult&, void* c) {
    ++*static_cast<std::atomic<int>*>(c);
  };
  Feed([](std::uint32_t, lt::RealTimeInfo& info) { info.is_measurement_valid = false; });
  ASSERT_EQ(engine_->StartStablePointDataCollection(100, Criteria(), count, &calls),
            ErrorType::Success);
  std::this_thread::sleep_for(milliseconds(100));
  auto destroyed = std::async(std::launch::async, [this] { engine_.reset(); });
  ASSERT_EQ(destroyed.wait_for(kNoHang), std::future_status::ready);
  EXPECT_EQ(calls.load(), 0);
}

TEST(ComputeSpread, DividesBySizeOfTheXSequence) {
  // S = (1 + 1) + (9 + 1 + 1 + 9) + 0 = 22 over the two values of x.
  EXPECT_FLOAT_EQ(lt::DataCollection::ComputeSpread({0.0f, 2.0f}, {0.0f, 2.0f, 4.0f, 6.0f}, {},
                                                    1.0f, 3.0f, 0.0f),
                  std::sqrt(11.0f));
  EXPECT_EQ(lt::DataCollection::ComputeSpread({}, {1.0f}, {1.0f}, 0.0f, 0.0f, 0.0f), 0.0f);
}

}  // namespace
}  // namespace tovik::testing
