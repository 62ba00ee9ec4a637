// Test support: a task engine wired like the device's, over a given legacy link.
#pragma once

#include <memory>
#include <utility>

#include "device/DeviceComponents.h"
#include "device/TaskManager.h"
#include "link/CommunicationLegacy.h"
#include "sampling/DataSampler.h"

namespace tovik::testing {

struct TaskEngineWiring {
  std::shared_ptr<lt::DataSampler> sampler;
  std::unique_ptr<lt::TaskManager> engine;
};

// The protobuf and camera links are built but left closed; `legacy` is used as it is.
inline TaskEngineWiring WireTaskEngine(const std::shared_ptr<lt::CommunicationLegacy>& legacy) {
  lt::DeviceComponents components = lt::DeviceComponents::Build(nullptr, nullptr, legacy);
  TaskEngineWiring wiring;
  wiring.sampler = components.data_sampler;
  wiring.engine = std::move(components.task_manager);
  return wiring;
}

}  // namespace tovik::testing
