// Tests of the model-40 ADM compensation: the thermal form chosen around 310 000 ms, the air
// temperature 0, the near-range offset at 260, and the linear and RT corrections.
#include "compensation/VeyraAdmCompensation.h"

#include <gtest/gtest.h>

using tovik::lt::AdmData;
using tovik::lt::AdmParameters;
using tovik::lt::VeyraAdmCompensation;

namespace {

// Counts of ADM temperature 1 for a voltage: counts / 32768 * 2.5.
float Counts(double volts) { return static_cast<float>(volts / 2.5 * 32768.0); }
float Volts(float counts) { return counts * 3.0517578125e-05F * 2.5F; }

AdmData Sample(std::uint32_t heartbeat, float distance, float temperature_counts, float air,
               float rate_counts = 0.0F) {
  AdmData in;
  in.heartbeat = heartbeat;
  in.distance = distance;
  in.adm_temperature1 = temperature_counts;
  in.air_temperature = air;
  in.adm_thermal_rate = rate_counts;
  in.adm_intensity = 20000.0F;
  return in;
}

// Tc = 10 T (T in volts), warm-up threshold 0: the excess is reached when 10 T >= air.
// Unsettled form: a - (T - T0) * 1; steady form: a - (T - T0) * 0.5 - s.
AdmParameters Thermal() {
  AdmParameters p;
  p.temperature_conversion_factors[0] = 10.0F;
  p.temperature_conversion_factors[1] = 0.0F;
  p.thermal_warmup_threshold = 0.0F;
  p.thermal_comp_values[0] = 1.0F;
  p.thermal_comp_values[1] = 0.5F;
  p.thermal_rate_break_point = 0.01F;
  p.adm_max_wait_time = 0.5F;
  return p;
}

}  // namespace

// At or below 310 000 ms without the excess the unsettled form holds and the last unsettled time
// follows the heartbeat; an air temperature of 0 counts as 20.
TEST(VeyraAdmCompensationTest, ThermalChoiceBeforeSettling) {
  VeyraAdmCompensation adm(Thermal());
  const float t0 = Counts(1.0);   // Tc = 10: below air 20
  const float t1 = Counts(1.25);  // Tc = 12.5
  EXPECT_FLOAT_EQ(adm.Compute(Sample(1000, 5000.0F, t0, 20.0F)).distance, 5000.0F);
  const float change = Volts(t1) - Volts(t0);
  EXPECT_FLOAT_EQ(adm.Compute(Sample(310000, 5000.0F, t1, 20.0F)).distance, 5000.0F - change);
  EXPECT_FLOAT_EQ(adm.LastUnsettledHours(), 310000.0F / 1000.0F / 3600.0F);
  // Air 0 counts as 20: still no excess, still the unsettled form.
  EXPECT_FLOAT_EQ(adm.Compute(Sample(310000, 5000.0F, t1, 0.0F)).distance, 5000.0F - change);
  // Air 10 (a real reading): 12.5 >= 10 is the excess, the steady form, which starts where the
  // unsettled form stands.
  EXPECT_FLOAT_EQ(adm.Compute(Sample(310000, 5000.0F, t1, 10.0F)).distance, 5000.0F - change);
  const float t2 = Counts(1.5);
  const float change2 = Volts(t2) - Volts(t0);
  EXPECT_FLOAT_EQ(adm.Compute(Sample(310000, 5000.0F, t2, 10.0F)).distance,
                  5000.0F - change2 * 0.5F - change * 0.5F);
  EXPECT_FALSE(adm.IsSettled());
}

// Past 310 000 ms: a thermal rate above the break point keeps it unsettled; below it the ADM
// settles, and picks the unsettled form only within the maximum wait time and 2.5 h.
TEST(VeyraAdmCompensationTest, ThermalChoiceAfter310000) {
  const float t0 = Counts(1.0);
  const float t1 = Counts(1.25);
  const float change = Volts(t1) - Volts(t0);
  {
    VeyraAdmCompensation adm(Thermal());
    adm.Compute(Sample(1000, 5000.0F, t0, 20.0F));
    // |rate| above 0.01 V: unsettled, the time remembered.
    EXPECT_FLOAT_EQ(adm.Compute(Sample(310001, 5000.0F, t1, 20.0F, 1000.0F)).distance,
                    5000.0F - change);
    EXPECT_FALSE(adm.IsSettled());
    // Rate low 0.1 h later: settles, within the wait time: unsettled form.
    EXPECT_FLOAT_EQ(adm.Compute(Sample(670001, 5000.0F, t1, 20.0F)).distance, 5000.0F - change);
    EXPECT_TRUE(adm.IsSettled());
  }
  {
    VeyraAdmCompensation adm(Thermal());
    adm.Compute(Sample(1000, 5000.0F, t0, 20.0F));
    // First sample past 310 000 ms 0.6 h after the last unsettled one: the steady form.
    const float steady = adm.Compute(Sample(2200000, 5000.0F, t1, 20.0F)).distance;
    EXPECT_TRUE(adm.IsSettled());
    EXPECT_FLOAT_EQ(steady, 5000.0F - change);  // joined where it starts
    const float t2 = Counts(1.5);
    const float change2 = Volts(t2) - Volts(t0);
    // Settled without excess: the unsettled form again.
    EXPECT_FLOAT_EQ(adm.Compute(Sample(2300000, 5000.0F, t2, 20.0F)).distance, 5000.0F - change2);
  }
}

// Below 260 the near-range offset is subtracted, at 260 not; linear and RT corrections.
TEST(VeyraAdmCompensationTest, NearRangeAndLinearCorrection) {
  AdmParameters p;
  p.initial_rt_offset = 0.5F;  // the near-range offset
  VeyraAdmCompensation adm(p);
  EXPECT_FLOAT_EQ(adm.Compute(Sample(1000, 259.999F, 0.0F, 20.0F)).distance, 259.999F - 0.5F);
  EXPECT_FLOAT_EQ(adm.Compute(Sample(1000, 260.0F, 0.0F, 20.0F)).distance, 260.0F);
  adm.SetRtOffset(0.25F);
  EXPECT_FLOAT_EQ(adm.GetRtOffset(), 0.25F);
  EXPECT_FLOAT_EQ(adm.Compute(Sample(1000, 1000.0F, 0.0F, 20.0F)).distance, 999.75F);

  AdmParameters linear;
  linear.linear_coefficients[0] = 1e-4F;  // k
  linear.linear_coefficients[1] = 0.3F;   // c
  VeyraAdmCompensation lin(linear);
  const AdmData out = lin.Compute(Sample(1000, 1000.0F, 16384.0F, 20.0F));
  EXPECT_NEAR(out.distance, 1000.0 - (0.1 + 0.3), 1e-4);
  // Housekeeping in volts, the temperatures too.
  EXPECT_FLOAT_EQ(out.adm_temperature1, 1.25F);
  EXPECT_FLOAT_EQ(out.adm_intensity, Volts(20000.0F));
}
