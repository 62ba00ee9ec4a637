// Measurement engine (placeholder: the measurement modes are not built yet).
#pragma once

#include <cstdint>
#include <memory>

#include "DeviceTypes.h"
#include "ErrorType.h"
#include "MeasurementTypes.h"
#include "Observer.h"
#include "RealTimeInfo.h"

namespace tovik::lt {

class DataSampler;
class CameraFrameProcessor;
class Logger;

// PLACEHOLDER: the interface of the measurement engine without its modes and dispatcher thread.
// Every measurement request is refused with Unsupported (no mode can run yet), so no callback is
// ever called; StopDataCollection reports NoMeasurementIsRunning.
// Thread: any.
class DataCollection : public common::Observer<RealTimeInfo> {
 public:
  DataCollection(std::shared_ptr<DataSampler> data_sampler,
                 std::shared_ptr<CameraFrameProcessor> camera_frame_processor,
                 std::shared_ptr<Logger> logger);
  ~DataCollection() override;

  DataCollection(const DataCollection&) = delete;
  DataCollection& operator=(const DataCollection&) = delete;

  void Update(const RealTimeInfo& info) override;

  // PLACEHOLDER: Unsupported; outputs untouched.
  ErrorType GetSinglePointMeasurement(std::uint32_t count, Vector3<float>& point, float& spread);
  ErrorType GetSinglePointMeasurement6D(std::uint32_t count, Vector3<float>& point,
                                        RotationAngles<float, 1>& angles, float& spread);
  ErrorType StartTemporalDynamicMeasurement(std::uint32_t interval,
                                            MeasurementResultCallback callback, void* user_data);
  ErrorType StartSpatialDynamicMeasurement(float distance, MeasurementResultCallback callback,
                                           void* user_data);
  ErrorType StartStablePointDataCollection(std::uint32_t count,
                                           const StablePointDataCollectionCriteria& criteria,
                                           MeasurementResultCallback callback, void* user_data);
  ErrorType StartDynamicMeasurement6D(std::uint32_t interval, MeasurementResult6DCallback callback,
                                      void* user_data);
  ErrorType StartMultiSmrDataCollection(std::uint32_t count, MeasurementResultCallback callback,
                                        void* user_data);
  // NoMeasurementIsRunning: no measurement can run yet.
  ErrorType StopDataCollection();

 private:
  std::shared_ptr<DataSampler> data_sampler_;
  std::shared_ptr<CameraFrameProcessor> camera_frame_processor_;
  std::shared_ptr<Logger> logger_;
};

}  // namespace tovik::lt
