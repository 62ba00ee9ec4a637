// Tests of the expectation of the next raw sample: a steady stream, late, missing and early
// samples, and a change of rate.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sampling/ArrivalPredictor.h"

namespace tovik::lt {
namespace {

using Clock = ArrivalPredictor::Clock;

// The arrivals of a stream sent every 1000 us, in microseconds from an arbitrary start, and the
// arrival the predictor must expect next.
struct ArrivalCase {
  const char* name;
  std::vector<std::int64_t> tail;  // arrivals after a steady 0, 1000, ..., 10000
  std::int64_t expected_us;
  std::int64_t tolerance_us;
};
void PrintTo(const ArrivalCase& c, std::ostream* os) { *os << c.name; }

class ArrivalPredictorTest : public ::testing::TestWithParam<ArrivalCase> {};

TEST_P(ArrivalPredictorTest, ExpectsTheNextSample) {
  const ArrivalCase& c = GetParam();
  // Far from the clock's epoch, as a real steady clock is.
  const Clock::time_point start = Clock::time_point(std::chrono::hours(1));
  ArrivalPredictor predictor;
  Clock::time_point due;
  std::chrono::nanoseconds spacing{};
  predictor.Note(start);
  EXPECT_FALSE(predictor.NextDue(due, spacing));
  for (std::int64_t t = 1000; t <= 10000; t += 1000) {
    predictor.Note(start + std::chrono::microseconds(t));
  }
  for (std::int64_t t : c.tail) predictor.Note(start + std::chrono::microseconds(t));
  ASSERT_TRUE(predictor.NextDue(due, spacing));
  const auto expected_us = std::chrono::duration_cast<std::chrono::microseconds>(due - start);
  EXPECT_NEAR(static_cast<double>(expected_us.count()), static_cast<double>(c.expected_us),
              static_cast<double>(c.tolerance_us));

  predictor.Reset();
  EXPECT_FALSE(predictor.NextDue(due, spacing));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ArrivalPredictorTest,
    ::testing::Values(ArrivalCase{"SteadyStreamExpectsTheNextGridPoint", {}, 11000, 1},
                      // The last arrival plus the spacing would be 12300.
                      ArrivalCase{"OneLateSampleHardlyMovesTheGrid", {11300}, 12000, 40},
                      ArrivalCase{
                          "JitterAroundTheGridKeepsIt", {11040, 11960, 13030, 13980}, 15000, 20},
                      ArrivalCase{"AMissingSampleIsLeftBehind", {12000}, 13000, 1},
                      ArrivalCase{"AnEarlyDuplicateLeavesTheGrid", {10010}, 11000, 1},
                      ArrivalCase{"ASlowerRateIsAdopted", {12000, 14000, 16000, 18000}, 20000, 1},
                      // Samples every 400 us fall on and off the 1 ms grid in turn.
                      ArrivalCase{"AFasterRateIsAdopted",
                                  {10400, 10800, 11200, 11600, 12000, 12400, 12800, 13200},
                                  13600,
                                  1}),
    [](const ::testing::TestParamInfo<ArrivalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovik::lt
