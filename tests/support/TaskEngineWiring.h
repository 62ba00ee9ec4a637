// Test support: a task engine wired like the device's, over a given legacy link.
#pragma once

#include <memory>

#include "camera/CameraFirmwareCommunication.h"
#include "camera/CameraFrameProcessor.h"
#include "core/SimpleBroadcastSocket.h"
#include "core/SimpleTCPClientSocket.h"
#include "link/CommunicationLegacy.h"
#include "link/HardwareCommunication.h"
#include "device/TaskManager.h"
#include "link/TrackerLEDControl.h"
#include "measurement/DataCollection.h"
#include "sampling/DataSampler.h"

namespace tovik::testing {

struct TaskEngineWiring {
  std::shared_ptr<lt::DataSampler> sampler;
  std::unique_ptr<lt::TaskManager> engine;
};

// The protobuf and camera links are built but left closed; `legacy` is used as it is.
inline TaskEngineWiring WireTaskEngine(const std::shared_ptr<lt::CommunicationLegacy>& legacy) {
  auto hardware = std::make_shared<lt::HardwareCommunication>(
      std::make_shared<common::SimpleBroadcastSocket>(),
      std::make_shared<common::SimpleTCPClientSocket>(),
      std::make_shared<common::SimpleTCPClientSocket>(), nullptr);
  auto camera_link = std::make_shared<lt::CameraFirmwareCommunication>(
      std::make_shared<common::SimpleBroadcastSocket>(),
      std::make_shared<common::SimpleTCPClientSocket>(),
      std::make_shared<common::SimpleTCPClientSocket>(), nullptr);
  auto led = std::make_shared<lt::TrackerLEDControl>(legacy);
  auto camera = std::make_shared<lt::CameraFrameProcessor>(camera_link, legacy, nullptr);
  TaskEngineWiring wiring;
  wiring.sampler = std::make_shared<lt::DataSampler>(legacy, hardware, led, nullptr);
  auto collection = std::make_shared<lt::DataCollection>(wiring.sampler, camera, nullptr);
  wiring.engine = std::make_unique<lt::TaskManager>(hardware, legacy, wiring.sampler, camera, led,
                                                    collection, nullptr, nullptr);
  return wiring;
}

}  // namespace tovik::testing
