// Tests of the raw sample record: defaults, dump line columns and header.
#include "core/RawData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/DumpColumns.h"

namespace {

using tovik::lt::AccessoryKind;
using tovik::lt::RawData;
using tovik::lt::TrackerOperationMode;
using tovik::testing::ColumnIndex;
using tovik::testing::Columns;

// Floats are written in fixed notation with eight decimals, so 1.5f shows as "1.50000000".
// operator<< writes no line end, which is why the fast-formatter test adds "\n" before comparing.
std::string Line(const RawData& data) {
  std::ostringstream out;
  out << std::fixed;
  out.precision(8);
  out << data;
  return out.str();
}

// A default RawData has weather defaults of 20, 760 and 50, and zero tracker fields. With no TTL
// or diagnostic block available, the line still has the full column count.
TEST(RawDataTest, DefaultsAndDefaultLine) {
  const RawData data;
  EXPECT_EQ(data.weather.temperature, 20.0f);
  EXPECT_EQ(data.weather.pressure, 760.0f);
  EXPECT_EQ(data.weather.humidity, 50.0f);
  EXPECT_EQ(data.weather.spare4, 0.0f);
  // Columns are found by their header name through ColumnIndex, so these checks do not depend on
  // where a column sits in the line.
  const auto header = Columns(tovik::lt::GetRawDataHeader());
  const auto line = Columns(Line(data));
  // Both counts are asserted first, so an index taken from the header always lies inside the
  // line's column vector.
  ASSERT_EQ(header.size(), 62u);
  ASSERT_EQ(line.size(), 62u);
  // The operation mode prints with its "TrackerOperationMode_" prefix. The accessory prints as the
  // bare enumerator name, and the boolean flags print as 0 or 1.
  EXPECT_EQ(line[ColumnIndex(header, "Operation mode")], "TrackerOperationMode_Idle");
  EXPECT_EQ(line[ColumnIndex(header, "Accessory")], "Tracker");
  EXPECT_EQ(line[ColumnIndex(header, "Is TTL Available")], "0");
  EXPECT_EQ(line[ColumnIndex(header, "Is Diagnostic Data Available")], "0");
  EXPECT_EQ(line[ColumnIndex(header, "RT EL angle")], "0.00000000");
  EXPECT_EQ(line[ColumnIndex(header, "RT Heartbeat")], "0");
}

// One value is set in each block (tracker, TTL, WKORA, diagnostic), and each must appear under its
// own header, not shifted by a neighbour.
TEST(RawDataTest, ValuesLandUnderTheirColumns) {
  RawData data;
  data.tracker.heartbeat = 1234;
  data.tracker.operation_mode = TrackerOperationMode::Track;
  data.tracker.el_angle = 1.5f;
  data.tracker.system_status = 9;  // a tab as a character would break the line
  data.tracker.adm_frequency = 77;
  data.ttl_available = true;
  data.ttl.trigger_counter = 55;
  data.ttl.adm_distance = 2.25f;
  data.accessory = AccessoryKind::WKORA;
  data.wkora.el_angle = -3;
  data.wkora.psd_intensity = 4;
  data.wkora.ttl_counter = 10;
  data.wkora.pic_status = 200;
  data.wkora.message_counter = 13;
  data.diagnostic_available = true;
  data.diagnostic.el_r1_sine = 200;
  data.diagnostic.az_diff = 0.5f;
  data.diagnostic.camera_intensity = 8.0f;
  const auto header = Columns(tovik::lt::GetRawDataHeader());
  const auto line = Columns(Line(data));
  ASSERT_EQ(line.size(), header.size());
  // The expected text shows the formatting rules: byte fields such as "Sys status" and "PIC
  // status" print as decimal numbers, signed fields keep their minus sign, and floats use eight
  // decimals.
  const std::pair<const char*, const char*> expected[] = {
      {"RT Heartbeat", "1234"},
      {"Operation mode", "TrackerOperationMode_Track"},
      {"RT EL angle", "1.50000000"},
      {"Sys status", "9"},
      {"ADM frequency", "77"},
      {"Is TTL Available", "1"},
      {"Trigger Counter", "55"},
      {"TTL ADM Distance", "2.25000000"},
      {"Accessory", "WKORA"},
      {"KORA EL angle", "-3"},
      {"KORA PSD intensity", "4"},
      {"KORA TTL Counter", "10"},
      {"PIC status", "200"},
      {"Message counter", "13"},
      {"Is Diagnostic Data Available", "1"},
      {"EL R1 sine", "200"},
      {"AZ diff", "0.50000000"},
      {"Seekcam Intensity", "8.00000000"}};
  // Streaming the column name into the failure message tells which pair failed.
  for (const auto& [column, value] : expected)
    EXPECT_EQ(line[ColumnIndex(header, column)], value) << column;
}

// A KORA sample's six-DoF columns hold the KORA block, not the empty wireless block.
TEST(RawDataTest, KoraSampleWritesItsOwnBlock) {
  // With the accessory set to KORA, the shared KORA columns take data.kora. "PIC status" is set
  // only on wkora elsewhere, so here it stays at its default of 0.
  RawData data;
  data.accessory = AccessoryKind::KORA;
  data.kora.el_angle = 111;
  data.kora.gyro_z = -7;
  data.kora.ttl_counter = 3;
  const auto header = Columns(tovik::lt::GetRawDataHeader());
  const auto line = Columns(Line(data));
  EXPECT_EQ(line[ColumnIndex(header, "Accessory")], "KORA");
  EXPECT_EQ(line[ColumnIndex(header, "KORA EL angle")], "111");
  EXPECT_EQ(line[ColumnIndex(header, "Gyro Z")], "-7");
  EXPECT_EQ(line[ColumnIndex(header, "KORA TTL Counter")], "3");
  EXPECT_EQ(line[ColumnIndex(header, "PIC status")], "0");
}

// Operation mode 11 and accessory 6 are treated by this test as values without a name. Such values
// empty their column's text but keep the column, so the count stays at 62.
TEST(RawDataTest, ValuesWithoutANameWriteAnEmptyColumn) {
  RawData data;
  data.tracker.operation_mode = static_cast<TrackerOperationMode>(11);
  data.accessory = static_cast<AccessoryKind>(6);
  const auto header = Columns(tovik::lt::GetRawDataHeader());
  const auto line = Columns(Line(data));
  ASSERT_EQ(line.size(), 62u);
  EXPECT_EQ(line[ColumnIndex(header, "Operation mode")], "");
  EXPECT_EQ(line[ColumnIndex(header, "Accessory")], "");
  // The name lookup for a named value returns the same prefixed text that the dump line prints.
  EXPECT_STREQ(tovik::lt::TrackerOperationModeName(TrackerOperationMode::Preload),
               "TrackerOperationMode_Preload");
}

// The dump writer's own formatter gives the stream's text character for character, for ordinary
// values and for the edges of each type.
struct FastLineCase {
  // This is printed by PrintTo and used by the suite's name generator, so it must be a valid gtest
  // name.
  const char* name;
  RawData data;
};

// gtest finds this overload by argument-dependent lookup, so failures show the case name instead
// of RawData's raw bytes.
void PrintTo(const FastLineCase& c, std::ostream* os) { *os << c.name; }

// Every field is derived from f, i and byte, so edge values reach floats, 16-bit fields, unsigned
// fields and bytes together. For the Ordinary case (i = 4242): psd_y is -4242, adm_thermal_rate is
// 29694, and both flags are false, because 4242 is even and divisible by 3.
RawData Filled(float f, std::int32_t i, std::uint8_t byte, AccessoryKind accessory,
               TrackerOperationMode mode) {
  // Wrapping arithmetic: the extreme cases pass INT_MIN, whose plain negation is undefined.
  const auto times = [i](std::int32_t m) {
    // The multiplication is done in unsigned arithmetic, modulo 2^32, and converted back. For i =
    // INT_MIN and m = -1, the result wraps to INT_MIN instead of overflowing.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(i) * static_cast<std::uint32_t>(m));
  };
  RawData d;
  d.accessory = accessory;
  // For negative i, i % 2 is -1, so Tiny (i = -1) still sets the flag.
  d.ttl_available = i % 2 != 0;
  d.diagnostic_available = i % 3 != 0;
  d.tracker.heartbeat = static_cast<std::uint32_t>(i);
  d.tracker.operation_mode = mode;
  d.tracker.el_angle = f;
  d.tracker.az_angle = -f;
  // The narrowing casts keep the low 16 bits. For kIntMax, psd_intensity becomes 65535 and psd_x
  // becomes -1.
  d.tracker.psd_intensity = static_cast<std::uint16_t>(i);
  d.tracker.psd_x = static_cast<std::int16_t>(i);
  d.tracker.psd_y = static_cast<std::int16_t>(times(-1));
  // For the Largest case, f * 3 overflows to infinity, so finite and infinite fields occur in one
  // line.
  d.tracker.laser_distance = f * 3.0f;
  d.tracker.adm_thermal_rate = static_cast<std::int16_t>(times(7));
  d.tracker.level_x = static_cast<std::int16_t>(times(-3));
  d.tracker.adm_distance = f / 7.0f;
  d.tracker.system_status = byte;
  d.tracker.optical_temperature1 = f * 0.1f;
  d.tracker.optical_temperature2 = -f * 0.01f;
  d.tracker.optical_reference_switch = static_cast<std::uint32_t>(i) * 3u;
  d.tracker.adm_frequency = static_cast<std::uint32_t>(times(-1));
  d.ttl.heartbeat = static_cast<std::uint32_t>(i) + 1u;
  d.ttl.trigger_counter = static_cast<std::uint32_t>(i) * 5u;
  d.ttl.psd_x = static_cast<std::int16_t>(i / 2);
  d.ttl.el_angle = f * 2.0f;
  d.ttl.az_angle = f * -4.0f;
  d.ttl.adm_distance = f + 1.0f;
  // The shared fields are written into both blocks through a RawKoraData pointer. Whichever block
  // the accessory selects then carries the test data.
  for (auto* k : {&d.kora, static_cast<tovik::lt::RawKoraData*>(&d.wkora)}) {
    k->el_angle = i;
    k->az_angle = times(-1);
    k->level1 = static_cast<std::int16_t>(i);
    k->gyro_x = times(11);
    k->gyro_z = times(-13);
    k->gyro_temperature = static_cast<std::uint16_t>(i);
    k->status = static_cast<std::uint16_t>(times(2));
    k->ttl_counter = byte;
  }
  d.wkora.pic_status = byte;
  // byte + 1 is an int, so for byte 255 (the Tiny case) the cast wraps the value to 0.
  d.wkora.message_counter = static_cast<std::uint8_t>(byte + 1);
  d.diagnostic.el_r1_sine = byte;
  d.diagnostic.az_r2_cos = static_cast<std::uint8_t>(255 - byte);
  d.diagnostic.el_diff = f * 0.5f;
  d.diagnostic.az_diff = -f;
  // This scaling pushes small inputs further down and large ones up. 1e-40f times 1e-3 underflows
  // toward zero, and float max times 1e3 becomes infinity.
  d.diagnostic.camera_centroid_y = f * 1e-3f;
  d.diagnostic.camera_intensity = f * 1e3f;
  return d;
}

class FastLineTest : public ::testing::TestWithParam<FastLineCase> {};

TEST_P(FastLineTest, EqualsTheStreamLine) {
  // The buffer is exactly kRawDataLineMax bytes. FormatRawDataLine returns one past the last
  // character written, and no terminator is needed because the text is read as [begin, end).
  char buffer[tovik::lt::kRawDataLineMax];
  const char* const begin = buffer;
  const char* end = tovik::lt::FormatRawDataLine(GetParam().data, buffer);
  // This is checked before the range is read, so a formatter that writes past the buffer fails
  // here.
  ASSERT_LE(end - begin, static_cast<std::ptrdiff_t>(sizeof buffer));
  // The fast formatter ends its line with '\n', and the stream form does not.
  EXPECT_EQ(std::string(begin, end), Line(GetParam().data) + "\n");
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kIntMin = std::numeric_limits<std::int32_t>::min();

// Each case pairs a different accessory and mode, so many enumerator names are covered.
// UnnamedValues covers the empty-name path. The lambda turns each case's name into the test's
// suffix.
INSTANTIATE_TEST_SUITE_P(
    Values, FastLineTest,
    ::testing::Values(
        FastLineCase{"Default", RawData{}},
        FastLineCase{"Ordinary", Filled(123.456789f, 4242, 9, AccessoryKind::WKORA,
                                        TrackerOperationMode::Track)},
        FastLineCase{"Kora", Filled(-0.333333343f, 77, 10, AccessoryKind::KORA,
                                    TrackerOperationMode::Search)},
        FastLineCase{"RoundingAtTheLastDecimal",
                     Filled(0.123456785f, 1, 0, AccessoryKind::Tracker, TrackerOperationMode::Idle)},
        FastLineCase{"Tiny", Filled(1e-9f, -1, 255, AccessoryKind::Lumo2,
                                    TrackerOperationMode::Preload)},
        FastLineCase{"Subnormal", Filled(1e-40f, 3, 128, AccessoryKind::Nerit3D,
                                         TrackerOperationMode::AdmSearch)},
        FastLineCase{"NegativeZero",
                     Filled(-0.0f, 0, 1, AccessoryKind::Lumo, TrackerOperationMode::Position)},
        FastLineCase{"Largest", Filled(std::numeric_limits<float>::max(), kIntMax, 255,
                                       AccessoryKind::WKORA, TrackerOperationMode::TachTune)},
        FastLineCase{"Lowest", Filled(std::numeric_limits<float>::lowest(), kIntMin, 0,
                                      AccessoryKind::KORA, TrackerOperationMode::TrackIdle)},
        FastLineCase{"Infinite", Filled(kInf, 5, 2, AccessoryKind::Tracker,
                                        TrackerOperationMode::CameraSearch)},
        FastLineCase{"NotANumber", Filled(kNaN, 6, 3, AccessoryKind::Tracker,
                                          TrackerOperationMode::IndexSearch)},
        FastLineCase{"NegativeNotANumber", Filled(-kNaN, 7, 4, AccessoryKind::WKORA,
                                                  TrackerOperationMode::ServoFirstUse)},
        FastLineCase{"UnnamedValues",
                     Filled(2.5f, 8, 5, static_cast<AccessoryKind>(9),
                            static_cast<TrackerOperationMode>(200))}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
