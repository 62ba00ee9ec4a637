// Tests of the raw sample record: defaults, dump line columns and header.
#include "core/RawData.h"

#include <gtest/gtest.h>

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

std::string Line(const RawData& data) {
  std::ostringstream out;
  out << std::fixed;
  out.precision(8);
  out << data;
  return out.str();
}

TEST(RawDataTest, DefaultsAndDefaultLine) {
  const RawData data;
  EXPECT_EQ(data.weather.temperature, 20.0f);
  EXPECT_EQ(data.weather.pressure, 760.0f);
  EXPECT_EQ(data.weather.humidity, 50.0f);
  EXPECT_EQ(data.weather.spare4, 0.0f);
  const auto header = Columns(tovik::lt::GetRawDataHeader());
  const auto line = Columns(Line(data));
  ASSERT_EQ(header.size(), 62u);
  ASSERT_EQ(line.size(), 62u);
  EXPECT_EQ(line[ColumnIndex(header, "Operation mode")], "TrackerOperationMode_Idle");
  EXPECT_EQ(line[ColumnIndex(header, "Accessory")], "Tracker");
  EXPECT_EQ(line[ColumnIndex(header, "Is TTL Available")], "0");
  EXPECT_EQ(line[ColumnIndex(header, "Is Diagnostic Data Available")], "0");
  EXPECT_EQ(line[ColumnIndex(header, "RT EL angle")], "0.00000000");
  EXPECT_EQ(line[ColumnIndex(header, "RT Heartbeat")], "0");
}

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
  for (const auto& [column, value] : expected)
    EXPECT_EQ(line[ColumnIndex(header, column)], value) << column;
}

// A KORA sample's six-DoF columns hold the KORA block, not the empty wireless block.
TEST(RawDataTest, KoraSampleWritesItsOwnBlock) {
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

TEST(RawDataTest, ValuesWithoutANameWriteAnEmptyColumn) {
  RawData data;
  data.tracker.operation_mode = static_cast<TrackerOperationMode>(11);
  data.accessory = static_cast<AccessoryKind>(6);
  const auto header = Columns(tovik::lt::GetRawDataHeader());
  const auto line = Columns(Line(data));
  ASSERT_EQ(line.size(), 62u);
  EXPECT_EQ(line[ColumnIndex(header, "Operation mode")], "");
  EXPECT_EQ(line[ColumnIndex(header, "Accessory")], "");
  EXPECT_STREQ(tovik::lt::TrackerOperationModeName(TrackerOperationMode::Preload),
               "TrackerOperationMode_Preload");
}

}  // namespace
