// Measurement engine placeholder: refuses every measurement until the modes exist.
#include "measurement/DataCollection.h"

#include <utility>

namespace tovik::lt {

DataCollection::DataCollection(std::shared_ptr<DataSampler> data_sampler,
                               std::shared_ptr<CameraFrameProcessor> camera_frame_processor,
                               std::shared_ptr<Logger> logger)
    : data_sampler_(std::move(data_sampler)),
      camera_frame_processor_(std::move(camera_frame_processor)),
      logger_(std::move(logger)) {}

DataCollection::~DataCollection() = default;

void DataCollection::Update(const RealTimeInfo&) {}

ErrorType DataCollection::GetSinglePointMeasurement(std::uint32_t, Vector3<float>&, float&) {
  return ErrorType::Unsupported;
}

ErrorType DataCollection::GetSinglePointMeasurement6D(std::uint32_t, Vector3<float>&,
                                                      RotationAngles<float, 1>&, float&) {
  return ErrorType::Unsupported;
}

ErrorType DataCollection::StartTemporalDynamicMeasurement(std::uint32_t, MeasurementResultCallback,
                                                          void*) {
  return ErrorType::Unsupported;
}

ErrorType DataCollection::StartSpatialDynamicMeasurement(float, MeasurementResultCallback, void*) {
  return ErrorType::Unsupported;
}

ErrorType DataCollection::StartStablePointDataCollection(std::uint32_t,
                                                         const StablePointDataCollectionCriteria&,
                                                         MeasurementResultCallback, void*) {
  return ErrorType::Unsupported;
}

ErrorType DataCollection::StartDynamicMeasurement6D(std::uint32_t, MeasurementResult6DCallback,
                                                    void*) {
  return ErrorType::Unsupported;
}

ErrorType DataCollection::StartMultiSmrDataCollection(std::uint32_t, MeasurementResultCallback,
                                                      void*) {
  return ErrorType::Unsupported;
}

ErrorType DataCollection::StopDataCollection() { return ErrorType::NoMeasurementIsRunning; }

}  // namespace tovik::lt
