// Tests of the sampler against the simulated trackers: link choice, identity, republication,
// legacy sampling with the host's callback, disconnection and the services for tasks.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ConfigurationHandler.h"
#include "link/CommunicationLegacy.h"
#include "link/HardwareCommunication.h"
#include "link/TrackerLEDControl.h"
#include "legacy_tracker_sim/LegacyTrackerSim.h"
#include "sampling/DataSampler.h"
#include "support/ScratchDirectory.h"
#include "support/TrackerLinkFixture.h"
#include "support/WaitUntil.h"
#include "tracker_sim/TrackerSimulator.h"

namespace tovik::lt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using LaserTrackerCommunication::MethodId;
using tools::LegacyTrackerSim;
using tools::LegacyTrackerSimOptions;
using tovik::testing::RealTimeCollector;
using tovik::testing::WaitUntil;

constexpr std::uint8_t kClassOperationMode = 150;
constexpr std::uint8_t kClassSixD = 154;

// Threads of this process, to show that what the sampler started has ended.
std::size_t ThreadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Polls until `done` holds or the time-out passes.
void SetProtocol(const std::string& protocol) {
  common::ConfigurationHandler::GetInstance().SetStringParameter(
      common::ConfigurationParameter::CommunicationProtocol, protocol);
}

std::string Text(const char* field) { return std::string(field); }

class DataSamplerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProtocol("Auto");
    logger_ = tovik::testing::MakeTestLogger();
    hardware_ = tovik::testing::MakeLink(logger_);
    // Nothing here expects a time-out: the waits leave a loaded machine room.
    auto limits = tovik::testing::FastLimits();
    limits.receive_wait = std::chrono::milliseconds(1000);
    hardware_->SetExchangeLimits(limits);
    legacy_ = std::make_shared<CommunicationLegacy>(logger_);
    led_ = std::make_shared<TrackerLEDControl>(legacy_);
    sampler_ = std::make_shared<DataSampler>(legacy_, hardware_, led_, logger_);
  }

  void TearDown() override {
    if (sampler_) {
      sampler_->Unsubscribe(&collector_);
      sampler_->Disconnect();
    }
    legacy_->Disconnect();
    hardware_->Disconnect();
    sampler_.reset();
    if (legacy_sim_) legacy_sim_->Stop();
    protobuf_sim_.Stop();
    SetProtocol("Auto");
  }

  void StartProtobufSim(const std::function<void(sim::TrackerState&)>& change = nullptr) {
    if (change) protobuf_sim_.UpdateState(change);
    ASSERT_TRUE(protobuf_sim_.Start());
  }

  void StartLegacySim(LegacyTrackerSimOptions options = {}) {
    legacy_sim_ = std::make_unique<LegacyTrackerSim>(options);
    ASSERT_TRUE(legacy_sim_->Start());
  }

  // Connects over the protobuf link; the simulator must run.
  void ConnectProtobuf() {
    SetProtocol("Protobuf");
    ASSERT_EQ(sampler_->DeviceConnectionAndInitialization("127.0.0.1", ""), ErrorType::Success);
    ASSERT_TRUE(sampler_->IsProtobufCommunication());
  }

  std::shared_ptr<Logger> logger_;
  sim::TrackerSimulator protobuf_sim_;
  std::unique_ptr<LegacyTrackerSim> legacy_sim_;
  std::shared_ptr<HardwareCommunication> hardware_;
  std::shared_ptr<CommunicationLegacy> legacy_;
  std::shared_ptr<TrackerLEDControl> led_;
  std::shared_ptr<DataSampler> sampler_;
  RealTimeCollector collector_;
};

// --- Connection over the protobuf link ---

struct IdentityCase {
  const char* name;
  std::int32_t model_number;
  std::int32_t underlying_model_number;
  std::string serial_number;
  std::int32_t accessory;
  DeviceModelNumber expected_model_code;
  DeviceModel expected_device_model;
  std::string expected_serial;
};
void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class DataSamplerIdentityTest : public DataSamplerTest,
                                public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(DataSamplerIdentityTest, ConnectsAndReadsTheIdentity) {
  const IdentityCase& c = GetParam();
  StartProtobufSim([&](sim::TrackerState& s) {
    s.model_number = c.model_number;
    s.underlying_model_number = c.underlying_model_number;
    s.serial_number = c.serial_number;
    s.connected_accessory = c.accessory;
  });
  ConnectProtobuf();
  EXPECT_EQ(sampler_->GetModelCode(), c.expected_model_code);
  const DeviceInformation info = sampler_->GetDeviceInformation();
  EXPECT_EQ(Text(info.serial_number), c.expected_serial);
  EXPECT_EQ(Text(info.firmware_version), "9.9.9-sim");
  EXPECT_EQ(Text(info.camera_version), "");
  EXPECT_EQ(info.device_model, c.expected_device_model);
  EXPECT_EQ(info.accessory, c.accessory);
  EXPECT_EQ(info.serial_number[kDeviceTextLength - 1], '\0');
}

INSTANTIATE_TEST_SUITE_P(
    Models, DataSamplerIdentityTest,
    ::testing::Values(
        IdentityCase{"Zarn", 80, 4, "SIM000001", 0, DeviceModelNumber::Zarn, DeviceModel::Zarn,
                     "SIM000001"},
        IdentityCase{"VeyraPlus2WithKora", 100, 4, "A-77", 1, DeviceModelNumber::VeyraPlus2,
                     DeviceModel::OldDevice, "A-77"},
        IdentityCase{"QuellAsVeyraPro", 120, 1, "Q1", 2, DeviceModelNumber::Quell,
                     DeviceModel::VeyraPro, "Q1"},
        // A text longer than the field keeps its first 254 characters and the terminator.
        IdentityCase{"LongSerial", 90, 4, std::string(300, 'S'), 0, DeviceModelNumber::VeyraCore2,
                     DeviceModel::VeyraCore2, std::string(254, 'S')}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return info.param.name; });

struct FailingStepCase {
  const char* name;
  MethodId method;
};
void PrintTo(const FailingStepCase& c, std::ostream* os) { *os << c.name; }

class DataSamplerFailingStepTest : public DataSamplerTest,
                                   public ::testing::WithParamInterface<FailingStepCase> {};

// Each identity step's error is returned as the firmware gave it, and the link stays up.
TEST_P(DataSamplerFailingStepTest, ReturnsTheStepsErrorAndKeepsTheLink) {
  StartProtobufSim();
  sim::MethodBehaviour refuse;
  refuse.ack_error = 18;  // the firmware's Unsupported
  protobuf_sim_.SetBehaviour(GetParam().method, refuse);
  SetProtocol("Protobuf");
  EXPECT_EQ(sampler_->DeviceConnectionAndInitialization("127.0.0.1", ""), ToErrorType(18));
  EXPECT_TRUE(hardware_->IsConnected());
  EXPECT_TRUE(sampler_->IsProtobufCommunication());
  // The task engine ends a failed connection with Disconnect; the sampler then lets the link go.
  EXPECT_EQ(sampler_->Disconnect(), ErrorType::Success);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, DataSamplerFailingStepTest,
    ::testing::Values(FailingStepCase{"SerialNumber", MethodId::GetSerialNumber},
                      FailingStepCase{"FirmwareVersion", MethodId::GetFWVersion},
                      FailingStepCase{"ModelNumber", MethodId::GetModelNumber},
                      FailingStepCase{"Accessory", MethodId::GetConnectedAccessory}),
    [](const ::testing::TestParamInfo<FailingStepCase>& info) { return info.param.name; });

// --- Choice of the link ---

struct ProtocolCase {
  const char* name;
  const char* protocol;
  bool protobuf_tracker;  // a simulated tracker answers on the protobuf link
  bool legacy_tracker;    // a simulated tracker answers on the legacy link
  const char* address;
  ErrorType expected;
  bool expect_protobuf;
  bool expect_legacy_contact;  // the legacy tracker was asked for its identity
};
void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.name; }

class DataSamplerProtocolTest : public DataSamplerTest,
                                public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(DataSamplerProtocolTest, ChoosesTheLinkByTheSetting) {
  const ProtocolCase& c = GetParam();
  if (c.protobuf_tracker) StartProtobufSim();
  LegacyTrackerSimOptions options;
  options.address = "0.0.0.0";  // also hears the discovery broadcast (test namespace only)
  if (c.legacy_tracker) StartLegacySim(options);
  SetProtocol(c.protocol);

  EXPECT_EQ(sampler_->DeviceConnectionAndInitialization(c.address, ""), c.expected);
  EXPECT_EQ(sampler_->IsProtobufCommunication(), c.expect_protobuf);
  EXPECT_EQ(protobuf_sim_.CommandConnections() > 0, c.expect_protobuf);
  if (legacy_sim_) {
    EXPECT_EQ(legacy_sim_->CountCommands(kClassSixD, 135) > 0, c.expect_legacy_contact);
  }
  if (c.expect_legacy_contact) {
    // The identity is read before the parameter files, which no file server offers here.
    const DeviceInformation info = sampler_->GetDeviceInformation();
    EXPECT_EQ(Text(info.serial_number), "4711");
    EXPECT_EQ(Text(info.firmware_version), "7.12");
    EXPECT_EQ(info.device_model, DeviceModel::VeyraPlus);
    EXPECT_EQ(sampler_->GetModelCode(), DeviceModelNumber::Marl2);
    // The tracker was power-cycled, then the link dropped.
    EXPECT_TRUE(legacy_sim_->WaitForCommand(kClassSixD, 48, 2s));
    EXPECT_EQ(legacy_sim_->CountCommands(kClassSixD, 49), 1u);
    EXPECT_EQ(legacy_sim_->CountCommands(kClassSixD, 48), 1u);
    EXPECT_FALSE(legacy_->IsConnected());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, DataSamplerProtocolTest,
    ::testing::Values(ProtocolCase{"ProtobufAnswers", "Protobuf", true, true, "127.0.0.1",
                                   ErrorType::Success, true, false},
                      ProtocolCase{"AutoPrefersProtobuf", "Auto", true, true, "127.0.0.1",
                                   ErrorType::Success, true, false},
                      ProtocolCase{"ProtobufNeverTriesLegacy", "Protobuf", false, true, "127.0.0.1",
                                   ErrorType::FailedToConnectToFirmware, false, false},
                      ProtocolCase{"AutoFallsToLegacy", "Auto", false, true, "127.0.0.1",
                                   ErrorType::FTPManagerErrorPerformingFTPCommands, false, true},
                      ProtocolCase{"AutoWithoutAddressDiscovers", "Auto", true, true, "",
                                   ErrorType::FTPManagerErrorPerformingFTPCommands, false, true},
                      ProtocolCase{"LegacyIgnoresProtobuf", "Legacy", true, true, "127.0.0.1",
                                   ErrorType::FTPManagerErrorPerformingFTPCommands, false, true},
                      ProtocolCase{"NoTrackerAtAll", "Legacy", false, false, "127.0.0.1",
                                   ErrorType::CommunicationFailed, false, false},
                      ProtocolCase{"UnknownSetting", "Serial", true, true, "127.0.0.1",
                                   ErrorType::InvalidInputParameter, false, false}),
    [](const ::testing::TestParamInfo<ProtocolCase>& info) { return info.param.name; });

TEST_F(DataSamplerTest, LegacyModelOutsideTheListIsNotSupportedAndKeepsTheLink) {
  LegacyTrackerSimOptions options;
  options.model_number = 50;
  StartLegacySim(options);
  SetProtocol("Legacy");
  EXPECT_EQ(sampler_->DeviceConnectionAndInitialization("127.0.0.1", ""),
            ErrorType::DeviceNotSupported);
  EXPECT_TRUE(legacy_->IsConnected());
  EXPECT_EQ(legacy_sim_->CountCommands(kClassSixD, 49), 0u);  // no power cycle
}

// --- Republication and disconnection on the protobuf link ---

TEST_F(DataSamplerTest, RepublishesTheProtobufSamplesUntilDisconnect) {
  StartProtobufSim([](sim::TrackerState& s) {
    s.az = 12.5f;
    s.el = -3.0f;
    s.op_mode = LaserTrackerCommunication::Tracking;
  });
  const std::size_t threads_before = ThreadCount();
  ConnectProtobuf();
  sampler_->Subscribe(&collector_);
  RealTimeInfo seen;
  ASSERT_TRUE(collector_.WaitFor([](const RealTimeInfo& r) { return r.az == 12.5f; }, &seen));
  EXPECT_FLOAT_EQ(seen.el, -3.0f);
  EXPECT_EQ(seen.op_mode, TrackerOpMode::Tracking);

  // Records follow the tracker's state.
  protobuf_sim_.UpdateState([](sim::TrackerState& s) { s.az = -170.0f; });
  ASSERT_TRUE(collector_.WaitFor([](const RealTimeInfo& r) { return r.az == -170.0f; }, nullptr));

  // Disconnect sends the tracker nothing and stops the records; the link itself stays up for
  // the task engine to close.
  protobuf_sim_.ClearRequests();
  EXPECT_EQ(sampler_->Disconnect(), ErrorType::Success);
  EXPECT_TRUE(hardware_->IsConnected());
  std::this_thread::sleep_for(50ms);
  const std::size_t count = collector_.Records().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(collector_.Records().size(), count);
  EXPECT_TRUE(protobuf_sim_.Requests().empty());

  hardware_->Disconnect();
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threads_before; }));
}

TEST_F(DataSamplerTest, ConnectsAgainAfterDisconnect) {
  StartProtobufSim();
  sampler_->Subscribe(&collector_);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ConnectProtobuf();
    collector_.Clear();
    ASSERT_TRUE(collector_.WaitFor([](const RealTimeInfo&) { return true; }, nullptr));
    EXPECT_EQ(sampler_->Disconnect(), ErrorType::Success);
    hardware_->Disconnect();
  }
}

// Removes itself from the publisher it is subscribed to inside its first Update, as an owner
// that ends in its callback does; counts its Updates.
class LeavingObserver : public common::Observer<RealTimeInfo> {
 public:
  explicit LeavingObserver(common::Publisher<RealTimeInfo>& publisher) : publisher_(publisher) {}
  void Update(const RealTimeInfo&) override {
    ++updates_;
    publisher_.Unsubscribe(this);
  }
  int Updates() const { return updates_.load(); }

 private:
  common::Publisher<RealTimeInfo>& publisher_;
  std::atomic<int> updates_{0};
};

// On the link's receive thread (its publisher claimed) and, nested in it, the sampler's
// republication: the removal from inside the observer's own Update neither ends the process nor
// waits for itself, and the stream goes on to the others.
TEST_F(DataSamplerTest, AnObserverMayLeaveFromInsideItsOwnUpdate) {
  StartProtobufSim();
  ConnectProtobuf();
  LeavingObserver from_link(*hardware_);
  LeavingObserver from_sampler(static_cast<common::Publisher<RealTimeInfo>&>(*sampler_));
  hardware_->Subscribe(&from_link);
  sampler_->Subscribe(&from_sampler);
  sampler_->Subscribe(&collector_);
  ASSERT_TRUE(WaitUntil([&] { return from_link.Updates() > 0 && from_sampler.Updates() > 0; }));
  collector_.Clear();
  ASSERT_TRUE(collector_.WaitFor([](const RealTimeInfo&) { return true; }, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return collector_.Records().size() >= 5; }));
  EXPECT_EQ(from_link.Updates(), 1);
  EXPECT_EQ(from_sampler.Updates(), 1);
}

// --- Services for tasks on the protobuf link ---

struct ServiceCase {
  const char* name;
  std::function<ErrorType(DataSampler&)> call;
  MethodId method;  // the request expected on the command connection
  std::function<bool(const sim::TrackerState&)> state_after;
};
void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.name; }

class DataSamplerProtobufServiceTest : public DataSamplerTest,
                                       public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(DataSamplerProtobufServiceTest, ForwardsToTheFirmware) {
  const ServiceCase& c = GetParam();
  StartProtobufSim([](sim::TrackerState& s) {
    s.optical_reference = true;
    for (std::size_t i = 0; i < s.drel.size(); ++i) s.drel[i] = 0.5f * static_cast<float>(i);
  });
  ConnectProtobuf();
  protobuf_sim_.ClearRequests();
  EXPECT_EQ(c.call(*sampler_), ErrorType::Success);
  EXPECT_EQ(protobuf_sim_.RequestsFor(c.method).size(), 1u);
  EXPECT_TRUE(c.state_after(protobuf_sim_.State()));

  // The firmware's refusal comes back as its ErrorType.
  sim::MethodBehaviour refuse;
  refuse.ack_error = 13;
  protobuf_sim_.SetBehaviour(c.method, refuse);
  EXPECT_EQ(c.call(*sampler_), ToErrorType(13));
}

DrelParameters SampleDrel() {
  DrelParameters p;
  p.t_offset = 1.0f;
  p.squareness = 2.0f;
  p.warning_t_dist = 3.0f;
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Services, DataSamplerProtobufServiceTest,
    ::testing::Values(
        ServiceCase{"DisableOpticalReference",
                    [](DataSampler& d) { return d.DisableOpticalReference(); },
                    MethodId::DisableOpticalReference,
                    [](const sim::TrackerState& s) { return !s.optical_reference; }},
        ServiceCase{"EnableOpticalReference",
                    [](DataSampler& d) { return d.EnableOpticalReference(); },
                    MethodId::EnableOpticalReference,
                    [](const sim::TrackerState& s) { return s.optical_reference; }},
        ServiceCase{"ForceOpticalReference",
                    [](DataSampler& d) { return d.ForceOpticalReference(); },
                    MethodId::ForceOpticalReference, [](const sim::TrackerState&) { return true; }},
        ServiceCase{"PauseOpticalReference",
                    [](DataSampler& d) { return d.PauseOpticalReference(); },
                    MethodId::PauseOpticalReference,
                    [](const sim::TrackerState& s) { return s.optical_reference_paused; }},
        ServiceCase{"GetDrelCalibrationParameters",
                    [](DataSampler& d) {
                      DrelParameters p;
                      const ErrorType result = d.GetDrelCalibrationParameters(p);
                      // Field 2 of the tracker's set (z offset) and field 12 arrive in order.
                      if (result == ErrorType::Success &&
                          (p.z_offset != 0.5f || p.warning_t_dist != 5.5f)) {
                        return ErrorType::InternalError;
                      }
                      return result;
                    },
                    MethodId::GetDrelCalibrationParameters,
                    [](const sim::TrackerState&) { return true; }},
        ServiceCase{"SetDrelCalibrationParameters",
                    [](DataSampler& d) { return d.SetDrelCalibrationParameters(SampleDrel()); },
                    MethodId::SetDrelCalibrationParameters,
                    [](const sim::TrackerState& s) {
                      return s.drel[0] == 1.0f && s.drel[4] == 2.0f && s.drel[11] == 3.0f;
                    }},
        ServiceCase{"WriteDrelParameters", [](DataSampler& d) { return d.WriteDrelParameters(); },
                    MethodId::WriteCalibrationParameters,
                    [](const sim::TrackerState& s) { return s.calibration_writes == 1; }},
        ServiceCase{"MeasurementIndicationOn",
                    [](DataSampler& d) { return d.SetMeasurementIndication(true); },
                    MethodId::SetLEDMode,
                    [](const sim::TrackerState& s) { return s.led_mode == 1; }},
        ServiceCase{"MeasurementIndicationOff",
                    [](DataSampler& d) { return d.SetMeasurementIndication(false); },
                    MethodId::SetLEDMode,
                    [](const sim::TrackerState& s) { return s.led_mode == 0; }}),
    [](const ::testing::TestParamInfo<ServiceCase>& info) { return info.param.name; });

TEST_F(DataSamplerTest, ProtobufServicesThatNeedNoCommand) {
  StartProtobufSim([](sim::TrackerState& s) {
    s.model_number = 120;
    s.underlying_model_number = 1;  // a Quell that is a VeyraPro has no optical reference
  });
  ConnectProtobuf();
  protobuf_sim_.ClearRequests();
  EXPECT_EQ(sampler_->StartIndexSearch(), ErrorType::Success);
  EXPECT_EQ(sampler_->DisableOpticalReference(), ErrorType::Success);
  EXPECT_EQ(sampler_->EnableOpticalReference(), ErrorType::Success);
  EXPECT_EQ(sampler_->ForceOpticalReference(), ErrorType::Success);
  EXPECT_EQ(sampler_->PauseOpticalReference(), ErrorType::Success);
  EXPECT_TRUE(protobuf_sim_.Requests().empty());
  // The compensated ring stays empty on the protobuf link.
  CompensatedData sample;
  EXPECT_FALSE(sampler_->GetNextSample(sample));
}

// --- Legacy sampling: publication, the host's callback, LEDs and shut-down ---

class DataSamplerLegacySamplingTest : public DataSamplerTest {
 protected:
  void SetUp() override {
    DataSamplerTest::SetUp();
    LegacyTrackerSimOptions options;
    options.stream_rate_hz = 500.0;
    StartLegacySim(options);
    threads_before_ = ThreadCount();
    // The task engine's connect would do this; the parameter files it needs are not built yet,
    // so the link is connected here and sampling started by hand.
    ASSERT_EQ(legacy_->Connect("127.0.0.1"), ErrorType::Success);
    std::uint16_t model = 0;
    DeviceModel device_model{};
    // Set-up only: a loaded machine can miss the link's 2 s reply wait, so it asks again.
    ErrorType identity = ErrorType::CommunicationFailed;
    for (int attempt = 0; attempt < 3 && identity == ErrorType::CommunicationFailed; ++attempt)
      identity = legacy_->GetDeviceModel(model, device_model);
    ASSERT_EQ(identity, ErrorType::Success);
    sampler_->Subscribe(&collector_);
    ASSERT_EQ(sampler_->StartSampling(), ErrorType::Success);
    ASSERT_FALSE(sampler_->IsProtobufCommunication());
  }

  std::size_t threads_before_ = 0;
};

struct CallbackProbe {
  std::atomic<int> calls{0};
  std::atomic<bool> released{false};
  std::atomic<bool> called_after_release{false};
  std::atomic<std::uint32_t> last_time_stamp{0};
  DataSampler* sampler = nullptr;
};

void SlowCallback(const RealTimeInfo& info, void* user) {
  auto* probe = static_cast<CallbackProbe*>(user);
  if (probe->released) probe->called_after_release = true;
  probe->last_time_stamp = info.time_stamp;
  std::this_thread::sleep_for(1ms);
  // A call still running when the host let its pointer go would be seen here.
  if (probe->released) probe->called_after_release = true;
  ++probe->calls;
}

TEST_F(DataSamplerLegacySamplingTest, PublishesSamplesAndCallsTheCallbackUnderItsLock) {
  CallbackProbe probe;
  ASSERT_TRUE(collector_.WaitFor([](const RealTimeInfo&) { return true; }, nullptr));
  sampler_->SetRealTimeDataCallback(&SlowCallback, &probe);
  ASSERT_TRUE(WaitUntil([&] { return probe.calls >= 20; }));

  // Once the callback is cleared, a call still in progress has ended and none follows.
  sampler_->SetRealTimeDataCallback(nullptr, nullptr);
  probe.released = true;
  const int calls = probe.calls;
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(probe.called_after_release);
  EXPECT_EQ(probe.calls.load(), calls);

  // Without a callback sampling and publication go on.
  const std::size_t records = collector_.Records().size();
  ASSERT_TRUE(WaitUntil([&] { return collector_.Records().size() > records + 10; }));
  // Samples without a compensation are marked not valid; the idle tracker reports Idle.
  const RealTimeInfo last = collector_.Records().back();
  EXPECT_FALSE(last.is_measurement_valid);
  EXPECT_EQ(last.op_mode, TrackerOpMode::Idle);
}

void SelfClearingCallback(const RealTimeInfo&, void* user) {
  auto* probe = static_cast<CallbackProbe*>(user);
  ++probe->calls;
  probe->sampler->SetRealTimeDataCallback(nullptr, nullptr);
}

void ThrowingCallback(const RealTimeInfo&, void* user) {
  ++static_cast<CallbackProbe*>(user)->calls;
  throw std::runtime_error("host callback failed");
}

TEST_F(DataSamplerLegacySamplingTest, CallbackMayClearItselfAndMayThrow) {
  CallbackProbe probe;
  probe.sampler = sampler_.get();
  sampler_->SetRealTimeDataCallback(&SelfClearingCallback, &probe);
  ASSERT_TRUE(WaitUntil([&] { return probe.calls >= 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(probe.calls.load(), 1);

  CallbackProbe thrower;
  sampler_->SetRealTimeDataCallback(&ThrowingCallback, &thrower);
  ASSERT_TRUE(WaitUntil([&] { return thrower.calls >= 5; }));
  sampler_->SetRealTimeDataCallback(nullptr, nullptr);
  const std::size_t records = collector_.Records().size();
  EXPECT_TRUE(WaitUntil([&] { return collector_.Records().size() > records; }));
}

TEST_F(DataSamplerLegacySamplingTest, KeepsTheNewestCompensatedSamplesForTheServices) {
  CompensatedData sample;
  ASSERT_TRUE(WaitUntil([&] { return sampler_->GetNextSample(sample); }));
  EXPECT_EQ(sample.accessory, AccessoryKind::Tracker);
  WeatherStationInfo weather;
  weather.temperature = -99.0f;
  // Each call waits at most 5 ms for a sample; on a loaded machine one may come later.
  ASSERT_TRUE(WaitUntil([&] {
    EXPECT_EQ(sampler_->GetWeatherStationData(weather), ErrorType::Success);
    return weather.temperature != -99.0f;
  }));
  EXPECT_FLOAT_EQ(weather.temperature, sample.weather.temperature);
  EXPECT_FALSE(sampler_->IsKoraTrackingAffected());
}

TEST_F(DataSamplerLegacySamplingTest, DrivesTheGreenLedUnlessAMeasurementShowsIt) {
  // Samples without a valid compensation count as not tracking: state 2.
  ASSERT_TRUE(WaitUntil([&] { return legacy_sim_->GreenLedState() == 2; }));
  EXPECT_EQ(sampler_->SetMeasurementIndication(true), ErrorType::Success);
  ASSERT_TRUE(WaitUntil([&] { return legacy_sim_->GreenLedState() == 3; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(legacy_sim_->GreenLedState(), 3u);
  EXPECT_EQ(sampler_->SetMeasurementIndication(false), ErrorType::Success);
  EXPECT_TRUE(WaitUntil([&] { return legacy_sim_->GreenLedState() == 2; }));
}

TEST_F(DataSamplerLegacySamplingTest, DisconnectStopsEverythingPromptlyAndInOrder) {
  ASSERT_TRUE(collector_.WaitFor([](const RealTimeInfo&) { return true; }, nullptr));
  legacy_sim_->ClearCommands();
  const auto start = Clock::now();
  EXPECT_EQ(sampler_->Disconnect(), ErrorType::Success);
  // The keep-alive thread sleeps 5 s between requests; it is woken, not waited out.
  EXPECT_LT(Clock::now() - start, 3s);

  // Stream stop, trigger stop, idle, power off, in this order.
  ASSERT_TRUE(legacy_sim_->WaitForCommand(kClassSixD, 49, 2s));
  std::vector<std::pair<int, int>> seen;
  for (const auto& command : legacy_sim_->Commands()) {
    seen.emplace_back(command.packet_class, command.method);
  }
  const std::vector<std::pair<int, int>> expected = {
      {kClassSixD, 56}, {kClassSixD, 143}, {kClassOperationMode, 2}, {kClassSixD, 49}};
  std::size_t next = 0;
  for (const auto& command : seen) {
    if (next < expected.size() && command == expected[next]) ++next;
  }
  EXPECT_EQ(next, expected.size());
  EXPECT_EQ(legacy_sim_->OperationMode(), TrackerOperationMode::Idle);
  EXPECT_FALSE(legacy_sim_->PowerOn());
  EXPECT_EQ(legacy_sim_->GreenLedState(), 2u);

  // No record after Disconnect, and the sampler's threads are gone.
  std::this_thread::sleep_for(30ms);
  const std::size_t records = collector_.Records().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(collector_.Records().size(), records);
  legacy_->Disconnect();
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threads_before_; }));
}

// A Disconnect that gave up waiting for a task and the task's own clean-up may both disconnect the
// sampler at once: neither may join the threads the other is joining.
TEST_F(DataSamplerLegacySamplingTest, TwoDisconnectsAtOnceBothReturn) {
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      ASSERT_EQ(sampler_->StartSampling(), ErrorType::Success);
    }
    std::atomic<int> ready{0};
    const auto disconnect = [&] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      return sampler_->Disconnect();
    };
    auto first = std::async(std::launch::async, disconnect);
    auto second = std::async(std::launch::async, disconnect);
    // Generous: each call only sends its stop commands; a hang shows as a time-out here.
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(first.get(), ErrorType::Success);
    EXPECT_EQ(second.get(), ErrorType::Success);
  }
  legacy_->Disconnect();
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threads_before_; }));
}

void DisconnectingCallback(const RealTimeInfo&, void* user) {
  auto* probe = static_cast<CallbackProbe*>(user);
  if (probe->calls++ == 0) probe->sampler->StopSampling();
}

// A host that stops sampling from inside its own callback must not make the thread wait for itself.
TEST_F(DataSamplerLegacySamplingTest, StoppingFromTheCallbackDoesNotJoinItself) {
  CallbackProbe probe;
  probe.sampler = sampler_.get();
  sampler_->SetRealTimeDataCallback(&DisconnectingCallback, &probe);
  ASSERT_TRUE(WaitUntil([&] { return probe.calls >= 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(probe.calls.load(), 1);
  sampler_->SetRealTimeDataCallback(nullptr, nullptr);
  // Sampling can start again afterwards.
  EXPECT_EQ(sampler_->StartSampling(), ErrorType::Success);
  const std::size_t records = collector_.Records().size();
  EXPECT_TRUE(WaitUntil([&] { return collector_.Records().size() > records; }));
}

// Each way the sampling thread waits for raw samples (blocking at once, spinning after each
// sample, spinning where the next one is due) delivers every sample once and in order: a steady
// stream first, on which the spin engages, then a burst far larger than one spin takes. And a
// Disconnect in the middle of the simulator's stream returns, with the sampler's threads gone.
struct HandOffCase {
  const char* name;
  DataSampler::HandOffSpin spin;
};
void PrintTo(const HandOffCase& c, std::ostream* os) { *os << c.name; }

class DataSamplerHandOffTest : public DataSamplerLegacySamplingTest,
                               public ::testing::WithParamInterface<HandOffCase> {};

TEST_P(DataSamplerHandOffTest, DeliversEverySampleInOrderAndStopsMidStream) {
  sampler_->SetHandOffSpin(GetParam().spin);
  // The test plays the link's reader; samples the simulator sent before are told apart by their
  // temperature, which the sampler passes on uncompensated.
  legacy_sim_->SetStreaming(false);
  std::this_thread::sleep_for(50ms);
  constexpr int kSteady = 50;
  constexpr int kBurst = DataSampler::kRawDataCapacity / 2;
  constexpr float kFirst = 100000.0f;
  RawData raw;
  float next = kFirst;
  for (int i = 0; i < kSteady; ++i) {
    raw.weather.temperature = next++;
    sampler_->Update(raw);
    std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < kBurst; ++i) {
    raw.weather.temperature = next++;
    sampler_->Update(raw);
  }
  const float last = next - 1;
  ASSERT_TRUE(collector_.WaitFor([&](const RealTimeInfo& info) { return info.temperature == last; },
                                 nullptr, 10s));
  std::vector<float> seen;
  for (const RealTimeInfo& info : collector_.Records()) {
    if (info.temperature >= kFirst) seen.push_back(info.temperature);
  }
  std::vector<float> expected;
  for (float t = kFirst; t <= last; ++t) expected.push_back(t);
  EXPECT_EQ(seen, expected);

  legacy_sim_->SetStreaming(true);
  const std::size_t records = collector_.Records().size();
  ASSERT_TRUE(WaitUntil([&] { return collector_.Records().size() > records + 20; }));
  auto disconnected = std::async(std::launch::async, [&] { return sampler_->Disconnect(); });
  // Generous: a hang shows as a time-out here.
  ASSERT_EQ(disconnected.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(disconnected.get(), ErrorType::Success);
  legacy_->Disconnect();
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threads_before_; }));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DataSamplerHandOffTest,
    ::testing::Values(HandOffCase{"BlocksAtOnce", DataSampler::HandOffSpin::Off},
                      HandOffCase{"SpinsAfterEachSample", DataSampler::HandOffSpin::AfterSample},
                      HandOffCase{"SpinsWhereTheNextIsDue",
                                  DataSampler::HandOffSpin::BeforeNextSample}),
    [](const ::testing::TestParamInfo<HandOffCase>& info) { return std::string(info.param.name); });

// A sampler left as constructed blocks for every sample: a thread that spins and yields waits
// behind any busy thread on its core for its time slice, where a blocked one is woken at once.
TEST_F(DataSamplerLegacySamplingTest, BlocksForEverySampleByDefault) {
  ASSERT_TRUE(WaitUntil([&] { return collector_.Records().size() >= 200; }));
  EXPECT_EQ(sampler_->SamplesTakenSpinning(), 0u);
}

// The kernel's count of the times the thread blocked (it rises by one per wait that sleeps).
long VoluntarySwitches(pid_t thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

void NoteThread(const RealTimeInfo&, void* user) {
  static_cast<std::atomic<pid_t>*>(user)->store(static_cast<pid_t>(::syscall(SYS_gettid)));
}

// The sampling thread waits for a sample or for the stop, and for nothing else: with the stream
// stopped it does not wake, the samples of a slow stream each come through, and a stop or a
// Disconnect ends the wait at once, the sampler's threads gone.
struct IdleWaitCase {
  const char* name;
  bool disconnect;
};
void PrintTo(const IdleWaitCase& c, std::ostream* os) { *os << c.name; }

class DataSamplerIdleWaitTest : public DataSamplerLegacySamplingTest,
                                public ::testing::WithParamInterface<IdleWaitCase> {};

TEST_P(DataSamplerIdleWaitTest, WakesOnlyForASampleOrTheStop) {
  std::atomic<pid_t> sampling_thread{0};
  sampler_->SetRealTimeDataCallback(&NoteThread, &sampling_thread);
  ASSERT_TRUE(WaitUntil([&] { return sampling_thread.load() != 0; }));
  sampler_->SetRealTimeDataCallback(nullptr, nullptr);
  legacy_sim_->SetStreaming(false);
  std::this_thread::sleep_for(100ms);  // the datagrams still on their way

  const long before = VoluntarySwitches(sampling_thread);
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(300ms);
  // A wait that polled each millisecond would have woken a few hundred times.
  EXPECT_LT(VoluntarySwitches(sampling_thread) - before, 5);

  constexpr float kFirst = 200000.0f;
  RawData raw;
  for (float t = kFirst; t < kFirst + 3; ++t) {
    raw.weather.temperature = t;
    sampler_->Update(raw);
    EXPECT_TRUE(collector_.WaitFor([&](const RealTimeInfo& info) { return info.temperature == t; },
                                   nullptr, 10s));
    std::this_thread::sleep_for(100ms);
  }

  auto ended = std::async(std::launch::async, [&] {
    return GetParam().disconnect ? sampler_->Disconnect() : sampler_->StopSampling();
  });
  // Generous: a hang shows as a time-out here.
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ended.get(), ErrorType::Success);
  legacy_->Disconnect();
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threads_before_; }));
}

INSTANTIATE_TEST_SUITE_P(Ends, DataSamplerIdleWaitTest,
                         ::testing::Values(IdleWaitCase{"StopSampling", false},
                                           IdleWaitCase{"Disconnect", true}),
                         [](const ::testing::TestParamInfo<IdleWaitCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(DataSamplerLegacySamplingTest, DestroyingWithoutDisconnectStopsSampling) {
  ASSERT_TRUE(collector_.WaitFor([](const RealTimeInfo&) { return true; }, nullptr));
  sampler_->Unsubscribe(&collector_);
  const auto start = Clock::now();
  sampler_.reset();
  EXPECT_LT(Clock::now() - start, 3s);
  // The link still streams; with the sampler gone it must not deliver to it any more.
  const std::uint64_t streamed = legacy_sim_->PacketsStreamed();
  EXPECT_TRUE(legacy_sim_->WaitForPacketsStreamed(streamed + 20, 5s));
  legacy_->Disconnect();
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threads_before_; }));
}

// The compensated-data file: header, one line per sample, and a second "on" keeps the first file.
TEST_F(DataSamplerLegacySamplingTest, LogsCompensatedSamplesToAFile) {
  const tovik::testing::ScratchDirectory scratch("beamhost-sampler-log");
  const auto& dir = scratch.Path();
  {
    const tovik::testing::CurrentDirectory current(dir);
    sampler_->EnableCompensatedDataLogging(true);
    sampler_->EnableCompensatedDataLogging(true);  // ignored while the first file is open
    std::this_thread::sleep_for(200ms);
    sampler_->EnableCompensatedDataLogging(false);
  }

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().rfind("CompensatedData_", 0), 0u);
  std::ifstream in(files[0]);
  std::string header;
  std::getline(in, header);
  EXPECT_EQ(header, GetCompensatedDataHeader());
  // The second "on" marked the stream failed, so no sample line follows the header.
  std::string line;
  EXPECT_FALSE(std::getline(in, line));
}

TEST_F(DataSamplerLegacySamplingTest, LogsOneLinePerSample) {
  const tovik::testing::ScratchDirectory scratch("beamhost-sampler-lines");
  const auto& dir = scratch.Path();
  {
    const tovik::testing::CurrentDirectory current(dir);
    sampler_->EnableCompensatedDataLogging(true);
    // Samples published after logging started; a loaded machine may take a while to reach ten.
    collector_.Clear();
    int seen = 0;
    EXPECT_TRUE(collector_.WaitFor([&](const RealTimeInfo&) { return ++seen >= 10; }, nullptr,
                                   std::chrono::seconds(20)));
    sampler_->EnableCompensatedDataLogging(false);
  }

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  std::string line;
  std::getline(in, line);
  int lines = 0;
  const auto columns = std::count(line.begin(), line.end(), '\t');
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), columns);
    EXPECT_NE(line.find(".00000000"), std::string::npos);  // fixed notation, 8 decimals
  }
  EXPECT_GT(lines, 5);
}

// --- The record a legacy sample becomes ---

struct BuildCase {
  const char* name;
  std::function<void(CompensatedData&)> sample;
  std::function<void(const RealTimeInfo&)> check;
};
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

class DataSamplerBuildTest : public DataSamplerTest,
                             public ::testing::WithParamInterface<BuildCase> {};

TEST_P(DataSamplerBuildTest, MapsTheCompensatedSample) {
  CompensatedData sample;
  sample.tracker.heartbeat = 11;
  sample.tracker.az = 1.0f;
  sample.tracker.el = 2.0f;
  sample.tracker.adm_distance = 3000.0f;
  sample.tracker.laser_distance = 3001.0f;
  sample.tracker.x = 4.0f;
  sample.ttl.heartbeat = 22;
  sample.ttl.az = 10.0f;
  sample.ttl.adm_distance = 5000.0f;
  sample.ttl.x = 40.0f;
  sample.weather.temperature = 21.0f;
  sample.weather.spare4 = 7.0f;
  GetParam().sample(sample);
  RealTimeInfo info;
  sampler_->BuildRealTimeInfo(sample, info);
  GetParam().check(info);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, DataSamplerBuildTest,
    ::testing::Values(
        BuildCase{"TrackerBlock", [](CompensatedData&) {},
                  [](const RealTimeInfo& r) {
                    EXPECT_EQ(r.time_stamp, 11u);
                    EXPECT_FLOAT_EQ(r.az, 1.0f);
                    EXPECT_FLOAT_EQ(r.distance, 3000.0f);  // the ADM distance (model not 40)
                    EXPECT_FLOAT_EQ(r.x, 4.0f);
                    EXPECT_FLOAT_EQ(r.temperature, 21.0f);
                    EXPECT_FLOAT_EQ(r.weather_extra, 7.0f);
                    EXPECT_FALSE(r.is_measurement_valid);
                    EXPECT_FALSE(r.is_six_dof_present);
                    EXPECT_FALSE(r.is_probe_present);
                    EXPECT_EQ(r.battery_power, 0u);
                  }},
        BuildCase{"TtlBlockWhenItHoldsASample", [](CompensatedData& c) { c.ttl_available = true; },
                  [](const RealTimeInfo& r) {
                    EXPECT_EQ(r.time_stamp, 22u);
                    EXPECT_FLOAT_EQ(r.az, 10.0f);
                    EXPECT_FLOAT_EQ(r.distance, 5000.0f);
                    EXPECT_FLOAT_EQ(r.x, 40.0f);
                  }},
        BuildCase{"ValidOnlyWithAllThreeFlagsClear",
                  [](CompensatedData& c) {
                    c.tracker.distance_not_valid = false;
                    c.tracker.not_tracking = false;
                    c.tracker.optical_reference_active = false;
                    c.tracker.warmed_up = true;
                  },
                  [](const RealTimeInfo& r) {
                    EXPECT_TRUE(r.is_measurement_valid);
                    EXPECT_TRUE(r.is_warmed_up);
                  }},
        BuildCase{"RawStatusMakesItInvalid",
                  [](CompensatedData& c) {
                    c.tracker.distance_not_valid = false;
                    c.tracker.not_tracking = false;
                  },
                  [](const RealTimeInfo& r) { EXPECT_FALSE(r.is_measurement_valid); }},
        BuildCase{"SixDofBlock",
                  [](CompensatedData& c) {
                    c.accessory = AccessoryKind::WKORA;
                    c.kora.operation_mode = TrackerOpMode::Tracking;
                    c.kora.pitch = 1.5f;
                    c.kora.az = 33.0f;
                    c.kora.orientation[8] = 9.0f;
                  },
                  [](const RealTimeInfo& r) {
                    EXPECT_TRUE(r.is_six_dof_present);
                    EXPECT_TRUE(r.is_six_dof_tracking);
                    EXPECT_FLOAT_EQ(r.six_dof_pitch, 1.5f);
                    EXPECT_FLOAT_EQ(r.six_dof_az, 33.0f);
                    EXPECT_FLOAT_EQ(r.six_dof_rotation[8], 9.0f);
                    EXPECT_EQ(r.six_dof_op_mode, TrackerOpMode::Tracking);
                  }},
        BuildCase{"ProbeBlock",
                  [](CompensatedData& c) {
                    c.accessory = AccessoryKind::Lumo2;
                    c.probe.valid = true;
                    c.probe.angles[2] = 4.0f;
                    c.probe.rotation[0] = 1.0f;
                  },
                  [](const RealTimeInfo& r) {
                    EXPECT_TRUE(r.is_probe_present);
                    EXPECT_TRUE(r.is_probe_valid);
                    EXPECT_FLOAT_EQ(r.probe_yaw, 4.0f);
                    EXPECT_FLOAT_EQ(r.probe_rotation[0], 1.0f);
                    EXPECT_FALSE(r.is_six_dof_present);
                  }},
        BuildCase{"LumoCarriesNoBlock",
                  [](CompensatedData& c) { c.accessory = AccessoryKind::Lumo; },
                  [](const RealTimeInfo& r) {
                    EXPECT_FALSE(r.is_probe_present);
                    EXPECT_FALSE(r.is_six_dof_present);
                  }}),
    [](const ::testing::TestParamInfo<BuildCase>& info) { return info.param.name; });

TEST_F(DataSamplerTest, OperationModesMapAsTheHostSeesThem) {
  const std::vector<std::pair<int, TrackerOpMode>> table = {
      {0, TrackerOpMode::Idle},      {1, TrackerOpMode::Position},  {2, TrackerOpMode::Tracking},
      {3, TrackerOpMode::TrackIdle}, {4, TrackerOpMode::Internal},  {5, TrackerOpMode::Internal},
      {6, TrackerOpMode::Internal},  {7, TrackerOpMode::Searching}, {8, TrackerOpMode::Internal},
      {9, TrackerOpMode::Searching}, {10, TrackerOpMode::Internal}, {200, TrackerOpMode::Internal}};
  for (const auto& [legacy, expected] : table) {
    SCOPED_TRACE(legacy);
    CompensatedData sample;
    sample.tracker.operation_mode = static_cast<TrackerOperationMode>(legacy);
    RealTimeInfo info;
    sampler_->BuildRealTimeInfo(sample, info);
    EXPECT_EQ(info.op_mode, expected);
    EXPECT_EQ(info.is_tracking, legacy == 2);
  }
}

// Model 40 reports the laser distance and ignores the raw status.
TEST_F(DataSamplerTest, Model40ReportsTheLaserDistance) {
  LegacyTrackerSimOptions options;
  options.model_number = 40;
  StartLegacySim(options);
  SetProtocol("Legacy");
  // No file server answers in the test's namespace: the connection ends at the download.
  EXPECT_EQ(sampler_->DeviceConnectionAndInitialization("127.0.0.1", ""),
            ErrorType::FTPManagerErrorPerformingFTPCommands);
  ASSERT_EQ(sampler_->GetModelCode(), DeviceModelNumber::Veyra);
  CompensatedData sample;
  sample.tracker.adm_distance = 1.0f;
  sample.tracker.laser_distance = 2.0f;
  sample.tracker.distance_not_valid = false;
  sample.tracker.not_tracking = false;
  RealTimeInfo info;
  sampler_->BuildRealTimeInfo(sample, info);
  EXPECT_FLOAT_EQ(info.distance, 2.0f);
  EXPECT_TRUE(info.is_measurement_valid);
  EXPECT_EQ(sampler_->GetDeviceInformation().device_model, DeviceModel::VeyraPro);
}

// --- Legacy services without a connection ---

TEST_F(DataSamplerTest, LegacyServicesRefuseWithoutParameterFile) {
  float angle = 1.0f;
  EXPECT_EQ(sampler_->ServoMoveTo(angle, angle), ErrorType::PRMFileNotRead);
  EXPECT_EQ(sampler_->IfmReset(SmrSize::HalfInch), ErrorType::PRMFileNotRead);
  // A size outside the three birdbaths is refused before any table is looked at.
  EXPECT_EQ(sampler_->IfmReset(static_cast<SmrSize>(3)), ErrorType::InvalidInputParameter);
  EXPECT_EQ(sampler_->CalculateRTOffsetPlus(static_cast<SmrSize>(3), 0.0f),
            ErrorType::InvalidInputParameter);
  EXPECT_EQ(sampler_->CalculateRTOffsetPlus(SmrSize::HalfInch, 0.0f), ErrorType::PRMFileNotRead);
  EXPECT_EQ(sampler_->CalculateRTOffsetPro(SmrSize::HalfInch, 0.0f), ErrorType::PRMFileNotRead);
  EXPECT_EQ(sampler_->KoraJogTo(angle, angle), ErrorType::Unsupported);
  EXPECT_EQ(sampler_->WriteDrelParameters(), ErrorType::DeviceNotConnected);
  DrelParameters drel;
  EXPECT_EQ(sampler_->GetDrelCalibrationParameters(drel), ErrorType::Unsupported);  // no model
  EXPECT_EQ(sampler_->GetPrmManager(), nullptr);
  EXPECT_FALSE(sampler_->IsSmrAtHomePosition());
  // No file server answers in the test's namespace.
  EXPECT_EQ(DataSampler::DownloadKoraPrmFiles("127.0.0.1", "."),
            ErrorType::FTPManagerErrorPerformingFTPCommands);
  float matrix[9];
  std::memset(matrix, 0xFF, sizeof(matrix));
  sampler_->GetVirtualLevelMatrix(matrix);
  for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(matrix[i], i % 4 == 0 ? 1.0f : 0.0f);
  WeatherStationInfo weather;
  weather.temperature = -1.0f;
  EXPECT_EQ(sampler_->GetWeatherStationData(weather), ErrorType::Success);
  EXPECT_FLOAT_EQ(weather.temperature, -1.0f);  // no sample: untouched
}

}  // namespace
}  // namespace tovik::lt
