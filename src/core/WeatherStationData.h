// The weather values a legacy tracker sends, carried by every raw and compensated sample.
#pragma once

namespace tovik::lt {

// Latest weather-station reading. The defaults stand until the tracker sends its first reading.
// Distinct from the exported three-value WeatherStationInfo, which is filled from the first three.
struct WeatherStationData {
  float temperature = 20.0f;
  float pressure = 760.0f;
  float humidity = 50.0f;
  // Further values of the weather packet; nothing reads them.
  float spare1 = 0.0f;
  float spare2 = 0.0f;
  float spare3 = 0.0f;
  float spare4 = 0.0f;
};

}  // namespace tovik::lt
