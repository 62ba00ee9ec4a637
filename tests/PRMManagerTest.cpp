// Tests of the tracker parameter store: an empty store, a filled one, its getters' orders and
// checks, the Drel values and the lock under concurrent readers.
#include "params/PRMManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using tovik::lt::BirdbathPoint;
using tovik::lt::DrelParameters;
using tovik::lt::ErrorType;
using tovik::lt::PrmFileForm;
using tovik::lt::PRMManager;
using tovik::lt::PrmValues;
using tovik::lt::SmrSize;

namespace {

// SomeValues gives each field its own value so the getters' orders can be told apart; calibration
// factor i holds i + 0.5, so factor 23 holds 23.5.
PrmValues SomeValues() {
  PrmValues v;
  for (std::size_t i = 0; i < 24; ++i) v.calibration_factors[i] = 0.5f + static_cast<float>(i);
  v.home_az_offset = 1.0f;
  v.home_el_offset = 2.0f;
  // The tests expect birdbath entry 0 to answer the 1.5-inch SMR, entry 1 to be position 1, and
  // entry 2 to answer the 7/8-inch SMR.
  v.birdbath[0] = {10.25, 20.5, 1500.0};
  v.birdbath[1] = {11.0, 21.0, 1490.0};
  v.birdbath[2] = {12.0, 22.0, 1480.0};
  v.virtual_level_az_offset = 3.5f;
  v.intensity_threshold = 0.7f;
  v.photo_factors = {0.1f, 0.2f};
  v.psd_scale_x = 0.3f;
  v.psd_scale_y = 0.4f;
  v.az_encoder = {{1.0f, 0.5f}, {2.0f, -0.5f}};
  v.el_encoder = {{3.0f, 1.5f}};
  v.level_x.raw = {10.0f, 20.0f, 30.0f};
  v.level_x.angles = {-1.0f, 0.0f, 1.0f};
  v.level_x.tail = {0.5f, 10.0f, 30.0f};
  v.initial_rt_offset = 7.0f;
  v.user_coefficient_3 = 8.0f;
  v.linear_coefficients = {1.25f, 2.5f};
  v.bb_calibration_temp = {20.0f, 21.0f, 22.0f};
  v.bb_calibration_thermal_comp = {0.001f, 0.002f, 0.003f};
  v.optical_reference = {1, 2, 3, 4, 5, 6, 7, 8};
  // The flag is set together with slopes 0.25 and -0.5, so a test can tell the file's flag apart
  // from the slope values.
  v.drel_slope_present = true;
  v.slope_c = 0.25f;
  v.slope_d = -0.5f;
  return v;
}

TEST(PRMManagerTest, NewStoreAnswersInitialValuesAndGuardedGettersRefuse) {
  // Built with a null argument, the store starts unread, with form None and every value zero.
  PRMManager store(nullptr);
  EXPECT_FALSE(store.IsFileRead());
  EXPECT_EQ(store.GetLoadedForm(), PrmFileForm::None);
  // Only out[0] is 42; it works as a sentinel showing that a refused getter writes nothing.
  float out[24] = {42.0f};
  int count = -1;
  EXPECT_EQ(store.GetCalibrationFactors(out, &count), ErrorType::PRMFileNotRead);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(out[0], 42.0f);
  EXPECT_EQ(store.GetHomeAngleOffset(out), ErrorType::PRMFileNotRead);
  EXPECT_EQ(store.GetHomeAngles(out, SmrSize::HalfInch), ErrorType::PRMFileNotRead);
  EXPECT_EQ(store.GetLevelXParam(out, out), ErrorType::PRMFileNotRead);
  EXPECT_EQ(store.GetPhotoFactors(out), ErrorType::PRMFileNotRead);
  bool present = true;
  // The flag stays true, so the refusal leaves all three outputs untouched.
  EXPECT_EQ(store.GetDRELCompSlopeValues(&present, out, out), ErrorType::PRMFileNotRead);
  EXPECT_TRUE(present);
  EXPECT_EQ(out[0], 42.0f);
  // These getters return values rather than an error code, so an unread store answers zero, empty
  // tables and a zero birdbath point instead of refusing.
  EXPECT_EQ(store.GetVirtualLevelAzOffset(), 0.0f);
  EXPECT_EQ(store.GetLevelXTableSize(), 0u);
  EXPECT_EQ(store.GetLevelXTableTail(), 0.0f);
  EXPECT_TRUE(store.GetAzEncoderCalibration().empty());
  EXPECT_TRUE(store.GetElEncoderCalibration().empty());
  EXPECT_EQ(store.GetBirdbathPosition(1).distance, 0.0f);
}

TEST(PRMManagerTest, InstalledValuesComeOutInEachGettersOrder) {
  PRMManager store(nullptr);
  // Installing values with a path and a form marks the store read and records both, with no file
  // being read.
  store.InstallValues(SomeValues(), "123.prm", PrmFileForm::Text);
  ASSERT_TRUE(store.IsFileRead());
  EXPECT_EQ(store.GetLoadedPath(), "123.prm");
  EXPECT_EQ(store.GetLoadedForm(), PrmFileForm::Text);

  float factors[24] = {};
  int count = 0;
  ASSERT_EQ(store.GetCalibrationFactors(factors, &count), ErrorType::Success);
  EXPECT_EQ(count, 24);
  EXPECT_EQ(factors[23], 23.5f);

  float two[2] = {};
  ASSERT_EQ(store.GetHomeAngleOffset(two), ErrorType::Success);
  EXPECT_EQ(two[0], 2.0f);  // elevation first
  EXPECT_EQ(two[1], 1.0f);
  ASSERT_EQ(store.GetHomeAngles(two, SmrSize::OnePointFiveInch), ErrorType::Success);
  EXPECT_EQ(two[0], 10.25f);  // azimuth first
  EXPECT_EQ(two[1], 20.5f);
  // The 7/8-inch SMR selects birdbath entry 2, whose azimuth is 12.
  ASSERT_EQ(store.GetHomeAngles(two, SmrSize::SevenEighthsInch), ErrorType::Success);
  EXPECT_EQ(two[0], 12.0f);

  const BirdbathPoint half = store.GetBirdbathPosition(1);
  EXPECT_EQ(half.azimuth, 11.0f);
  EXPECT_EQ(half.distance, 1490.0f);
  EXPECT_EQ(store.GetVirtualLevelAzOffset(), 3.5f);
  EXPECT_EQ(store.GetIntensityThreshold(), 0.7f);

  // Encoder rows come back as pairs in file order; row 1 is {2.0, -0.5}.
  const auto az = store.GetAzEncoderCalibration();
  ASSERT_EQ(az.size(), 2u);
  EXPECT_EQ(az[1].first, 2.0);
  EXPECT_EQ(az[1].second, -0.5);
  EXPECT_EQ(store.GetLevelXTableSize(), 3u);
  EXPECT_EQ(store.GetLevelXTableTail(), 30.0f);
  float raw[3] = {}, angles[3] = {};
  ASSERT_EQ(store.GetLevelXParam(raw, angles), ErrorType::Success);
  EXPECT_EQ(raw[2], 30.0f);
  EXPECT_EQ(angles[0], -1.0f);

  EXPECT_EQ(store.GetLinearCoefficients(), std::make_pair(2.5f, 1.25f));  // reversed
  // The four user coefficients are the two linear coefficients in stored order, then
  // user_coefficient_3, then initial_rt_offset.
  float user[4] = {};
  ASSERT_EQ(store.GetUserCalibrationCoefficients(user), ErrorType::Success);
  EXPECT_EQ(user[0], 1.25f);
  EXPECT_EQ(user[1], 2.5f);
  EXPECT_EQ(user[2], 8.0f);
  EXPECT_EQ(user[3], 7.0f);
  // Temperature i lands at 2i and compensation i at 2i + 1, so bb[4] is the third temperature, 22.
  float bb[6] = {};
  ASSERT_EQ(store.GetBBCaliParam(bb), ErrorType::Success);
  EXPECT_EQ(bb[0], 20.0f);  // interleaved
  EXPECT_EQ(bb[1], 0.001f);
  EXPECT_EQ(bb[4], 22.0f);
  // The two photo factors come first, then psd_scale_x and psd_scale_y.
  float photo[4] = {};
  ASSERT_EQ(store.GetPhotoFactors(photo), ErrorType::Success);
  EXPECT_EQ(photo[1], 0.2f);
  EXPECT_EQ(photo[3], 0.4f);
  float optical[8] = {};
  ASSERT_EQ(store.GetOpticalRefParameters(optical), ErrorType::Success);
  EXPECT_EQ(optical[7], 8.0f);
}

TEST(PRMManagerTest, RefusesBadArgumentsWithoutWriting) {
  PRMManager store(nullptr);
  // Installed with values only, the store is still marked read, so the refusals below come from
  // the argument checks.
  store.InstallValues(SomeValues());
  float out[24] = {42.0f};
  int count = -1;
  EXPECT_EQ(store.GetCalibrationFactors(nullptr, &count), ErrorType::InvalidInputParameter);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(store.GetCalibrationFactors(out, nullptr), ErrorType::InvalidInputParameter);
  EXPECT_EQ(out[0], 42.0f);
  // Value 3 lies outside the SmrSize values the store answers.
  EXPECT_EQ(store.GetHomeAngles(out, static_cast<SmrSize>(3)), ErrorType::InvalidInputParameter);
  EXPECT_EQ(out[0], 42.0f);
  EXPECT_EQ(store.GetLevelXParam(out, nullptr), ErrorType::InvalidInputParameter);
  EXPECT_EQ(store.GetOpticalRefParameters(nullptr), ErrorType::InvalidInputParameter);
  EXPECT_EQ(store.GetBBCaliParam(nullptr), ErrorType::InvalidInputParameter);
  EXPECT_EQ(store.GetBBCalibrationThermalCompParameters(out, nullptr),
            ErrorType::InvalidInputParameter);
  // Birdbath indices outside 0 to 2 give an all-zero point rather than an error.
  for (int index : {-1, 3, 100}) {
    const BirdbathPoint p = store.GetBirdbathPosition(index);
    EXPECT_EQ(p.azimuth, 0.0f);
    EXPECT_EQ(p.elevation, 0.0f);
    EXPECT_EQ(p.distance, 0.0f);
  }
}

TEST(PRMManagerTest, DrelParametersReplaceTheirFactorsAndSlopesOnly) {
  PRMManager store(nullptr);
  PrmValues v = SomeValues();
  // The flag is cleared so the test can show that SetDrelParameters leaves it alone.
  v.drel_slope_present = false;
  store.InstallValues(v);
  DrelParameters drel;
  drel.tv_distance = 100.0f;
  drel.squareness = 0.001f;
  drel.t_offset = 0.2f;
  drel.z_offset = 0.3f;
  drel.t_deviation = 0.004f;
  drel.z_deviation = 0.005f;
  drel.slope_c = 0.25f;
  drel.slope_d = 0.75f;
  drel.warning_t_off = 9.0f;
  EXPECT_EQ(store.SetDrelParameters(drel), ErrorType::Success);
  const PrmValues after = store.CopyValues();
  // SetDrelParameters writes tv_distance, squareness, t_offset, z_offset and t_deviation to
  // factors 2 to 6 and z_deviation to factor 23; warning_t_off changes none of the 24, and every
  // other factor keeps its installed value.
  for (std::size_t i = 0; i < 24; ++i) {
    float expected = v.calibration_factors[i];
    if (i == 2) expected = 100.0f;
    if (i == 3) expected = 0.001f;
    if (i == 4) expected = 0.2f;
    if (i == 5) expected = 0.3f;
    if (i == 6) expected = 0.004f;
    if (i == 23) expected = 0.005f;
    EXPECT_EQ(after.calibration_factors[i], expected) << i;
  }
  bool present = true;
  float c = 0, d = 0;
  ASSERT_EQ(store.GetDRELCompSlopeValues(&present, &c, &d), ErrorType::Success);
  EXPECT_FALSE(present);  // the flag tells about the file, not the values
  EXPECT_EQ(c, 0.25f);
  EXPECT_EQ(d, 0.75f);
}

// Readers on several threads while the Drel values change: each copy is whole (run under the
// thread sanitizer to see the lock at work).
TEST(PRMManagerTest, ConcurrentReadersSeeWholeCopies) {
  // Every write keeps slope_d equal to -slope_c, so a reader that sees c != -d has read a
  // half-written pair.
  PRMManager store(nullptr);
  PrmValues v = SomeValues();
  v.slope_c = 1.0f;
  v.slope_d = -1.0f;
  store.InstallValues(v);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        bool present = false;
        float c = 0, d = 0;
        // Reading the two slopes under one call is what the check below relies on; two calls could
        // straddle a write.
        store.GetDRELCompSlopeValues(&present, &c, &d);
        if (c != -d) ++torn;
        float factors[24];
        int count = 0;
        // These calls take the lock as well, so readers contend with one another while the writer
        // runs.
        store.GetCalibrationFactors(factors, &count);
        store.GetAzEncoderCalibration();
      }
    });
  }
  // Each pass replaces the Drel values with a default record whose slopes are i and -i.
  for (int i = 0; i < 2000; ++i) {
    DrelParameters drel;
    drel.slope_c = static_cast<float>(i);
    drel.slope_d = -static_cast<float>(i);
    store.SetDrelParameters(drel);
  }
  // Readers stop only once the writer is finished, so every write ran alongside them.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
