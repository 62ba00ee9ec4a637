// Decoders of the legacy tracker's class-0x9A packets: real-time samples, weather and two replies.
#pragma once

#include <cstdint>
#include <vector>

#include "core/RawData.h"
#include "core/WeatherStationData.h"
#include "link/LegacyPacket.h"

namespace tovik::lt {

// Methods of class 0x9A that the tracker sends.
enum class LegacyRealTimeMethod : std::uint8_t {
  Tracker = 54,
  TrackerAccessory = 57,
  TrackerAccessoryTtl = 59,
  Probe = 60,
  ProbeTtl = 66,
  Weather = 64,
  TrackerTtl = 111,
  AccessoryReply = 115,
  DeviceModelReply = 135,
  KoraTtl = 164,
  Kora = 167,
  TrackerDiagnostic = 179,
};

// What a body turned out to be.
enum class LegacyPacketKind {
  Sample,            // a good sample was decoded
  Weather,           // the weather values were updated
  AccessoryReply,    // the value answers DetectAccessory
  DeviceModelReply,  // the value answers GetDeviceModel
  ChecksumFailed,    // dropped: the CRC did not match
  TooShort,          // dropped: the body does not hold its method's layout
  Ignored,           // not a class-0x9A packet this link knows
};

// Length of the tracker block for a model number and sub byte: 60 (models 60 and 70, and 40 with
// a sub byte other than 0), 44 (model 40 with sub byte 0) or 0 (any other model).
std::size_t TrackerBlockLength(std::uint16_t model_number, std::uint8_t sub_byte);

// Length of a sample body of `method` (header, fields and checksum) as the tracker sends it, or 0
// when the method carries no sample. `accessory` is the fourth header byte of methods 57 and 59.
std::size_t SampleBodyLength(std::uint8_t method, std::uint16_t model_number, std::uint8_t sub_byte,
                             std::uint8_t accessory);

// Decodes one body of class 0x9A. Every layout's length is checked before a byte is read.
//  - Sample: `sample` holds the decoded sample with `weather` copied in.
//  - Weather: `weather` holds the packet's values.
//  - AccessoryReply / DeviceModelReply: `reply_value` holds the 32-bit value at offset 4.
// On the other results nothing is written.
LegacyPacketKind DecodeSixDTrackerPacket(const CrcTable& crc_table,
                                         const std::vector<std::uint8_t>& body,
                                         std::uint16_t model_number, RawData& sample,
                                         WeatherStationData& weather, std::uint32_t& reply_value);

}  // namespace tovik::lt
