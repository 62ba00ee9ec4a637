// Tests of the legacy real-time packet decoders: every layout at its byte offsets, lengths,
// checksums, the weather cache and the two reply methods.
#include "link/LegacyRealTimePacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "LegacyRealTimeEncoder.h"

namespace {

using tovik::lt::CrcTable;
using tovik::lt::DecodeSixDTrackerPacket;
using tovik::lt::LegacyPacketKind;
using tovik::lt::RawData;
using tovik::lt::WeatherStationData;
using Bytes = std::vector<std::uint8_t>;

// Built on first use and shared by every test in this file.
const CrcTable& Table() {
  static const CrcTable table = tovik::lt::MakeCrcTable();
  return table;
}

// Joins size bytes from offset, lowest byte first, into one value: {0x34, 0x12} with size 2 gives
// 0x1234.
std::uint32_t Le(const Bytes& body, std::size_t offset, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i)
    value |= static_cast<std::uint32_t>(body[offset + i]) << (8 * i);
  return value;
}

// Float fields are compared by bit pattern, so the check is byte-exact and matches what Le reads
// from the body.
std::uint32_t Bits(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// A field of a decoded sample and where the layout puts it in the body.
struct Field {
  std::string name;
  std::size_t offset;
  std::size_t size;
  std::function<std::uint32_t(const RawData&)> get;
};

// I16 goes through uint16, so a signed -2 becomes 0xFFFE, as Le reads it, and not 0xFFFFFFFE. U
// casts directly, and F takes the float's bits.
#define U(expr) [](const RawData& s) { return static_cast<std::uint32_t>(expr); }
#define I16(expr) \
  [](const RawData& s) { return static_cast<std::uint32_t>(static_cast<std::uint16_t>(expr)); }
#define F(expr) [](const RawData& s) { return Bits(expr); }

// method, sub and fourth are written to body bytes 2, 1 and 3, and model is passed to the decoder.
// length is the exact body size the layout needs, and accessory, ttl and diagnostic are what the
// decoded sample must report.
struct Layout {
  std::string name;
  std::uint8_t method;
  std::uint16_t model;
  std::uint8_t sub;
  std::uint8_t fourth;
  std::size_t length;
  std::uint8_t accessory;
  bool ttl;
  bool diagnostic;
  std::vector<Field> fields;
};

// Lets gtest show a layout by its name in failure messages.
void PrintTo(const Layout& c, std::ostream* os) { *os << c.name; }

// Body of the given length with distinct field bytes (none a marker byte) and a correct CRC.
Bytes PatternBody(const Layout& layout) {
  // The first four bytes are the header: 0x9A, then sub, method and fourth.
  Bytes body(layout.length);
  body[0] = 0x9A;
  body[1] = layout.sub;
  body[2] = layout.method;
  body[3] = layout.fourth;
  // Each field byte is (i * 37 + 11) % 0x7F, so it is below 0x7F and never a marker byte; byte 4,
  // for instance, is 159 % 127 = 32.
  for (std::size_t i = 4; i < body.size(); ++i)
    body[i] = static_cast<std::uint8_t>((i * 37 + 11) % 0x7F);
  tovik::tools::StampChecksum(body);
  return body;
}

const std::vector<Layout>& Layouts() {
  // Each row gives header values, the expected length and a selection of fields with their
  // offsets. The same method can change with model and sub: method 54 on model 40 is 66 bytes when
  // sub is 1 and 50 when it is 0, and on model 80 it is 6 bytes with no fields to check. Some
  // offsets are shared, such as ProbeTtl's PSD Y and TTL PSD Y at 28, and KoraTtl's TTL ADM
  // distance at the tracker's 43.
  static const std::vector<Layout> layouts = {
      {"Tracker60",
       54,
       60,
       1,
       0xFF,
       66,
       0,
       false,
       false,
       {{"heartbeat", 4, 4, U(s.tracker.heartbeat)},
        {"operation mode", 8, 1, U(s.tracker.operation_mode)},
        {"EL", 9, 4, F(s.tracker.el_angle)},
        {"AZ", 13, 4, F(s.tracker.az_angle)},
        {"PSD intensity", 17, 2, U(s.tracker.psd_intensity)},
        {"PSD X", 19, 2, I16(s.tracker.psd_x)},
        {"PSD Y", 23, 2, I16(s.tracker.psd_y)},
        {"laser distance", 25, 4, F(s.tracker.laser_distance)},
        {"level X", 31, 2, I16(s.tracker.level_x)},
        {"laser tube temperature", 41, 2, U(s.tracker.laser_tube_temperature)},
        {"ADM distance", 43, 4, F(s.tracker.adm_distance)},
        {"system status", 47, 1, U(s.tracker.system_status)},
        {"optical temperature 1", 48, 4, F(s.tracker.optical_temperature1)},
        {"optical reference switch", 56, 4, U(s.tracker.optical_reference_switch)},
        {"ADM frequency", 60, 4, U(s.tracker.adm_frequency)}}},
      {"Tracker70",
       54,
       70,
       0,
       0xFF,
       66,
       0,
       false,
       false,
       {{"ADM frequency", 60, 4, U(s.tracker.adm_frequency)}}},
      {"Tracker40Full",
       54,
       40,
       1,
       0xFF,
       66,
       0,
       false,
       false,
       {{"ADM frequency", 60, 4, U(s.tracker.adm_frequency)}}},
      {"Tracker40Short",
       54,
       40,
       0,
       0xFF,
       50,
       0,
       false,
       false,
       {{"heartbeat", 4, 4, U(s.tracker.heartbeat)},
        {"ADM distance", 43, 4, F(s.tracker.adm_distance)},
        {"system status", 47, 1, U(s.tracker.system_status)}}},
      {"NoTrackerBlockModel80", 54, 80, 1, 0xFF, 6, 0, false, false, {}},
      {"AccessoryNone",
       57,
       60,
       1,
       1,
       66,
       0,
       false,
       false,
       {{"heartbeat", 4, 4, U(s.tracker.heartbeat)}}},
      {"AccessoryKora",
       57,
       60,
       1,
       3,
       101,
       3,
       false,
       false,
       {{"KORA EL", 64, 4, U(s.kora.el_angle)},
        {"KORA level 2", 74, 2, I16(s.kora.level2)},
        {"KORA gyro Z", 84, 4, U(s.kora.gyro_z)},
        {"KORA PSD intensity", 94, 2, U(s.kora.psd_intensity)},
        {"KORA TTL counter", 98, 1, U(s.kora.ttl_counter)}}},
      {"AccessoryWKora",
       57,
       60,
       1,
       5,
       103,
       5,
       false,
       false,
       {{"WKORA AZ", 68, 4, U(s.wkora.az_angle)},
        {"WKORA TTL counter", 98, 1, U(s.wkora.ttl_counter)},
        {"PIC status", 99, 1, U(s.wkora.pic_status)},
        {"message counter", 100, 1, U(s.wkora.message_counter)}}},
      {"AccessoryProbe",
       57,
       60,
       1,
       2,
       116,
       2,
       false,
       false,
       {{"probe value", 64, 4, U(s.probe.value32)},
        {"probe byte 3", 71, 1, U(s.probe.bytes[3])},
        {"probe float 2", 76, 4, F(s.probe.floats[1])},
        {"probe word 0", 80, 2, U(s.probe.word0)},
        {"probe pair 1", 89, 1, U(s.probe.pair[1])},
        {"A[0]", 90, 2, I16(s.probe.array_a[0])},
        {"A[7]", 98, 2, I16(s.probe.array_a[7])},
        {"last word", 106, 2, I16(s.probe.last_word)},
        {"A[4]", 108, 2, I16(s.probe.array_a[4])},
        {"A[6]", 112, 2, I16(s.probe.array_a[6])}}},
      {"AccessoryKoraTtl",
       59,
       60,
       1,
       3,
       127,
       3,
       true,
       false,
       {{"KORA TTL counter", 98, 1, U(s.kora.ttl_counter)},
        {"TTL heartbeat", 99, 4, U(s.ttl.heartbeat)},
        {"TTL ADM distance", 121, 4, F(s.ttl.adm_distance)}}},
      {"AccessoryKoraTtlShort40",
       59,
       40,
       0,
       3,
       111,
       3,
       true,
       false,
       {{"KORA EL", 48, 4, U(s.kora.el_angle)}, {"TTL heartbeat", 83, 4, U(s.ttl.heartbeat)}}},
      {"TrackerTtl",
       111,
       60,
       1,
       0xFF,
       92,
       0,
       true,
       false,
       {{"TTL heartbeat", 64, 4, U(s.ttl.heartbeat)},
        {"TTL trigger counter", 68, 4, U(s.ttl.trigger_counter)},
        {"TTL PSD X", 72, 2, I16(s.ttl.psd_x)},
        {"TTL PSD intensity", 76, 2, U(s.ttl.psd_intensity)},
        {"TTL EL", 78, 4, F(s.ttl.el_angle)},
        {"TTL ADM distance", 86, 4, F(s.ttl.adm_distance)}}},
      {"Diagnostic",
       179,
       60,
       1,
       0xFF,
       102,
       0,
       false,
       true,
       {{"EL R1 sine", 64, 1, U(s.diagnostic.el_r1_sine)},
        {"AZ R2 cos", 71, 1, U(s.diagnostic.az_r2_cos)},
        {"AZ speed", 72, 4, F(s.diagnostic.az_speed)},
        {"EL speed", 76, 4, F(s.diagnostic.el_speed)},
        {"AZ diff", 80, 4, F(s.diagnostic.az_diff)},
        {"EL diff", 84, 4, F(s.diagnostic.el_diff)},
        {"centroid Y", 88, 4, F(s.diagnostic.camera_centroid_y)},
        {"camera intensity", 96, 4, F(s.diagnostic.camera_intensity)}}},
      {"Probe",
       60,
       60,
       1,
       0xFF,
       158,
       2,
       false,
       false,
       {{"heartbeat", 4, 4, U(s.tracker.heartbeat)},
        {"EL", 8, 4, F(s.tracker.el_angle)},
        {"laser distance", 16, 4, F(s.tracker.laser_distance)},
        {"PSD intensity", 24, 2, U(s.tracker.psd_intensity)},
        {"PSD X", 26, 2, I16(s.tracker.psd_x)},
        {"laser tube temperature", 38, 2, U(s.tracker.laser_tube_temperature)},
        {"ADM distance", 40, 4, F(s.tracker.adm_distance)},
        {"probe value", 44, 4, U(s.probe.value32)},
        {"probe float 1", 52, 4, F(s.probe.floats[0])},
        {"probe word 0", 68, 2, U(s.probe.word0)},
        {"probe pair 0", 72, 1, U(s.probe.pair[0])},
        {"operation mode", 74, 1, U(s.tracker.operation_mode)},
        {"system status", 75, 1, U(s.tracker.system_status)},
        {"optical temperature 2", 80, 4, F(s.tracker.optical_temperature2)},
        {"ADM frequency", 88, 4, U(s.tracker.adm_frequency)},
        {"A[0]", 92, 2, I16(s.probe.array_a[0])},
        {"A[13]", 118, 2, I16(s.probe.array_a[13])},
        {"last word", 120, 2, I16(s.probe.last_word)},
        {"B[0]", 122, 2, I16(s.probe.array_b[0])},
        {"B[13]", 148, 2, I16(s.probe.array_b[13])},
        {"word 1", 150, 2, I16(s.probe.words[0])},
        {"word 3", 154, 2, I16(s.probe.words[2])}}},
      {"ProbeTtl",
       66,
       60,
       1,
       0xFF,
       178,
       2,
       true,
       false,
       {{"PSD Y", 28, 2, I16(s.tracker.psd_y)},
        {"TTL PSD Y", 28, 2, I16(s.ttl.psd_y)},
        {"operation mode", 74, 1, U(s.tracker.operation_mode)},
        {"A[0]", 76, 2, I16(s.probe.array_a[0])},
        {"last word", 104, 2, I16(s.probe.last_word)},
        {"B[13]", 132, 2, I16(s.probe.array_b[13])},
        {"word 3", 138, 2, I16(s.probe.words[2])},
        {"TTL heartbeat", 140, 4, U(s.ttl.heartbeat)},
        {"TTL laser distance", 144, 4, F(s.ttl.laser_distance)},
        {"TTL EL", 148, 4, F(s.ttl.el_angle)},
        {"TTL AZ", 152, 4, F(s.ttl.az_angle)},
        {"optical temperature 1", 160, 4, F(s.tracker.optical_temperature1)},
        {"optical reference switch", 168, 4, U(s.tracker.optical_reference_switch)},
        {"ADM frequency", 172, 4, U(s.tracker.adm_frequency)}}},
      {"Kora",
       167,
       40,
       0,
       0xFF,
       111,
       3,
       false,
       false,
       {{"ADM frequency (full block on every model)", 60, 4, U(s.tracker.adm_frequency)},
        {"KORA EL", 64, 4, U(s.kora.el_angle)},
        {"KORA gyro X", 76, 4, U(s.kora.gyro_x)},
        {"KORA gyro temperature", 88, 2, U(s.kora.gyro_temperature)},
        {"KORA PSD X", 100, 2, I16(s.kora.psd_x)},
        {"KORA status", 106, 2, U(s.kora.status)},
        {"KORA TTL counter", 108, 1, U(s.kora.ttl_counter)}}},
      {"KoraTtl",
       164,
       60,
       1,
       0xFF,
       137,
       3,
       true,
       false,
       {{"KORA TTL counter", 108, 1, U(s.kora.ttl_counter)},
        {"TTL heartbeat", 109, 4, U(s.ttl.heartbeat)},
        {"TTL laser distance", 113, 4, F(s.ttl.laser_distance)},
        {"TTL AZ", 121, 4, F(s.ttl.az_angle)},
        {"TTL PSD Y", 133, 2, I16(s.ttl.psd_y)},
        {"TTL ADM distance = tracker ADM distance", 43, 4, F(s.ttl.adm_distance)}}},
  };
  return layouts;
}

// Searches by name. An unknown name throws, so a misspelt name fails the test instead of picking
// another layout.
const Layout& Named(const std::string& name) {
  for (const Layout& layout : Layouts()) {
    if (layout.name == name) return layout;
  }
  throw std::invalid_argument(name);
}

// Every test below runs once for each row of Layouts().
class LayoutTest : public ::testing::TestWithParam<Layout> {};

// The weather preset at 21.5 must come through into sample.weather, and each listed field must
// equal the bytes at its offset.
TEST_P(LayoutTest, DecodesEveryFieldAtItsOffset) {
  const Layout& layout = GetParam();
  const Bytes body = PatternBody(layout);
  RawData sample;
  WeatherStationData weather;
  weather.temperature = 21.5f;
  std::uint32_t reply = 0;
  ASSERT_EQ(DecodeSixDTrackerPacket(Table(), body, layout.model, sample, weather, reply),
            LegacyPacketKind::Sample);
  // Cast to int so the accessory compares as a number with the layout's value.
  EXPECT_EQ(static_cast<int>(sample.accessory), layout.accessory);
  EXPECT_EQ(sample.ttl_available, layout.ttl);
  EXPECT_EQ(sample.diagnostic_available, layout.diagnostic);
  EXPECT_EQ(sample.weather.temperature, 21.5f);
  bool laser_field = false;
  for (const Field& field : layout.fields) {
    EXPECT_EQ(field.get(sample), Le(body, field.offset, field.size)) << field.name;
    // Records whether this layout lists the TTL laser distance; among the rows, only ProbeTtl and
    // KoraTtl do.
    laser_field = laser_field || field.name == "TTL laser distance";
  }
  // Only layouts with a TTL interferometer distance say they carry one.
  EXPECT_EQ(sample.ttl.has_laser_distance, laser_field);
}

// Removing the last byte must give TooShort, and the heartbeat preset to 77 must survive, so the
// length is checked before anything is written into the sample.
TEST_P(LayoutTest, DropsABodyOneByteShortWithoutReadingIt) {
  const Layout& layout = GetParam();
  Bytes body = PatternBody(layout);
  body.pop_back();
  RawData sample;
  sample.tracker.heartbeat = 77;
  WeatherStationData weather;
  std::uint32_t reply = 0;
  EXPECT_EQ(DecodeSixDTrackerPacket(Table(), body, layout.model, sample, weather, reply),
            LegacyPacketKind::TooShort);
  EXPECT_EQ(sample.tracker.heartbeat, 77u);
}

// Flipping bit 0x10 of each byte from 4 to the end, checksum bytes included, must be caught.
// Because field bytes are below 0x7F, a flipped byte is still not a marker. The header bytes are
// left alone because they select the layout.
TEST_P(LayoutTest, DropsAnyOneBitErrorInTheFields) {
  const Layout& layout = GetParam();
  const Bytes good = PatternBody(layout);
  for (std::size_t i = 4; i < good.size(); ++i) {
    Bytes body = good;
    body[i] ^= 0x10;
    RawData sample;
    WeatherStationData weather;
    std::uint32_t reply = 0;
    EXPECT_EQ(DecodeSixDTrackerPacket(Table(), body, layout.model, sample, weather, reply),
              LegacyPacketKind::ChecksumFailed)
        << "byte " << i;
  }
}

// The simulated tracker's encoder must produce what the decoder reads back.
TEST_P(LayoutTest, SimulatorEncoderRoundTrips) {
  // The pattern body is decoded first so that the encoder gets a sample with every field set.
  const Layout& layout = GetParam();
  const Bytes pattern = PatternBody(layout);
  RawData sample;
  WeatherStationData weather;
  std::uint32_t reply = 0;
  ASSERT_EQ(DecodeSixDTrackerPacket(Table(), pattern, layout.model, sample, weather, reply),
            LegacyPacketKind::Sample);
  if (layout.method == 66 || layout.method == 164) return;  // those store transformed values
  // The encoder takes the same header values as the row, and its body must decode as a sample of
  // the row's exact length.
  const Bytes encoded = tovik::tools::EncodeSampleBody(sample, layout.method, layout.model,
                                                       layout.sub, layout.fourth);
  // Unused bytes are sent as zeros, so compare the decoded fields, not the bytes.
  RawData again;
  ASSERT_EQ(DecodeSixDTrackerPacket(Table(), encoded, layout.model, again, weather, reply),
            LegacyPacketKind::Sample);
  EXPECT_EQ(encoded.size(), layout.length);
  // Only the listed fields are compared, each through the same accessor used for the first decode.
  for (const Field& field : layout.fields)
    EXPECT_EQ(field.get(again), field.get(sample)) << field.name;
}

// The row name becomes the test name, so names must stay unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(AllLayouts, LayoutTest, ::testing::ValuesIn(Layouts()),
                         [](const auto& info) { return info.param.name; });

// With model 40 and sub 0, the 50-byte body ends before these fields, and the test expects them to
// stay at zero.
TEST(LegacyRealTimePacketTest, ShortModel40BlockLeavesItsLastFieldsZero) {
  const Layout& layout = Named("Tracker40Short");
  const Bytes body = PatternBody(layout);
  RawData sample;
  WeatherStationData weather;
  std::uint32_t reply = 0;
  ASSERT_EQ(DecodeSixDTrackerPacket(Table(), body, 40, sample, weather, reply),
            LegacyPacketKind::Sample);
  EXPECT_EQ(sample.tracker.optical_temperature1, 0.0f);
  EXPECT_EQ(sample.tracker.optical_temperature2, 0.0f);
  EXPECT_EQ(sample.tracker.optical_reference_switch, 0u);
  EXPECT_EQ(sample.tracker.adm_frequency, 0u);
}

// The decoder turns PSD intensity into its magnitude and negates PSD X, copying both into ttl: -5
// gives 5, 7 gives -7 and -3 gives 3. For -32768 the intensity becomes 32768 in the unsigned
// field, while the test expects PSD X to stay -32768.
TEST(LegacyRealTimePacketTest, MirroredValuesOfProbeAndKoraTtlLayouts) {
  struct Case {
    std::int16_t intensity, psd_x;
    std::uint16_t want_intensity;
    std::int16_t want_psd_x;
  };
  const Case cases[] = {{-5, 7, 5, -7}, {12, -3, 12, 3}, {-32768, -32768, 32768, -32768}};
  for (const Case& c : cases) {
    Bytes body = PatternBody(Named("ProbeTtl"));
    // Each value is stored low byte first in bytes 24 to 27. The checksum is then stamped again
    // because the fields changed.
    body[24] = static_cast<std::uint8_t>(c.intensity);
    body[25] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(c.intensity) >> 8);
    body[26] = static_cast<std::uint8_t>(c.psd_x);
    body[27] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(c.psd_x) >> 8);
    tovik::tools::StampChecksum(body);
    RawData s;
    WeatherStationData weather;
    std::uint32_t reply = 0;
    ASSERT_EQ(DecodeSixDTrackerPacket(Table(), body, 60, s, weather, reply),
              LegacyPacketKind::Sample);
    EXPECT_EQ(s.tracker.psd_intensity, c.want_intensity);
    EXPECT_EQ(s.ttl.psd_intensity, c.want_intensity);
    EXPECT_EQ(s.tracker.psd_x, c.want_psd_x);
    EXPECT_EQ(s.ttl.psd_x, c.want_psd_x);
    // Fields this layout does not carry stay zero.
    EXPECT_EQ(s.ttl.trigger_counter, 0u);
    EXPECT_EQ(s.ttl.adm_distance, 0.0f);

    // KoraTtl reads the same two values from bytes 129 to 132 and must apply the same conversion.
    Bytes kora = PatternBody(Named("KoraTtl"));
    kora[129] = body[24];
    kora[130] = body[25];
    kora[131] = body[26];
    kora[132] = body[27];
    tovik::tools::StampChecksum(kora);
    RawData k;
    ASSERT_EQ(DecodeSixDTrackerPacket(Table(), kora, 60, k, weather, reply),
              LegacyPacketKind::Sample);
    EXPECT_EQ(k.ttl.psd_intensity, c.want_intensity);
    EXPECT_EQ(k.ttl.psd_x, c.want_psd_x);
    EXPECT_EQ(k.ttl.trigger_counter, 0u);
  }
}

// A weather body is 28 bytes on model 40 and 32 on model 60, and only model 60 carries spare4.
// Decoding it fills the cache, and a later sample takes its weather from that cache.
TEST(LegacyRealTimePacketTest, WeatherIsCachedAndCopiedIntoLaterSamples) {
  for (const std::uint16_t model : {std::uint16_t{40}, std::uint16_t{60}}) {
    WeatherStationData sent;
    sent.pressure = 1013.0f;
    sent.temperature = 23.25f;
    sent.humidity = 41.0f;
    sent.spare1 = 1;
    sent.spare3 = 3;
    sent.spare4 = 4;
    WeatherStationData cache;
    RawData sample;
    std::uint32_t reply = 0;
    const Bytes weather_body = tovik::tools::EncodeWeatherBody(sent, model);
    EXPECT_EQ(weather_body.size(), model == 40 ? 28u : 32u);
    ASSERT_EQ(DecodeSixDTrackerPacket(Table(), weather_body, model, sample, cache, reply),
              LegacyPacketKind::Weather);
    EXPECT_EQ(cache.pressure, 1013.0f);
    EXPECT_EQ(cache.temperature, 23.25f);
    EXPECT_EQ(cache.humidity, 41.0f);
    EXPECT_EQ(cache.spare3, 3.0f);
    EXPECT_EQ(cache.spare4, model == 40 ? 0.0f : 4.0f);

    RawData source;
    source.ttl.heartbeat = 9;
    // Method 111 with sub 1 is the TrackerTtl layout, and only the weather copied into this sample
    // is checked.
    const Bytes body = tovik::tools::EncodeSampleBody(source, 111, model, 1);
    ASSERT_EQ(DecodeSixDTrackerPacket(Table(), body, model, sample, cache, reply),
              LegacyPacketKind::Sample);
    EXPECT_EQ(sample.weather.pressure, 1013.0f);
    EXPECT_EQ(sample.weather.temperature, 23.25f);
    EXPECT_EQ(sample.weather.humidity, 41.0f);
  }
  // A weather packet too short for its model leaves the cache alone.
  WeatherStationData cache;
  RawData sample;
  std::uint32_t reply = 0;
  Bytes short_body = tovik::tools::EncodeWeatherBody(WeatherStationData{}, 40);
  short_body[8] = 0;
  EXPECT_EQ(DecodeSixDTrackerPacket(Table(), short_body, 60, sample, cache, reply),
            LegacyPacketKind::TooShort);
  EXPECT_EQ(cache.temperature, 20.0f);
}

// Method 115 gives an accessory reply and method 135 a device model reply, and each puts its value
// in reply. A 7-byte reply body is TooShort and leaves reply unchanged, while an unknown method,
// or a body too short to hold the method byte, is Ignored.
TEST(LegacyRealTimePacketTest, RepliesAndUnknownMethods) {
  RawData sample;
  WeatherStationData weather;
  std::uint32_t reply = 0;
  EXPECT_EQ(DecodeSixDTrackerPacket(Table(), tovik::tools::EncodeValueBody(0x9A, 115, 400), 60,
                                    sample, weather, reply),
            LegacyPacketKind::AccessoryReply);
  EXPECT_EQ(reply, 400u);
  EXPECT_EQ(DecodeSixDTrackerPacket(Table(), tovik::tools::EncodeValueBody(0x9A, 135, 70), 60,
                                    sample, weather, reply),
            LegacyPacketKind::DeviceModelReply);
  EXPECT_EQ(reply, 70u);
  reply = 1;
  EXPECT_EQ(DecodeSixDTrackerPacket(Table(), Bytes{0x9A, 0, 135, 0xFF, 1, 2, 3}, 60, sample,
                                    weather, reply),
            LegacyPacketKind::TooShort);
  EXPECT_EQ(reply, 1u);
  EXPECT_EQ(
      DecodeSixDTrackerPacket(Table(), Bytes{0x9A, 0, 99, 0xFF, 0, 0}, 60, sample, weather, reply),
      LegacyPacketKind::Ignored);
  EXPECT_EQ(DecodeSixDTrackerPacket(Table(), Bytes{0x9A, 0}, 60, sample, weather, reply),
            LegacyPacketKind::Ignored);
}

}  // namespace
