// The simulated legacy tracker and camera as two programs, as a user starts them: a model-40
// device connects to both, reads the camera's version and finishes a multi-SMR run that the camera
// steers through the tracker.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProgram.h"
#include "support/DeviceFixture.h"
#include "support/FtpTestServer.h"
#include "support/LegacyCameraHost.h"
#include "support/MultiSmrRun.h"

namespace {

using namespace std::chrono_literals;
namespace lt = tovik::lt;
using lt::ErrorType;
using lt::TaskMode;
using tovik::testing::ChildProgram;
using tovik::testing::ExpectRunEnd;
using tovik::testing::MultiSmrReports;
using tovik::testing::ToolProgramPath;

// Handed to both programs through --serial, so the simulated tracker and camera are started with
// one serial.
constexpr const char* kSerial = "4711";
constexpr const char* kPassword = "bramble";
constexpr const char* kCameraAddress = "127.0.0.2";
// Used twice: as the port of the tracker's --camera-relay target and as the camera's --relay-port,
// so both programs are started with the same port.
constexpr const char* kRelayPort = "5003";

// Where the tracker program puts the reflectors of a run (millimetres).
struct Reflector {
  float x, y, z;
};
// Report i of the run is checked against entry i within 0.05 mm, so this is the order the first
// three reports must arrive in.
constexpr Reflector kReflectors[] = {
    {-500.0f, 3000.0f, 100.0f}, {0.0f, 3200.0f, 300.0f}, {500.0f, 2800.0f, -150.0f}};

class LegacyCameraProgramTest : public tovik::testing::DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    if (HasFatalFailure()) return;
    // Switches the process-wide configuration to the legacy protocol before the host is created
    // and before any device connects.
    tovik::common::ConfigurationHandler::GetInstance().SetStringParameter(
        tovik::common::ConfigurationParameter::CommunicationProtocol, "Legacy");
    host_ = std::make_unique<tovik::testing::LegacyCameraHost>();
    ASSERT_TRUE(host_->Ok()) << host_->Error();
  }

  void TearDown() override {
    // The device is dropped first, while the programs and server it talks to still exist; each
    // program's captured output is printed only on a failed test and only if that program was
    // created.
    device_.reset();
    if (HasFailure() && tracker_) std::cout << "tracker program:\n" << tracker_->Output() << "\n";
    if (HasFailure() && camera_) std::cout << "camera program:\n" << camera_->Output() << "\n";
    tracker_.reset();
    camera_.reset();
    // The FTP server goes after the tracker program that writes into its root, and the host goes
    // last.
    ftp_.reset();
    host_.reset();
    DeviceFixture::TearDown();
  }

  // The FTP server, the tracker program writing its files into the server's root, and the camera
  // program; each ready.
  void StartPeers() {
    ftp_ = std::make_unique<tovik::testing::FtpTestServer>(kPassword);
    ASSERT_TRUE(ftp_->Ready());
    // The tracker gets the server's root as its --files directory and the camera's address and
    // relay port as its --camera-relay target.
    tracker_ = std::make_unique<ChildProgram>(
        ToolProgramPath("legacy_tracker_sim/legacy_tracker_sim"),
        std::vector<std::string>{"--model", "40", "--serial", kSerial, "--files",
                                 ftp_->Root().string(), "--camera-relay",
                                 std::string(kCameraAddress) + ":" + kRelayPort});
    camera_ = std::make_unique<ChildProgram>(
        ToolProgramPath("legacy_camera_sim/legacy_camera_simulator"),
        std::vector<std::string>{"--address", kCameraAddress, "--serial", kSerial,
                                 "--relay-port", kRelayPort});
    // Each program must have started and printed its banner within 60 s before StartPeers returns,
    // so the device never connects to a program still starting up.
    ASSERT_TRUE(tracker_->Started());
    ASSERT_TRUE(camera_->Started());
    ASSERT_TRUE(tracker_->WaitForOutput("simulated legacy tracker", 60s));
    ASSERT_TRUE(camera_->WaitForOutput("simulated legacy camera", 60s));
  }

  std::unique_ptr<tovik::testing::LegacyCameraHost> host_;
  std::unique_ptr<tovik::testing::FtpTestServer> ftp_;
  std::unique_ptr<ChildProgram> tracker_;
  std::unique_ptr<ChildProgram> camera_;
};

TEST_F(LegacyCameraProgramTest, ADeviceReadsTheVersionAndFinishesAMultiSmrRun) {
  StartPeers();
  // An ASSERT failing inside StartPeers returns only from StartPeers, so the test has to stop here
  // itself.
  if (HasFatalFailure()) return;
  ASSERT_EQ(RunTask(TaskMode::Connect,
                    [&] {
                      return Device().Connect(&tovik::testing::TaskResultLog::Callback, &results_,
                                              "127.0.0.1", kCameraAddress);
                    }),
            ErrorType::Success);
  EXPECT_STREQ(Device().GetDeviceInformation().camera_version, "4.6.4.1");
  // The tracker's SMR sits in the birdbath: homing anchors the interferometer.
  ASSERT_EQ(RunTask(TaskMode::Home,
                    [&] { return Device().Home(lt::SmrSize::OnePointFiveInch, 0.0f); }),
            ErrorType::Success);

  MultiSmrReports reports;
  ASSERT_EQ(Device().StartMultiSmrMeasurement(100, &MultiSmrReports::Callback, &reports),
            ErrorType::Success);
  // Four reports: one per reflector, then the report that ends the run.
  ASSERT_TRUE(reports.WaitForCount(4));
  const auto all = reports.All();
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].status, ErrorType::Success);
    EXPECT_NEAR(all[i].x, kReflectors[i].x, 0.05f);
    EXPECT_NEAR(all[i].y, kReflectors[i].y, 0.05f);
    EXPECT_NEAR(all[i].z, kReflectors[i].z, 0.05f);
  }
  ExpectRunEnd(all[3], ErrorType::MultiSmrMeasurementFinished);
}

}  // namespace
