// Records of measured points and the stable-point criteria that the measurement callbacks carry.
#pragma once

#include <cstdint>

#include "ErrorType.h"

namespace tovik::lt {

// One measured point, handed to a MeasurementResultCallback. A point carries Success and its
// coordinates (millimetres); an error report carries the code and zeros.
// Thread: a plain value, valid only during the callback.
struct MeasurementResult {
  ErrorType status = ErrorType::Success;
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};

// One six-degree-of-freedom measurement, handed to a MeasurementResult6DCallback: position in
// millimetres, then the means of the sensor's pitch, roll and yaw in degrees. An error report
// carries the code and six zeros.
// Thread: a plain value, valid only during the callback.
struct MeasurementResult6D {
  ErrorType status = ErrorType::Success;
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float pitch = 0.0f;
  float roll = 0.0f;
  float yaw = 0.0f;
};

// Criteria of the stable-point measurement: thresholds in millimetres, window in samples.
struct StablePointDataCollectionCriteria {
  float stable_threshold = 0.0f;
  float moving_threshold = 0.0f;
  std::uint32_t window_size = 0;
};

}  // namespace tovik::lt
