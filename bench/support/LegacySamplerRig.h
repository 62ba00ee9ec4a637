// What the sampler benchmarks build before they measure: a tracker of known calibration (its
// surface file in a scratch folder, its parameter store filled, its Marl2 compensation with a ready
// distance trend) and a sampler on the legacy link to the simulated tracker on loopback.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "StoreFiller.h"
#include "SyntheticCalibration.h"
#include "TrendHistory.h"
#include "compensation/Marl2SensorCompensation.h"
#include "core/SimpleBroadcastSocket.h"
#include "core/SimpleTCPClientSocket.h"
#include "link/CommunicationLegacy.h"
#include "link/HardwareCommunication.h"
#include "link/TrackerLEDControl.h"
#include "params/PRMManager.h"
#include "sampling/DataSampler.h"

namespace tovik::bench {

// The tracker's serial number: its surface file is "<serial>_2.prm".
constexpr int kRigSerial = 4711;

// A calibrated tracker: the scratch folder `<tag>_<pid>` under the temporary folder (removed at
// the end) holds its surface file, and the store holds its parameters.
struct CalibratedTracker {
  CalibratedTracker(const std::string& tag, tools::SyntheticCalibration tracker_calibration)
      : calibration(std::move(tracker_calibration)) {
    directory = std::filesystem::temp_directory_path() / (tag + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    calibration.WriteSurfaceFile(directory.string() + "/" + std::to_string(kRigSerial) + "_2.prm");
    store = std::make_unique<lt::PRMManager>(nullptr);
    tools::InstallCalibration(calibration, *store);
  }
  ~CalibratedTracker() {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  CalibratedTracker(const CalibratedTracker&) = delete;
  CalibratedTracker& operator=(const CalibratedTracker&) = delete;

  // The Marl2 compensation with its distance trend rebuilt from a ready history of the given
  // drift (trend_a, trend_b as the forward model takes them).
  std::unique_ptr<lt::Marl2SensorCompensation> Marl2(double trend_a, double trend_b) const {
    std::unique_ptr<lt::Marl2SensorCompensation> c;
    lt::Marl2SensorCompensation::Create(directory.string(), *store, kRigSerial, nullptr, c);
    const auto history = tools::ReadyTrend(calibration, trend_a, trend_b);
    c->RebuildAdmTrend(history.times, history.intensities, history.distances, history.temperatures,
                       history.valid_bits, 13);
    return c;
  }

  std::filesystem::path directory;
  tools::SyntheticCalibration calibration;
  std::unique_ptr<lt::PRMManager> store;
};

// The legacy link, the (unused) protobuf link, the LED control and the sampler, as a device
// builds them. Connect opens the link to the simulated tracker on 127.0.0.1 and reads its model.
struct LegacySamplerRig {
  LegacySamplerRig()
      : legacy(std::make_shared<lt::CommunicationLegacy>(nullptr)),
        hardware(std::make_shared<lt::HardwareCommunication>(
            std::make_shared<common::SimpleBroadcastSocket>(),
            std::make_shared<common::SimpleTCPClientSocket>(),
            std::make_shared<common::SimpleTCPClientSocket>(), nullptr)),
        led(std::make_shared<lt::TrackerLEDControl>(legacy)),
        sampler(std::make_shared<lt::DataSampler>(legacy, hardware, led, nullptr)) {}

  bool Connect() {
    std::uint16_t model = 0;
    lt::DeviceModel device_model{};
    return legacy->Connect("127.0.0.1") == lt::ErrorType::Success &&
           legacy->GetDeviceModel(model, device_model) == lt::ErrorType::Success;
  }

  void Disconnect() {
    sampler->Disconnect();
    legacy->Disconnect();
  }

  std::shared_ptr<lt::CommunicationLegacy> legacy;
  std::shared_ptr<lt::HardwareCommunication> hardware;
  std::shared_ptr<lt::TrackerLEDControl> led;
  std::shared_ptr<lt::DataSampler> sampler;
};

}  // namespace tovik::bench
