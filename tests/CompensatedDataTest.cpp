// Tests of the compensated sample record: defaults, dump line columns, header and flag form.
#include "core/CompensatedData.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/DumpColumns.h"

namespace {

using tovik::lt::AccessoryKind;
using tovik::lt::CompensatedData;
using tovik::lt::TrackerOpMode;
using tovik::testing::ColumnIndex;
using tovik::testing::Columns;

// A default record reads as not measuring: no valid distance, not tracking, not warmed up, a
// pressure of 760 and the Tracker accessory.
TEST(CompensatedDataTest, Defaults) {
  const CompensatedData data;
  EXPECT_TRUE(data.tracker.distance_not_valid);
  EXPECT_TRUE(data.tracker.not_tracking);
  EXPECT_TRUE(data.tracker.optical_reference_active);
  EXPECT_FALSE(data.tracker.warmed_up);
  EXPECT_EQ(data.weather.pressure, 760.0f);
  EXPECT_EQ(data.accessory, AccessoryKind::Tracker);
}

// With std::fixed and precision 8, floats print as in 1.25000000; header and line must both split
// into 48 columns, so each value lines up with its name.
TEST(CompensatedDataTest, HeaderAndLinesHaveTheSameColumns) {
  CompensatedData data;
  data.tracker.heartbeat = 5;
  data.tracker.x = 1.25f;
  data.ttl_available = true;
  data.ttl.z = -2.0f;
  data.accessory = AccessoryKind::KORA;
  data.kora.pitch = 1.0f;
  data.kora.yaw = 2.0f;
  data.kora.roll = 3.0f;
  data.kora.operation_mode = TrackerOpMode::Tracking;
  data.kora.el_out_of_range = true;
  data.kora.pic_status = 200;
  data.kora.message_counter = 9;
  std::ostringstream out;
  out << std::fixed;
  out.precision(8);
  out << data;
  const auto header = Columns(tovik::lt::GetCompensatedDataHeader());
  const auto line = Columns(out.str());
  ASSERT_EQ(header.size(), 48u);
  ASSERT_EQ(line.size(), 48u);
  // The flag forms differ by column: the TTL flag prints as 1, while the KORA range flags print as
  // true or false; the tracker's "Operation Mode" keeps its Idle default, while the KORA
  // "Operation mode" shows Tracking.
  const std::pair<const char*, const char*> expected[] = {
      {"Heartbeat", "5"},
      {"Operation Mode", "TrackerOperationMode_Idle"},
      {"X", "1.25000000"},
      {"Is TTL Data Available", "1"},
      {"TTL Z", "-2.00000000"},
      {"Accessory", "KORA"},
      {"Pitch", "1.00000000"},
      {"Yaw", "2.00000000"},
      {"Roll", "3.00000000"},
      {"Operation mode", "Tracking"},
      {"Level X Out of range", "false"},
      {"EL out of range", "true"},
      {"PIC status", "200"},
      {"Message counter", "9"}};
  // Each failure message names its column.
  for (const auto& [column, value] : expected)
    EXPECT_EQ(line[ColumnIndex(header, column)], value) << column;
}

// Every line of a file writes its flag columns the same way, however many lines came before.
TEST(CompensatedDataTest, FlagColumnsKeepTheirFormOnLaterLines) {
  CompensatedData data;
  data.ttl_available = true;
  // A mode value of 6 is written as an empty Operation mode column.
  data.kora.operation_mode = static_cast<TrackerOpMode>(6);
  std::ostringstream out;
  out << std::fixed;
  out.precision(8);
  out << data << '\n' << data << '\n';
  std::istringstream in(out.str());
  std::string first;
  std::string second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, second);
  const auto header = Columns(tovik::lt::GetCompensatedDataHeader());
  const auto columns = Columns(second);
  EXPECT_EQ(columns[ColumnIndex(header, "Is TTL Data Available")], "1");
  EXPECT_EQ(columns[ColumnIndex(header, "Level Y Out of range")], "false");
  EXPECT_EQ(columns[ColumnIndex(header, "Operation mode")], "");
  // Writing a record leaves boolalpha unset on the stream, so the true/false columns of one line
  // cannot change the 1/0 columns of the next.
  EXPECT_FALSE(out.flags() & std::ios::boolalpha);
}

}  // namespace
