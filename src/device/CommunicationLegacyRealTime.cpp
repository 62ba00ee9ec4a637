// The legacy link's handling of class-0x9A packets: samples to observers and the dump, weather, replies.
#include "device/CommunicationLegacy.h"
#include "device/LegacyRealTimePacket.h"

namespace tovik::lt {

// Decodes one packet and routes it by the kind the decoder returns; the model number is read once
// per packet, and the decoder is handed weather_data_ as an output.
void CommunicationLegacy::ProcessSixDTrackerPacket(const std::vector<std::uint8_t>& packet) {
  RawData sample;
  std::uint32_t value = 0;
  const LegacyPacketKind kind =
      DecodeSixDTrackerPacket(crc_table_, packet, model_number_.load(), sample, weather_data_, value);
  switch (kind) {
    case LegacyPacketKind::Sample:
      Notify(sample);
      // Observers get the sample first; the dump line is written only while dumping is switched
      // on.
      if (raw_data_dump_enabled_.load()) WriteDumpLine(sample);
      break;
    // Reply values go to the slot waiting for that reply.
    case LegacyPacketKind::AccessoryReply: accessory_slot_.Fulfil(value); break;
    case LegacyPacketKind::DeviceModelReply: device_model_slot_.Fulfil(value); break;
    case LegacyPacketKind::ChecksumFailed: BEAMHOST_LOG_WARN(Log(), "Checksum failed"); break;
    case LegacyPacketKind::TooShort:
      BEAMHOST_LOG_WARN(Log(), "Dropped packet of method {:#x} with {} bytes, too short for its layout",
                        packet[LegacyPacket::kMethodOffset], packet.size());
      break;
    // Weather needs no work here because the decoder was given weather_data_; ignored packets are
    // dropped without a log line.
    case LegacyPacketKind::Weather:
    case LegacyPacketKind::Ignored: break;
  }
}

}  // namespace tovik::lt
