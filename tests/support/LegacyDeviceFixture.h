// Test fixture: a LaserTrackerDevice on the legacy link against the simulated legacy tracker,
// whose parameter files and ORB file lie on a real FTP server on loopback. The files are made
// from one known calibration, so the tracker's samples (from the forward model of the same
// calibration) compensate to known points.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "LaserTrackerDevice.h"
#include "PrmFixtures.h"
#include "StoreFiller.h"
#include "SyntheticCalibration.h"
#include "TrendHistory.h"
#include "core/ConfigurationHandler.h"
#include "legacy_tracker_sim/LegacyTrackerSim.h"
#include "support/DeviceFixture.h"
#include "support/FtpTestServer.h"
#include "support/ScratchDirectory.h"

namespace tovik::testing {

class LegacyDeviceFixture : public DeviceFixture {
 protected:
  static constexpr std::uint32_t kSerial = 5150;
  static constexpr const char* kPassword = "bramble";

  void SetUp() override {
    DeviceFixture::SetUp();
    if (HasFatalFailure()) return;
    common::ConfigurationHandler::GetInstance().SetStringParameter(
        common::ConfigurationParameter::CommunicationProtocol, "Legacy");
    // The JSON form, the ORB file of models 80 to 100 and the accessories' files are taken from
    // the current directory: each test process works in a folder of its own.
    cwd_ = std::filesystem::current_path();
    current_ = std::make_unique<ScratchDirectory>("beamhost-cwd");
    ASSERT_FALSE(current_->Path().empty()) << current_->Error();
    std::filesystem::current_path(current_->Path());
    calibration_ = tools::NeutralCalibration();
    tools::AddConstantSurface(calibration_, 0.0, 4);
  }

  void TearDown() override {
    device_.reset();
    if (legacy_ && HasFailure()) PrintTrackerCommands();
    if (legacy_) legacy_->Stop();
    ftp_.reset();
    if (!cwd_.empty()) std::filesystem::current_path(cwd_);
    current_.reset();
    DeviceFixture::TearDown();
  }

  // What the simulated tracker received, in order (class.sub-byte.method), to set beside the
  // device's log when a test failed.
  void PrintTrackerCommands(std::size_t max_commands = 200) const {
    const auto commands = legacy_->Commands();
    const std::size_t first = commands.size() > max_commands ? commands.size() - max_commands : 0;
    std::cout << "---- simulated tracker: last " << commands.size() - first << " of "
              << commands.size() << " commands ----\n";
    for (std::size_t i = first; i < commands.size(); ++i) {
      std::cout << int{commands[i].packet_class} << '.' << int{commands[i].sub_byte} << '.'
                << int{commands[i].method} << (i + 1 < commands.size() ? ' ' : '\n');
    }
    std::cout << "---- end of commands ----" << std::endl;
  }

  static std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::string PrmText(std::uint16_t model) const {
    lt::PrmValues values = tools::ToPrmValues(calibration_);
    fixtures::TextPrmOptions options;
    options.model = model;
    return fixtures::MakeTextPrm(values, options).Text();
  }

  std::string SurfaceText() const {
    const auto path = current_->Path() / "surface.tmp";
    EXPECT_TRUE(calibration_.WriteSurfaceFile(path.string()));
    std::string text = ReadAll(path);
    std::filesystem::remove(path);
    return text;
  }

  std::string OrbText() const { return tools::OrbFileText(tools::ReadyTrend(calibration_, 0, 0)); }

  // The FTP server with the tracker's three files (of model_) in its root.
  void StartFtp(const nlohmann::json& script = nlohmann::json::object(), bool with_surface = true) {
    ftp_ = std::make_unique<FtpTestServer>(kPassword, script);
    ASSERT_TRUE(ftp_->Ready());
    ftp_->AddFile(std::to_string(kSerial) + ".prm", PrmText(model_));
    if (with_surface) ftp_->AddFile(std::to_string(kSerial) + "_2.prm", SurfaceText());
    ftp_->AddFile("ram/ORB_file", OrbText());
  }

  // The simulated tracker's options for `model` (which model_ takes on); the caller starts it.
  tools::LegacyTrackerSimOptions TrackerOptions(std::uint16_t model) {
    model_ = model;
    tools::LegacyTrackerSimOptions options;
    options.model_number = model;
    options.serial_number = kSerial;
    options.reference_map_first = 13;
    options.reference_map_second = 5200;
    options.index_search_time = index_search_time_;
    return options;
  }

  lt::ErrorType Connect() {
    const lt::ErrorType assigned = AssignWhenIdle(
        [&] { return Device().Connect(&TaskResultLog::Callback, &results_, "127.0.0.1"); });
    if (assigned != lt::ErrorType::Success) return assigned;
    return results_.ErrorOf(lt::TaskMode::Connect, std::chrono::seconds(60));
  }

  struct Point {
    double x, y, z;
  };

  // Where the reflector sits in birdbath `i` of calibration_ (its azimuth, elevation, distance).
  Point BirdbathPoint(std::size_t i = 0) const {
    const double a = calibration_.birdbaths[i][0] * M_PI / 180.0;
    const double e = calibration_.birdbaths[i][1] * M_PI / 180.0;
    const double d = calibration_.birdbaths[i][2];
    return {-std::cos(e) * d * std::sin(a), std::cos(e) * d * std::cos(a), std::sin(e) * d};
  }

  std::filesystem::path cwd_;
  std::unique_ptr<ScratchDirectory> current_;
  tools::SyntheticCalibration calibration_;
  std::uint16_t model_ = 60;
  // How long the tracker's index search takes (set before TrackerOptions).
  std::chrono::milliseconds index_search_time_{100};
  std::unique_ptr<FtpTestServer> ftp_;
  std::unique_ptr<tools::LegacyTrackerSim> legacy_;
};

}  // namespace tovik::testing
