// The device's components, built and wired in one place for the facade and the tests.
#include "device/DeviceComponents.h"

#include <utility>

#include "camera/CameraFirmwareCommunication.h"
#include "camera/CameraFrameProcessor.h"
#include "core/SimpleBroadcastSocket.h"
#include "core/SimpleTCPClientSocket.h"
#include "device/TaskManager.h"
#include "link/CommunicationLegacy.h"
#include "link/HardwareCommunication.h"
#include "link/TrackerLEDControl.h"
#include "measurement/DataCollection.h"
#include "sampling/DataSampler.h"

namespace tovik::lt {

// Defaulted here rather than in the header, because the header only forward-declares the component
// types and the unique_ptr<TaskManager> needs TaskManager complete to be moved or destroyed.
DeviceComponents::DeviceComponents() = default;
DeviceComponents::DeviceComponents(DeviceComponents&&) noexcept = default;
DeviceComponents& DeviceComponents::operator=(DeviceComponents&&) noexcept = default;
DeviceComponents::~DeviceComponents() = default;

// Builds in dependency order, so every shared pointer passed to a constructor is already set.
DeviceComponents DeviceComponents::Build(const std::shared_ptr<Logger>& logger,
                                         const char* directory,
                                         std::shared_ptr<CommunicationLegacy> legacy) {
  DeviceComponents c;
  // The hardware link and the camera link each get their own broadcast socket and two TCP client
  // sockets; none is shared between them.
  c.hardware_communication = std::make_shared<HardwareCommunication>(
      std::make_shared<common::SimpleBroadcastSocket>(),
      std::make_shared<common::SimpleTCPClientSocket>(),
      std::make_shared<common::SimpleTCPClientSocket>(), logger);
  c.camera_communication = std::make_shared<CameraFirmwareCommunication>(
      std::make_shared<common::SimpleBroadcastSocket>(),
      std::make_shared<common::SimpleTCPClientSocket>(),
      std::make_shared<common::SimpleTCPClientSocket>(), logger);
  // A legacy link passed in is moved in and used as it is; a null one is replaced by a new link on
  // the same logger.
  c.communication_legacy =
      legacy ? std::move(legacy) : std::make_shared<CommunicationLegacy>(logger);
  // The LED control, frame processor, sampler and task manager all hold this one legacy link
  // instance.
  c.tracker_led_control = std::make_shared<TrackerLEDControl>(c.communication_legacy);
  c.camera_frame_processor = std::make_shared<CameraFrameProcessor>(c.camera_communication,
                                                                    c.communication_legacy, logger);
  c.data_sampler = std::make_shared<DataSampler>(c.communication_legacy, c.hardware_communication,
                                                 c.tracker_led_control, logger);
  c.data_collection =
      std::make_shared<DataCollection>(c.data_sampler, c.camera_frame_processor, logger);
  // The task manager gets every component except camera_communication, which is held only by the
  // frame processor.
  c.task_manager = std::make_unique<TaskManager>(
      c.hardware_communication, c.communication_legacy, c.data_sampler, c.camera_frame_processor,
      c.tracker_led_control, c.data_collection, directory, logger);
  // DeviceComponents holds a unique_ptr, so it can only be moved, not copied, out of here.
  return c;
}

}  // namespace tovik::lt
