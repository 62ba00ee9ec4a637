// The device's components, built and wired in one place for the facade and the tests.
#pragma once

#include <memory>

namespace tovik::lt {

class CameraFirmwareCommunication;
class CameraFrameProcessor;
class CommunicationLegacy;
class DataCollection;
class DataSampler;
class HardwareCommunication;
class Logger;
class TaskManager;
class TrackerLEDControl;

struct DeviceComponents {
  std::shared_ptr<HardwareCommunication> hardware_communication;
  std::shared_ptr<CameraFirmwareCommunication> camera_communication;
  std::shared_ptr<CommunicationLegacy> communication_legacy;
  std::shared_ptr<TrackerLEDControl> tracker_led_control;
  std::shared_ptr<CameraFrameProcessor> camera_frame_processor;
  std::shared_ptr<DataSampler> data_sampler;
  std::shared_ptr<DataCollection> data_collection;
  std::unique_ptr<TaskManager> task_manager;

  DeviceComponents();
  DeviceComponents(DeviceComponents&&) noexcept;
  DeviceComponents& operator=(DeviceComponents&&) noexcept;
  ~DeviceComponents();

  // Builds every component over closed links, all logging to logger (null: no logging).
  // directory is where the task engine keeps its files (null: the working directory). A given
  // legacy link is used as it is (tests hand in one they drive); otherwise a new one is made.
  // Throws what the constructors throw (no memory, no thread).
  // Thread: any.
  static DeviceComponents Build(const std::shared_ptr<Logger>& logger, const char* directory,
                                std::shared_ptr<CommunicationLegacy> legacy = nullptr);
};

}  // namespace tovik::lt
