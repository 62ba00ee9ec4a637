// The weather values a legacy tracker sends, carried by every raw and compensated sample.
#pragma once

namespace tovik::lt {

// Latest weather-station reading. The defaults stand until the tracker sends its first reading.
// Distinct from the exported three-value WeatherStationInfo, which is filled from the first three.
struct WeatherStationData {
  float temperature = 20.0F;
  float pressure = 760.0F;
  float humidity = 50.0F;
  // Further values of the weather packet; nothing reads them.
  float spare1 = 0.0F;
  float spare2 = 0.0F;
  float spare3 = 0.0F;
  float spare4 = 0.0F;
};

}  // namespace tovik::lt
