// Builds the legacy tracker's class-0x9A real-time and weather packets from records, for the
// simulated tracker, the tests and the benchmark.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/RawData.h"
#include "core/WeatherStationData.h"

namespace tovik::tools {

// Appends each value little-endian in its own width (bool one byte, enumerations four bytes,
// floats as their IEEE bits). The simulator's own writer, apart from the link's field codec.
template <typename T>
void PutField(std::vector<std::uint8_t>& out, T value) {
  if constexpr (std::is_enum_v<T>) {
    PutField(out, static_cast<std::uint32_t>(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    out.push_back(value ? 1 : 0);
  } else if constexpr (std::is_same_v<T, float>) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    PutField(out, bits);
  } else {
    static_assert(std::is_integral_v<T>, "fields are integers, floats or enumerations");
    const auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i)
      out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
}

template <typename... Values>
void PutFields(std::vector<std::uint8_t>& out, const Values&... values) {
  (PutField(out, values), ...);
}

// The little-endian 32-bit value at bytes.
inline std::uint32_t WordAt(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) |
         (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// Body (header, fields and a correct CRC-16; no markers) of a sample of `method` (54, 57, 59, 60,
// 66, 111, 164, 167 or 179) as a tracker of `model_number` sends it. `sub_byte` chooses the short
// tracker block of model 40 (0) and `accessory_byte` (methods 57 and 59) the accessory block.
// Fields the layout does not carry are not sent. Unknown methods give an empty body.
std::vector<std::uint8_t> EncodeSampleBody(const lt::RawData& sample, std::uint8_t method,
                                           std::uint16_t model_number, std::uint8_t sub_byte = 1,
                                           std::uint8_t accessory_byte = 0xFF);

// Body of a weather packet (method 64): pressure, temperature, humidity, spare 1 to 3, and spare 4
// for models other than 40. No checksum.
std::vector<std::uint8_t> EncodeWeatherBody(const lt::WeatherStationData& weather,
                                            std::uint16_t model_number);

// Body of a class-0x9A packet that carries one 32-bit value (methods 115 and 135).
std::vector<std::uint8_t> EncodeValueBody(std::uint8_t packet_class, std::uint8_t method,
                                          std::uint32_t value);

// Replaces the last two bytes of a body by the CRC-16 of its fields.
void StampChecksum(std::vector<std::uint8_t>& body);

// Adds the markers: the datagram as it goes on the wire.
std::vector<std::uint8_t> Frame(const std::vector<std::uint8_t>& body);

}  // namespace tovik::tools
