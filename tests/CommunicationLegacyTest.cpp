// Tests of the legacy link against the simulated legacy tracker over loopback: discovery, the
// command set with its replies and time-outs, the real-time stream, faults and the raw-data dump.
#include "link/CommunicationLegacy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "LegacyRealTimeEncoder.h"
#include "LegacyTrackerSim.h"
#include "support/ScratchDirectory.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using tovik::lt::CommunicationLegacy;
using tovik::lt::DeviceModel;
using tovik::lt::ErrorType;
using tovik::lt::RawData;
using tovik::lt::TrackerOperationMode;
using tovik::tools::LegacyReplyFault;
using tovik::tools::LegacyReplyMode;
using tovik::tools::LegacySimAnswers;
using tovik::tools::LegacySimCommand;
using tovik::tools::LegacyStreamFault;
using tovik::tools::LegacyTrackerSim;
using tovik::tools::LegacyTrackerSimOptions;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Collects published samples.
class Collector : public tovik::common::Observer<RawData> {
 public:
  void Update(const RawData& sample) override {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.push_back(sample);
    arrived_.notify_all();
  }
  bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return samples_.size() >= count; });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.clear();
  }
  std::vector<RawData> Samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<RawData> samples_;
};

Bytes Command(std::uint8_t packet_class, std::uint8_t sub, std::uint8_t method, std::uint8_t fourth,
              const Bytes& fields = {}) {
  Bytes out;
  out.reserve(fields.size() + 12);
  out.insert(out.end(), {0x80, 0x80, 0x80, 0x80, packet_class, sub, method, fourth});
  out.insert(out.end(), fields.begin(), fields.end());
  out.insert(out.end(), {0x81, 0x81, 0x81, 0x81});
  return out;
}

class LegacyLinkTest : public ::testing::Test {
 protected:
  void StartSim(LegacyTrackerSimOptions options = {}) {
    sim_ = std::make_unique<LegacyTrackerSim>(options);
    ASSERT_TRUE(sim_->Start());
  }
  void ConnectLink() {
    link_ = std::make_shared<CommunicationLegacy>(nullptr);
    link_->Subscribe(&collector_);
    ASSERT_EQ(link_->Connect("127.0.0.1"), ErrorType::Success);
    // As the sampler does at initialisation: the model number chooses the sample layout.
    std::uint16_t number = 0;
    DeviceModel device_model{};
    ASSERT_EQ(link_->GetDeviceModel(number, device_model), ErrorType::Success);
    sim_->ClearCommands();
  }
  void TearDown() override {
    if (link_) {
      link_->Disconnect();
      link_->Unsubscribe(&collector_);
      link_.reset();
    }
    if (sim_) sim_->Stop();
  }
  // The last datagram the tracker received.
  Bytes LastDatagram() {
    const auto commands = sim_->Commands();
    return commands.empty() ? Bytes{} : commands.back().datagram;
  }
  Bytes WaitForDatagram(std::uint8_t packet_class, std::uint8_t method,
                        std::size_t already_seen = 0) {
    LegacySimCommand command;
    if (!sim_->WaitForCommand(packet_class, method, 2s, &command, already_seen)) return {};
    return command.datagram;
  }
  // Waits until the link has dealt with `count` answers more than `before` (its AnswersReceived):
  // an answer the tracker sent is then out of the way of the next query.
  bool AnswersArrive(std::uint64_t before, std::uint64_t count) {
    return tovik::testing::WaitUntil([&] { return link_->AnswersReceived() >= before + count; });
  }
  // Waits until every reply the tracker made to this link has reached it: the tracker has dealt
  // with every request the link sent (a request it leaves unanswered, sent after them, has come
  // in), none of its held-back replies is still to leave, and the link has dealt with as many
  // answers as the tracker made since both began. Totals, not a count from a mark: the reader
  // counts an answer just after handing it over, so a query can return before its own answer is
  // counted and a mark read then would let one reply still on its way pass for another.
  bool EveryReplyReachesTheLink() {
    const std::size_t seen = sim_->CountCommands(kUnansweredClass, kUnansweredMethod);
    if (link_->SerializePacketLegacyAndSend(kUnansweredClass, kUnansweredMethod) !=
            ErrorType::Success ||
        !sim_->WaitForCommand(kUnansweredClass, kUnansweredMethod, 2s, nullptr, seen)) {
      return false;
    }
    return tovik::testing::WaitUntil([&] {
      return sim_->RepliesPending() == 0 && link_->AnswersReceived() >= sim_->RepliesMade();
    });
  }
  // A request the tracker takes in order with the others and never answers.
  static constexpr std::uint8_t kUnansweredClass = 0x99;
  static constexpr std::uint8_t kUnansweredMethod = 0;

  std::unique_ptr<LegacyTrackerSim> sim_;
  std::shared_ptr<CommunicationLegacy> link_;
  Collector collector_;
};

// --- discovery ---

struct DiscoveryCase {
  std::uint16_t model;
  DeviceModel device_model;
  const char* address;  // null or empty: both discover
};

void PrintTo(const DiscoveryCase& c, std::ostream* os) {
  *os << "model " << c.model << (c.address ? ", empty address" : ", no address");
}

class LegacyDiscoveryTest : public LegacyLinkTest,
                            public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(LegacyDiscoveryTest, FindsTheTrackerByBroadcast) {
  LegacyTrackerSimOptions options;
  options.address = "0.0.0.0";
  options.model_number = GetParam().model;
  StartSim(options);
  link_ = std::make_shared<CommunicationLegacy>(nullptr);
  ASSERT_EQ(link_->Connect(GetParam().address), ErrorType::Success);
  EXPECT_EQ(link_->GetIpAddress(), "127.0.0.1");
  EXPECT_EQ(link_->GetModelNumber(), GetParam().model);
  EXPECT_EQ(link_->GetDiscoveredDeviceModel(), GetParam().device_model);
  const auto commands = sim_->Commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.front().datagram, (Bytes{0x80, 0x80, 0x80, 0x80, 0x9A, 0xF0, 0x85, 0x50, 0x5F,
                                              0x02, 0x00, 0x00, 0x81, 0x81, 0x81, 0x81}));
  // The link talks to the tracker it found.
  std::uint32_t serial = 0;
  EXPECT_EQ(link_->TckGetSerialNumber(serial), ErrorType::Success);
  EXPECT_EQ(serial, 4711u);
}

INSTANTIATE_TEST_SUITE_P(Models, LegacyDiscoveryTest,
                         ::testing::Values(DiscoveryCase{60, DeviceModel::VeyraPlus, nullptr},
                                           DiscoveryCase{70, DeviceModel::VeyraPlus, ""},
                                           DiscoveryCase{40, DeviceModel::VeyraPro, nullptr},
                                           DiscoveryCase{80, DeviceModel::OldDevice, ""}),
                         [](const auto& info) { return "Model" + std::to_string(info.param.model); });

TEST_F(LegacyLinkTest, DiscoveryTakesOnlyAValidReply) {
  LegacyTrackerSimOptions options;
  options.address = "0.0.0.0";
  StartSim(options);
  // A reply with a checksum off by one comes first; the valid one 20 ms later is taken.
  sim_->SetDiscoveryFault(1);
  link_ = std::make_shared<CommunicationLegacy>(nullptr);
  EXPECT_EQ(link_->Connect(nullptr), ErrorType::Success);
  link_->Disconnect();
  // Only invalid replies: discovery fails after its deadline.
  sim_->SetDiscoveryFault(1, true);
  const auto start = Clock::now();
  EXPECT_EQ(link_->Connect(nullptr), ErrorType::FailedToDiscoverIpAddress);
  EXPECT_GE(Clock::now() - start, 1900ms);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_FALSE(link_->IsConnected());
}

// --- commands: the bytes on the wire ---

struct CommandCase {
  const char* name;
  std::function<ErrorType(CommunicationLegacy&)> call;
  Bytes datagram;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

const std::vector<CommandCase>& CommandCases() {
  static const std::vector<CommandCase> cases = {
      {"SetOperationModeTrack",
       [](auto& l) { return l.SetOperationMode(TrackerOperationMode::Track); },
       Command(0x96, 0, 0x02, 0xFF, {0x02, 0, 0, 0})},
      {"TckServoMoveTo", [](auto& l) { return l.TckServoMoveTo(1.0f, 2.0f); },
       Command(0x9A, 0, 24, 0xFF, {0, 0, 0, 0x40, 0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"KoraJogTo", [](auto& l) { return l.KoraJogTo(1.0f, 2.0f); },
       Command(0x9A, 0, 200, 0xFF, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0x80, 0x3F})},
      {"SetTckInitTrackDistance", [](auto& l) { return l.SetTckInitTrackDistance(1.0f); },
       Command(0x9A, 0, 47, 0xFF, {0, 0, 0x80, 0x3F})},
      {"TckResetLaserDistance", [](auto& l) { return l.TckResetLaserDistance(); },
       Command(0x94, 0, 8, 0xFF)},
      {"SetSpiralSearchFrequency", [](auto& l) { return l.SetSpiralSearchFrequency(2.0f); },
       Command(0x9A, 0, 82, 0xFF, {0, 0, 0, 0x40})},
      {"SetSpiralSearchMultiplier", [](auto& l) { return l.SetSpiralSearchMultiplier(1.0f); },
       Command(0x9A, 0, 84, 0xFF, {0, 0, 0x80, 0x3F})},
      {"SetOpticalReferenceMode", [](auto& l) { return l.SetOpticalReferenceMode(3, 1); },
       Command(0x9A, 0, 0xC0, 0xFF, {3, 0, 0, 0, 1, 0, 0, 0})},
      {"StartReferenceMap2",
       [](auto& l) {
         std::uint32_t a = 0, b = 0;
         return l.StartReferenceMap(2, a, b);
       },
       Command(0xA1, 0, 2, 0xFF)},
      {"StopRTDataTransmission", [](auto& l) { return l.StopRTDataTransmission(); },
       Command(0x9A, 0, 56, 0xFF)},
      {"StartTTLTrigger", [](auto& l) { return l.StartTTLTrigger(); }, Command(0x9A, 0, 142, 0xFF)},
      {"StopTTLTrigger", [](auto& l) { return l.StopTTLTrigger(); }, Command(0x9A, 0, 143, 0xFF)},
      {"SetScanReady", [](auto& l) { return l.SetScanReady(); }, Command(0x9F, 0, 9, 0xFF)},
      {"SetStartScan", [](auto& l) { return l.SetStartScan(); }, Command(0x9F, 0, 10, 0xFF)},
      {"SetStopScan", [](auto& l) { return l.SetStopScan(); }, Command(0x9F, 0, 11, 0xFF)},
      {"SetKoraIndexSearch", [](auto& l) { return l.SetKoraIndexSearch(); },
       Command(0x9A, 0, 116, 0xFF)},
      {"SetKoraLedStatus", [](auto& l) { return l.SetKoraLedStatus(0x21); },
       Command(0x9E, 0, 3, 0xFF, {0x21, 0, 0, 0})},
      {"SetTrackerGreenLEDStatus", [](auto& l) { return l.SetTrackerGreenLEDStatus(2); },
       Command(0x9E, 0, 1, 0xFF, {2, 0, 0, 0})},
      {"SetCameraMode", [](auto& l) { return l.SetCameraMode(10); },
       Command(0x9A, 0, 184, 0xFF, {10, 0, 0, 0})},
      {"EnableCameraSearchOn", [](auto& l) { return l.EnableCameraSearch(7); },
       Command(0x9A, 0, 184, 0xFF, {1, 0, 0, 0})},
      {"EnableCameraSearchOff", [](auto& l) { return l.EnableCameraSearch(0); },
       Command(0x9A, 0, 184, 0xFF, {0, 0, 0, 0})},
      {"TckPowerEnable", [](auto& l) { return l.TckPowerEnable(); }, Command(0x9A, 0, 48, 0xFF)},
      {"TckPowerDisable", [](auto& l) { return l.TckPowerDisable(); }, Command(0x9A, 0, 49, 0xFF)},
      {"GetWeatherStationData", [](auto& l) { return l.GetWeatherStationData(); },
       Command(0x9A, 0, 65, 0xFF)},
      {"Disconnect", [](auto& l) { return l.Disconnect(); }, Command(0x9A, 0, 8, 0xFF)},
  };
  return cases;
}

class LegacyCommandTest : public LegacyLinkTest,
                          public ::testing::WithParamInterface<CommandCase> {};

TEST_P(LegacyCommandTest, SendsExactlyItsPacket) {
  StartSim();
  ConnectLink();
  EXPECT_EQ(GetParam().call(*link_), ErrorType::Success);
  const Bytes& expected = GetParam().datagram;
  EXPECT_EQ(WaitForDatagram(expected[4], expected[6]), expected);
}

INSTANTIATE_TEST_SUITE_P(All, LegacyCommandTest, ::testing::ValuesIn(CommandCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LegacyLinkTest, CommandsActOnTheSimulatedTracker) {
  StartSim();
  ConnectLink();
  EXPECT_EQ(link_->TckPowerEnable(), ErrorType::Success);
  EXPECT_EQ(link_->SetTrackerGreenLEDStatus(3), ErrorType::Success);
  EXPECT_EQ(link_->SetCameraMode(10), ErrorType::Success);
  EXPECT_EQ(link_->SetOperationMode(TrackerOperationMode::Position), ErrorType::Success);
  ASSERT_TRUE(sim_->WaitForCommand(0x96, 2, 2s));
  EXPECT_TRUE(sim_->PowerOn());
  EXPECT_EQ(sim_->GreenLedState(), 3u);
  EXPECT_EQ(sim_->CameraMode(), 10u);
  EXPECT_EQ(sim_->OperationMode(), TrackerOperationMode::Position);
}

TEST_F(LegacyLinkTest, CommandOnAClosedLinkFails) {
  link_ = std::make_shared<CommunicationLegacy>(nullptr);
  EXPECT_EQ(link_->SetOperationMode(TrackerOperationMode::Idle), ErrorType::CommunicationFailed);
  std::uint32_t value = 5;
  EXPECT_EQ(link_->TckGetSerialNumber(value), ErrorType::CommunicationFailed);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(link_->Disconnect(), ErrorType::Success);
}

TEST_F(LegacyLinkTest, StartRTDataTransmissionByModel) {
  for (const std::uint16_t model : {std::uint16_t{40}, std::uint16_t{60}}) {
    LegacyTrackerSimOptions options;
    options.model_number = model;
    StartSim(options);
    ConnectLink();
    ASSERT_EQ(link_->StartRTDataTransmission(), ErrorType::Success);
    ASSERT_TRUE(sim_->WaitForCommand(0x9A, 0x37, 2s));
    std::vector<Bytes> sent;
    for (const auto& c : sim_->Commands()) sent.push_back(c.datagram);
    if (model == 40) {
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[0], Command(0x9A, 0x00, 0x61, 0xFF));
    } else {
      ASSERT_EQ(sent.size(), 1u);
    }
    EXPECT_EQ(sent.back(), Command(0x9A, 0x01, 0x37, 0xFF));
    TearDown();
    link_.reset();
  }
}

// --- queries ---

TEST_F(LegacyLinkTest, QueriesReturnTheTrackersAnswers) {
  LegacyTrackerSimOptions options;
  options.serial_number = 123;
  options.accessory_serial = 456;
  options.fw_major = 7;
  options.fw_minor = 12;
  options.reference_map_first = 7;
  options.reference_map_second = 9;
  StartSim(options);
  ConnectLink();
  std::uint32_t value = 0;
  EXPECT_EQ(link_->TckGetModelNumber(value), ErrorType::Success);
  EXPECT_EQ(value, 60u);
  EXPECT_EQ(link_->TckGetSerialNumber(value), ErrorType::Success);
  EXPECT_EQ(value, 123u);
  EXPECT_EQ(link_->TckGetAccSerialNumber(value), ErrorType::Success);
  EXPECT_EQ(value, 456u);
  std::string version;
  EXPECT_EQ(link_->TckGetFWVersion(version), ErrorType::Success);
  EXPECT_EQ(version, "7.12");
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  EXPECT_EQ(link_->StartReferenceMap(1, first, second), ErrorType::Success);
  EXPECT_EQ(first, 7u);
  EXPECT_EQ(second, 9u);
  EXPECT_EQ(WaitForDatagram(0xA1, 1), Command(0xA1, 0, 1, 0xFF));
}

// Each datagram is a packet boundary: a datagram that opens a packet and never closes it costs
// only itself, and the answer in the next datagram is taken whole.
TEST_F(LegacyLinkTest, BrokenDatagramDoesNotCostTheNextAnswer) {
  StartSim();
  ConnectLink();
  const std::pair<const char*, Bytes> shapes[] = {
      {"cut short", {0x80, 0x80, 0x80, 0x80, 0x99, 0x00, 0x07, 0xFF, 0x3C, 0x00}},
      {"stray start marker", {0x80, 0x80, 0x80, 0x80}},
      {"garbage with a start marker", {0x01, 0x02, 0x80, 0x80, 0x80, 0x80, 0x03, 0x81, 0x81}},
  };
  for (const auto& [name, datagram] : shapes) {
    ASSERT_TRUE(sim_->SendDatagram(datagram)) << name;
    std::uint32_t value = 0;
    EXPECT_EQ(link_->TckGetModelNumber(value), ErrorType::Success) << name;
    EXPECT_EQ(value, 60u) << name;
  }
}

TEST_F(LegacyLinkTest, GetDeviceModelMapsTheModelNumber) {
  const std::pair<std::uint16_t, DeviceModel> cases[] = {{40, DeviceModel::VeyraPro},
                                                         {60, DeviceModel::VeyraPlus},
                                                         {70, DeviceModel::VeyraPlus},
                                                         {80, DeviceModel::OldDevice}};
  for (const auto& [model, expected] : cases) {
    LegacyTrackerSimOptions options;
    options.model_number = model;
    StartSim(options);
    ConnectLink();
    std::uint16_t number = 0;
    DeviceModel device_model = DeviceModel::Zarn;
    EXPECT_EQ(link_->GetDeviceModel(number, device_model), ErrorType::Success);
    EXPECT_EQ(number, model);
    EXPECT_EQ(device_model, expected);
    EXPECT_EQ(link_->GetModelNumber(), model);
    EXPECT_EQ(link_->GetDiscoveredDeviceModel(), expected);
    TearDown();
    link_.reset();
  }
}

TEST_F(LegacyLinkTest, DetectAccessoryMapsTheCode) {
  const std::pair<std::uint32_t, std::uint16_t> codes[] = {{380, 1}, {400, 2}, {410, 3}, {999, 0}};
  for (const std::uint16_t model : {std::uint16_t{60}, std::uint16_t{40}}) {
    for (const auto& [code, expected] : codes) {
      LegacyTrackerSimOptions options;
      options.model_number = model;
      options.accessory_code = code;
      StartSim(options);
      ConnectLink();
      std::uint16_t accessory = 77;
      EXPECT_EQ(link_->DetectAccessory(accessory), ErrorType::Success) << model << " " << code;
      EXPECT_EQ(accessory, expected) << model << " " << code;
      TearDown();
      link_.reset();
    }
  }
}

// An unrequested accessory answer must not be taken for the next request's answer.
TEST_F(LegacyLinkTest, DetectAccessoryIgnoresAnEarlierUnrequestedAnswer) {
  LegacyTrackerSimOptions options;
  options.accessory_code = 400;
  StartSim(options);
  ConnectLink();
  ASSERT_EQ(link_->TckPowerEnable(), ErrorType::Success);  // lets the tracker know the link
  ASSERT_TRUE(sim_->WaitForCommand(0x9A, 48, 2s));
  const std::uint64_t answered = link_->AnswersReceived();
  ASSERT_TRUE(sim_->SendBody(tovik::tools::EncodeValueBody(0x9A, 115, 410)));
  ASSERT_TRUE(AnswersArrive(answered, 1));
  std::uint16_t accessory = 0;
  EXPECT_EQ(link_->DetectAccessory(accessory), ErrorType::Success);
  EXPECT_EQ(accessory, 2);
}

// An answer nobody asked for is dropped, and so is the second copy of a duplicated answer: each
// query takes its own answer.
TEST_F(LegacyLinkTest, UnrequestedAndDuplicateAnswersAreNotTaken) {
  StartSim();
  ConnectLink();
  ASSERT_EQ(link_->TckPowerEnable(), ErrorType::Success);
  ASSERT_TRUE(sim_->WaitForCommand(0x9A, 48, 2s));
  // The real-life datagram for serial number 5.
  std::uint64_t answered = link_->AnswersReceived();
  ASSERT_TRUE(sim_->SendDatagram(Command(0x99, 0, 0x0A, 0xFF, {5, 0, 0, 0})));
  ASSERT_TRUE(sim_->SendBody(tovik::tools::EncodeValueBody(0x99, 10, 6)));
  ASSERT_TRUE(AnswersArrive(answered, 2));
  std::uint32_t value = 0;
  EXPECT_EQ(link_->TckGetSerialNumber(value), ErrorType::Success);
  EXPECT_EQ(value, 4711u);

  // Two device-model answers nobody asked for: neither is taken.
  answered = link_->AnswersReceived();
  ASSERT_TRUE(sim_->SendBody(tovik::tools::EncodeValueBody(0x9A, 135, 70)));
  ASSERT_TRUE(sim_->SendBody(tovik::tools::EncodeValueBody(0x9A, 135, 40)));
  ASSERT_TRUE(AnswersArrive(answered, 2));
  std::uint16_t number = 0;
  DeviceModel device_model{};
  EXPECT_EQ(link_->GetDeviceModel(number, device_model), ErrorType::Success);
  EXPECT_EQ(number, 60);

  sim_->SetReplyMode(LegacyReplyMode::Duplicate);
  answered = link_->AnswersReceived();
  EXPECT_EQ(link_->TckGetModelNumber(value), ErrorType::Success);
  EXPECT_EQ(value, 60u);
  LegacySimAnswers answers = sim_->Answers();
  answers.model_number = 70;
  sim_->SetAnswers(answers);
  ASSERT_TRUE(AnswersArrive(answered, 2));  // the answer and its copy
  EXPECT_EQ(link_->TckGetModelNumber(value), ErrorType::Success);
  EXPECT_EQ(value, 70u) << "took the copy of the last answer";
}

// A query left unanswered is asked again: an answer slower than one try's wait is still taken.
TEST_F(LegacyLinkTest, LateAnswerIsTakenByTheQueryStillAsking) {
  StartSim();
  ConnectLink();
  sim_->SetReplyMode(LegacyReplyMode::Late, 1500ms);
  std::string version = "untouched";
  const auto start = Clock::now();
  EXPECT_EQ(link_->TckGetFWVersion(version), ErrorType::Success);
  EXPECT_EQ(version, "7.12");
  EXPECT_GE(Clock::now() - start, 2 * 1400ms);
  EXPECT_GE(sim_->CountCommands(0x99, 3), 2u) << "not asked again";
}

// --- answers owed to a query that has ended ---

// The link's queries, each giving one number of its answer.
using QueryFunction = ErrorType (*)(CommunicationLegacy&, std::uint32_t&);

ErrorType AskModelNumber(CommunicationLegacy& link, std::uint32_t& value) {
  return link.TckGetModelNumber(value);
}
ErrorType AskDeviceModel(CommunicationLegacy& link, std::uint32_t& value) {
  std::uint16_t number = 0;
  DeviceModel device_model{};
  const ErrorType result = link.GetDeviceModel(number, device_model);
  value = number;
  return result;
}
ErrorType AskAccessory(CommunicationLegacy& link, std::uint32_t& value) {
  std::uint16_t accessory = 0;
  const ErrorType result = link.DetectAccessory(accessory);
  value = accessory;
  return result;
}
ErrorType AskSerial(CommunicationLegacy& link, std::uint32_t& value) {
  return link.TckGetSerialNumber(value);
}
ErrorType AskAccessorySerial(CommunicationLegacy& link, std::uint32_t& value) {
  return link.TckGetAccSerialNumber(value);
}
// Major or minor of the "major.minor" version.
ErrorType AskFirmware(CommunicationLegacy& link, std::uint32_t& value, bool major) {
  std::string version;
  const ErrorType result = link.TckGetFWVersion(version);
  const std::size_t dot = version.find('.');
  if (dot == std::string::npos)
    return result == ErrorType::Success ? ErrorType::CommunicationFailed : result;
  value = static_cast<std::uint32_t>(
      std::stoul(major ? version.substr(0, dot) : version.substr(dot + 1)));
  return result;
}
ErrorType AskFirmwareMajor(CommunicationLegacy& link, std::uint32_t& value) {
  return AskFirmware(link, value, true);
}
ErrorType AskFirmwareMinor(CommunicationLegacy& link, std::uint32_t& value) {
  return AskFirmware(link, value, false);
}
ErrorType AskReferenceMap(CommunicationLegacy& link, std::uint32_t& value) {
  std::uint32_t second = 0;
  return link.StartReferenceMap(1, value, second);
}

// One reply slot and the two queries read from it one after the other; the tracker's answers
// change in between (`change`, when the two queries' answers are not different already).
struct SlotCase {
  const char* name;
  std::uint16_t model;
  std::uint32_t accessory;    // the tracker's accessory at start (serial 456)
  std::uint8_t packet_class;  // the request whose reply the first query takes
  std::uint8_t method;
  QueryFunction first;
  void (*change)(LegacyTrackerSim&);
  QueryFunction next;
  std::uint32_t first_answer;
  std::uint32_t next_answer;
};

void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

void ChangeAnswers(LegacyTrackerSim& sim, void (*edit)(LegacySimAnswers&)) {
  LegacySimAnswers answers = sim.Answers();
  edit(answers);
  sim.SetAnswers(answers);
}

const SlotCase kSlotCases[] = {
    {"ModelNumber", 60, 0, 0x99, 2, AskModelNumber,
     [](LegacyTrackerSim& sim) {
       ChangeAnswers(sim, [](LegacySimAnswers& a) { a.model_number = 70; });
     },
     AskModelNumber, 60, 70},
    {"Model40Accessory", 40, 380, 0x99, 2, AskAccessory,
     [](LegacyTrackerSim& sim) { sim.SetAccessory(400, 457); }, AskAccessory, 1, 2},
    {"Model40AccessoryThenModelNumber", 40, 380, 0x99, 2, AskAccessory, nullptr, AskModelNumber, 1,
     40},
    {"FirmwareMajor", 60, 0, 0x99, 3, AskFirmwareMajor,
     [](LegacyTrackerSim& sim) { ChangeAnswers(sim, [](LegacySimAnswers& a) { a.fw_major = 8; }); },
     AskFirmwareMajor, 7, 8},
    {"FirmwareMinor", 60, 0, 0x99, 4, AskFirmwareMinor,
     [](LegacyTrackerSim& sim) {
       ChangeAnswers(sim, [](LegacySimAnswers& a) { a.fw_minor = 13; });
     },
     AskFirmwareMinor, 12, 13},
    {"Serial", 60, 380, 0x99, 5, AskSerial,
     [](LegacyTrackerSim& sim) {
       ChangeAnswers(sim, [](LegacySimAnswers& a) { a.serial_number = 124; });
     },
     AskSerial, 123, 124},
    {"AccessorySerial", 60, 380, 0x99, 16, AskAccessorySerial,
     [](LegacyTrackerSim& sim) { sim.SetAccessory(380, 457); }, AskAccessorySerial, 456, 457},
    {"SerialThenAccessorySerial", 60, 380, 0x99, 5, AskSerial, nullptr, AskAccessorySerial, 123,
     456},
    {"AccessorySerialThenSerial", 60, 380, 0x99, 16, AskAccessorySerial, nullptr, AskSerial, 456,
     123},
    {"Accessory", 60, 380, 0x9A, 115, AskAccessory,
     [](LegacyTrackerSim& sim) { sim.SetAccessory(400, 457); }, AskAccessory, 1, 2},
    {"DeviceModel", 60, 0, 0x9A, 135, AskDeviceModel,
     [](LegacyTrackerSim& sim) {
       ChangeAnswers(sim, [](LegacySimAnswers& a) { a.model_number = 70; });
     },
     AskDeviceModel, 60, 70},
    {"ReferenceMap", 60, 0, 0xA1, 1, AskReferenceMap,
     [](LegacyTrackerSim& sim) {
       ChangeAnswers(sim, [](LegacySimAnswers& a) { a.reference_map_first = 8; });
     },
     AskReferenceMap, 7, 8},
};

// How the first query's answers come back.
enum class ExtraAnswer {
  DuplicateLeftInSlot,   // its answer twice, the copy 300 ms later, before the next query asks
  LateLeftInSlot,        // its first try's answer 1.5 s late, after the second try's was taken
  LateWhileTheNextAsks,  // its answers and the next query's 1.5 s late, in the order asked: the
                         // answer to its second try comes while the next query waits for its own
};

const char* ExtraAnswerName(ExtraAnswer extra) {
  switch (extra) {
    case ExtraAnswer::DuplicateLeftInSlot: return "DuplicateLeftInSlot";
    case ExtraAnswer::LateLeftInSlot: return "LateLeftInSlot";
    case ExtraAnswer::LateWhileTheNextAsks: return "LateWhileTheNextAsks";
  }
  return "";
}

void PrintTo(ExtraAnswer extra, std::ostream* os) { *os << ExtraAnswerName(extra); }

class LegacySlotTest : public LegacyLinkTest,
                       public ::testing::WithParamInterface<std::tuple<SlotCase, ExtraAnswer>> {};

// An answer left over from a query that has ended (a duplicate, or the answer to a try asked
// again) is dropped: the next query of the same slot returns its own answer.
TEST_P(LegacySlotTest, NextQueryReturnsItsOwnAnswer) {
  const auto& [c, extra] = GetParam();
  LegacyTrackerSimOptions options;
  options.model_number = c.model;
  options.serial_number = 123;
  options.accessory_code = c.accessory;
  options.accessory_serial = 456;
  StartSim(options);
  ConnectLink();
  switch (extra) {
    case ExtraAnswer::DuplicateLeftInSlot:
      sim_->DisturbReplies(c.packet_class, c.method, LegacyReplyFault::Duplicate, 300ms);
      break;
    case ExtraAnswer::LateLeftInSlot:
      sim_->DisturbReplies(c.packet_class, c.method, LegacyReplyFault::Late, 1500ms);
      break;
    case ExtraAnswer::LateWhileTheNextAsks:
      // Two reads of one request: only that request's replies are late, so a request asked in
      // between (the version's other half) is answered at once and holds nothing back.
      if (c.first == c.next) {
        sim_->DisturbReplies(c.packet_class, c.method, LegacyReplyFault::Late, 1500ms, 8);
      } else {
        sim_->SetReplyMode(LegacyReplyMode::Late, 1500ms);
      }
      break;
  }
  const std::uint64_t answered = link_->AnswersReceived();
  const std::uint64_t replies = sim_->RepliesMade();
  std::uint32_t value = 0;
  ASSERT_EQ(c.first(*link_, value), ErrorType::Success);
  EXPECT_EQ(value, c.first_answer);
  if (extra != ExtraAnswer::DuplicateLeftInSlot) {
    EXPECT_GE(sim_->CountCommands(c.packet_class, c.method), 2u) << "not asked again";
  }
  // Every reply the tracker made to the first query, the extra one too.
  const std::uint64_t answers = sim_->RepliesMade() - replies;
  if (c.change != nullptr) c.change(*sim_);
  if (extra == ExtraAnswer::LateWhileTheNextAsks) {
    ASSERT_GT(sim_->RepliesPending(), 0u) << "the owed answer came before the next query asked";
  } else {
    // Before the next query asks, so the extra answer is left in the slot, never on its way.
    ASSERT_TRUE(EveryReplyReachesTheLink()) << "the extra answer did not reach the link";
    ASSERT_GE(link_->AnswersReceived() - answered, answers);
  }
  value = 0;
  EXPECT_EQ(c.next(*link_, value), ErrorType::Success);
  EXPECT_EQ(value, c.next_answer) << "took the earlier query's answer";
}

INSTANTIATE_TEST_SUITE_P(Slots, LegacySlotTest,
                         ::testing::Combine(::testing::ValuesIn(kSlotCases),
                                            ::testing::Values(ExtraAnswer::DuplicateLeftInSlot,
                                                              ExtraAnswer::LateLeftInSlot,
                                                              ExtraAnswer::LateWhileTheNextAsks)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  ExtraAnswerName(std::get<1>(info.param));
                         });

// A reconnect starts with empty slots: an answer that came after the last query of a connection
// is not taken in the next one, and an answer still owed there costs the next one nothing.
TEST_F(LegacyLinkTest, ReconnectStartsWithEmptySlots) {
  LegacyTrackerSimOptions options;
  options.serial_number = 123;
  StartSim(options);
  ConnectLink();
  const auto reconnect = [&](std::uint32_t serial) {
    link_->Disconnect();
    LegacySimAnswers answers = sim_->Answers();
    answers.serial_number = serial;
    sim_->SetAnswers(answers);
    ASSERT_EQ(link_->Connect("127.0.0.1"), ErrorType::Success);
    sim_->ClearCommands();
  };
  // Asked once, answered twice: the copy comes after the query ended.
  sim_->DisturbReplies(0x99, 5, LegacyReplyFault::Duplicate, 300ms);
  const std::uint64_t answered = link_->AnswersReceived();
  std::uint32_t value = 0;
  ASSERT_EQ(link_->TckGetSerialNumber(value), ErrorType::Success);
  ASSERT_TRUE(AnswersArrive(answered, 2));  // the answer and its copy
  reconnect(124);
  EXPECT_EQ(link_->TckGetSerialNumber(value), ErrorType::Success);
  EXPECT_EQ(value, 124u);

  // The first request lost: the query is answered on its second try and still owes one answer,
  // which the next connection does not wait for.
  sim_->SkipCommands(0x99, 5, 1);
  ASSERT_EQ(link_->TckGetSerialNumber(value), ErrorType::Success);
  reconnect(125);
  EXPECT_EQ(link_->TckGetSerialNumber(value), ErrorType::Success);
  EXPECT_EQ(value, 125u);
  EXPECT_EQ(sim_->CountCommands(0x99, 5), 1u) << "its own answer was dropped";
}

// A reconnect while a query's retry is outstanding: the answers the ended connection still owes
// (they go to its closed socket) are not awaited by the new connection, whose same query is
// answered on its first try with its own answer.
TEST_F(LegacyLinkTest, AnswersOwedByAnEndedConnectionAreNotAwaitedInTheNext) {
  LegacyTrackerSimOptions options;
  options.serial_number = 123;
  StartSim(options);
  ConnectLink();
  sim_->SetReplyMode(LegacyReplyMode::Late, 1500ms);
  std::thread query([&] {
    std::uint32_t value = 0;
    link_->TckGetSerialNumber(value);
  });
  ASSERT_TRUE(sim_->WaitForCommand(0x99, 5, 5s, nullptr, 1)) << "not asked again";
  link_->Disconnect();
  query.join();
  LegacySimAnswers answers = sim_->Answers();
  answers.serial_number = 124;
  sim_->SetAnswers(answers);
  sim_->SetReplyMode(LegacyReplyMode::Normal);
  ASSERT_EQ(link_->Connect("127.0.0.1"), ErrorType::Success);
  sim_->ClearCommands();
  std::uint32_t value = 0;
  EXPECT_EQ(link_->TckGetSerialNumber(value), ErrorType::Success);
  EXPECT_EQ(value, 124u) << "took the ended connection's answer";
  EXPECT_EQ(sim_->CountCommands(0x99, 5), 1u) << "dropped its own answer as the ended one's";
}

// The slot itself, at moments the tracker cannot place: an answer that comes as the last query
// stops looking (an abort, its limit) is left in the slot, and one that comes after a query has
// opened but before its first try is sent answers none of its tries. A query takes neither: it
// empties the slot before its first try and keeps an answer only while a try of its own is
// unanswered.
TEST(LegacyReplySlotTest, AQueryTakesOnlyAnAnswerToItsOwnTries) {
  using Slot = tovik::lt::LegacyReplySlot<std::uint32_t>;
  for (const bool before_its_first_try : {false, true}) {
    SCOPED_TRACE(before_its_first_try ? "an answer before its first try"
                                      : "an answer left by the last query");
    Slot slot;
    if (!before_its_first_try) {
      Slot::Exchange last(slot, CommunicationLegacy::kLateAnswerLimit);
      last.Asking();
      ASSERT_TRUE(slot.Fulfil(1));
    }
    Slot::Exchange query(slot, CommunicationLegacy::kLateAnswerLimit);
    if (before_its_first_try) {
      EXPECT_FALSE(slot.Fulfil(1));
    }
    query.Asking();
    std::uint32_t value = 0;
    EXPECT_EQ(query.Take(value, 0ms), Slot::Wait::Nothing) << "took an answer to no try of its own";
    ASSERT_TRUE(slot.Fulfil(2));
    ASSERT_EQ(query.Take(value, 0ms), Slot::Wait::Answer);
    EXPECT_EQ(value, 2u);
  }
}

// A tracker that answers nothing at all: the query fails once the tracker counts as lost (nothing
// from it for the silence limit, then a try unanswered for the reply wait), not before.
TEST_F(LegacyLinkTest, QueryToASilentTrackerFailsByTheSilenceRule) {
  StartSim();
  ConnectLink();
  sim_->SetSilent(true);
  std::uint32_t value = 0;
  const auto start = Clock::now();
  EXPECT_EQ(link_->TckGetModelNumber(value), ErrorType::CommunicationFailed);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, tovik::common::kPeerSilenceLimit + CommunicationLegacy::kReplyTimeout - 200ms);
  EXPECT_LT(took, CommunicationLegacy::kQueryLimit + 1s);
  EXPECT_TRUE(link_->Silence().IsLost());
  EXPECT_GE(sim_->CountCommands(0x99, 2), 3u);
}

// A tracker that goes silent in the middle of its stream, and a query asked a little under a
// retry later (so its tries fall just short of the silence limit): the query fails within the
// silence limit and a query's wait of the last packet, not a retry later; once the tracker speaks
// again a query succeeds.
TEST_F(LegacyLinkTest, QueryFailsWithinTheSilenceBoundOfTheLastPacket) {
  StartSim();
  ConnectLink();
  ASSERT_EQ(link_->StartRTDataTransmission(), ErrorType::Success);
  ASSERT_TRUE(collector_.WaitFor(10));
  sim_->SetSilent(true);
  const auto silent = Clock::now();
  std::this_thread::sleep_for(CommunicationLegacy::kQueryRetryInterval - 50ms);
  std::uint32_t value = 0;
  EXPECT_EQ(link_->TckGetModelNumber(value), ErrorType::CommunicationFailed);
  const auto took = Clock::now() - silent;
  EXPECT_LT(took, tovik::common::kPeerSilenceLimit + CommunicationLegacy::kReplyTimeout + 600ms);
  EXPECT_TRUE(link_->Silence().IsLost());
  sim_->SetSilent(false);
  EXPECT_EQ(link_->TckGetModelNumber(value), ErrorType::Success);
}

// The abort check ends a query's asking at once, and so does closing the link.
TEST_F(LegacyLinkTest, AbortCheckAndDisconnectEndAQueryAtOnce) {
  StartSim();
  ConnectLink();
  sim_->SetSilent(true);
  for (const bool by_abort : {true, false}) {
    SCOPED_TRACE(by_abort ? "abort check" : "disconnect");
    sim_->ClearCommands();
    std::atomic<bool> aborted{false};
    link_->SetAbortCheck([&aborted] { return aborted.load(); });
    std::atomic<bool> done{false};
    ErrorType result = ErrorType::Success;
    std::thread query([&] {
      std::uint32_t value = 0;
      result = link_->TckGetSerialNumber(value);
      done.store(true);
    });
    ASSERT_TRUE(sim_->WaitForCommand(0x99, 5, 5s, nullptr, 1)) << "not asked again";
    ASSERT_FALSE(done.load());
    const auto start = Clock::now();
    if (by_abort) {
      aborted.store(true);
    } else {
      link_->Disconnect();
    }
    query.join();
    EXPECT_LT(Clock::now() - start, 200ms);
    EXPECT_EQ(result, ErrorType::CommunicationFailed);
    link_->SetAbortCheck(nullptr);
  }
}

// Only the tracker's address counts: datagrams from another address are ignored.
TEST_F(LegacyLinkTest, DatagramsFromAnotherAddressAreIgnored) {
  StartSim();
  ConnectLink();
  ASSERT_EQ(link_->TckPowerEnable(), ErrorType::Success);
  ASSERT_TRUE(sim_->WaitForCommand(0x9A, 48, 2s));
  RawData sample;
  sample.tracker.heartbeat = 42;
  ASSERT_TRUE(sim_->SendDatagramFromForeignAddress(
      tovik::tools::Frame(tovik::tools::EncodeSampleBody(sample, 54, 60))));
  sample.tracker.heartbeat = 43;
  ASSERT_TRUE(sim_->SendBody(tovik::tools::EncodeSampleBody(sample, 54, 60)));
  ASSERT_TRUE(collector_.WaitFor(1));
  std::this_thread::sleep_for(100ms);
  const auto samples = collector_.Samples();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].tracker.heartbeat, 43u);
}

// --- real-time stream ---

struct StreamCase {
  const char* name;
  std::uint16_t model;
  std::uint8_t method;
  std::uint8_t accessory_byte;
  std::uint8_t sub_byte;
  tovik::lt::AccessoryKind accessory;
  bool ttl;
  bool diagnostic;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class LegacyStreamTest : public LegacyLinkTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(LegacyStreamTest, PublishesEveryLayout) {
  const StreamCase& c = GetParam();
  LegacyTrackerSimOptions options;
  options.model_number = c.model;
  options.stream_rate_hz = 200;
  StartSim(options);
  sim_->SetStreamLayout(c.method, c.accessory_byte);
  sim_->SetStreamSubByte(c.sub_byte);
  RawData sample;
  sample.tracker.heartbeat = 1000;
  sample.tracker.adm_distance = 1234.5f;
  sample.tracker.adm_frequency = 77;
  sample.kora.gyro_x = -5;
  sample.wkora.message_counter = 9;
  sample.probe.array_a[5] = 11;
  sample.ttl.el_angle = 3.5f;
  sample.diagnostic.camera_intensity = 6.5f;
  sim_->SetSampleTemplate(sample);
  ConnectLink();
  ASSERT_EQ(link_->StartRTDataTransmission(), ErrorType::Success);
  ASSERT_TRUE(collector_.WaitFor(3));
  const auto samples = collector_.Samples();
  EXPECT_EQ(samples[1].tracker.heartbeat, samples[0].tracker.heartbeat + 1);
  const RawData& s = samples[0];
  EXPECT_EQ(s.accessory, c.accessory);
  EXPECT_EQ(s.ttl_available, c.ttl);
  EXPECT_EQ(s.diagnostic_available, c.diagnostic);
  const bool short_block = c.model == 40 && c.sub_byte == 0 && c.method != 164 && c.method != 167;
  if (c.method != 60 && c.method != 66) {
    EXPECT_EQ(s.tracker.adm_distance, 1234.5f);
    EXPECT_EQ(s.tracker.adm_frequency, short_block ? 0u : 77u);
  }
  if (c.accessory == tovik::lt::AccessoryKind::KORA) {
    EXPECT_EQ(s.kora.gyro_x, -5);
  }
  if (c.accessory == tovik::lt::AccessoryKind::WKORA) {
    EXPECT_EQ(s.wkora.message_counter, 9);
  }
  if (c.accessory == tovik::lt::AccessoryKind::Lumo2) {
    EXPECT_EQ(s.probe.array_a[5], 11);
  }
  if (c.ttl) {
    EXPECT_EQ(s.ttl.el_angle, 3.5f);
  }
  if (c.diagnostic) {
    EXPECT_EQ(s.diagnostic.camera_intensity, 6.5f);
  }
  ASSERT_EQ(link_->StopRTDataTransmission(), ErrorType::Success);
}

using tovik::lt::AccessoryKind;
INSTANTIATE_TEST_SUITE_P(
    Layouts, LegacyStreamTest,
    ::testing::Values(
        StreamCase{"Tracker60", 60, 54, 0xFF, 1, AccessoryKind::Tracker, false, false},
        StreamCase{"Tracker70", 70, 54, 0xFF, 1, AccessoryKind::Tracker, false, false},
        StreamCase{"TrackerShort40", 40, 54, 0xFF, 0, AccessoryKind::Tracker, false, false},
        StreamCase{"TrackerFull40", 40, 54, 0xFF, 1, AccessoryKind::Tracker, false, false},
        StreamCase{"NoAccessoryBlock", 60, 57, 1, 1, AccessoryKind::Tracker, false, false},
        StreamCase{"Probe", 60, 57, 2, 1, AccessoryKind::Lumo2, false, false},
        StreamCase{"Kora", 60, 57, 3, 1, AccessoryKind::KORA, false, false},
        StreamCase{"WKora", 60, 57, 5, 1, AccessoryKind::WKORA, false, false},
        StreamCase{"KoraTtl", 60, 59, 3, 1, AccessoryKind::KORA, true, false},
        StreamCase{"KoraTtlShort40", 40, 59, 3, 0, AccessoryKind::KORA, true, false},
        StreamCase{"TrackerTtl", 60, 111, 0xFF, 1, AccessoryKind::Tracker, true, false},
        StreamCase{"Diagnostic", 60, 179, 0xFF, 1, AccessoryKind::Tracker, false, true},
        StreamCase{"ProbeLayout", 60, 60, 0xFF, 1, AccessoryKind::Lumo2, false, false},
        StreamCase{"ProbeTtlLayout", 60, 66, 0xFF, 1, AccessoryKind::Lumo2, true, false},
        StreamCase{"KoraLayout", 40, 167, 0xFF, 0, AccessoryKind::KORA, false, false},
        StreamCase{"KoraTtlLayout", 60, 164, 0xFF, 1, AccessoryKind::KORA, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LegacyLinkTest, StreamFollowsModesMovesAndTrigger) {
  LegacyTrackerSimOptions options;
  options.stream_rate_hz = 500;
  options.index_search_time = 100ms;
  StartSim(options);
  ConnectLink();
  ASSERT_EQ(link_->TckPowerEnable(), ErrorType::Success);
  ASSERT_EQ(link_->StartRTDataTransmission(), ErrorType::Success);
  ASSERT_EQ(link_->SetOperationMode(TrackerOperationMode::IndexSearch), ErrorType::Success);
  ASSERT_EQ(link_->TckServoMoveTo(10.0f, 20.0f), ErrorType::Success);
  ASSERT_EQ(link_->StartTTLTrigger(), ErrorType::Success);
  const auto deadline = Clock::now() + 5s;
  bool saw_index_search = false;
  bool then_position = false;
  bool ttl = false;
  bool moved = false;
  while (Clock::now() < deadline && !(saw_index_search && then_position && ttl && moved)) {
    for (const auto& s : collector_.Samples()) {
      if (s.tracker.operation_mode == TrackerOperationMode::IndexSearch) saw_index_search = true;
      // A powered tracker holds its axes once the indexes are found.
      if (saw_index_search && s.tracker.operation_mode == TrackerOperationMode::Position)
        then_position = true;
      if (s.ttl_available) ttl = true;
      if (s.tracker.az_angle == 10.0f && s.tracker.el_angle == 20.0f) moved = true;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(saw_index_search);
  EXPECT_TRUE(then_position);
  EXPECT_TRUE(ttl);
  EXPECT_TRUE(moved);
}

TEST_F(LegacyLinkTest, WeatherAnswerReachesLaterSamples) {
  StartSim();
  tovik::lt::WeatherStationData weather;
  weather.pressure = 990.0f;
  weather.temperature = 24.0f;
  weather.humidity = 33.0f;
  sim_->SetWeather(weather);
  ConnectLink();
  const std::uint64_t answered = link_->AnswersReceived();
  ASSERT_EQ(link_->GetWeatherStationData(), ErrorType::Success);
  ASSERT_TRUE(AnswersArrive(answered, 1));
  ASSERT_EQ(link_->StartRTDataTransmission(), ErrorType::Success);
  ASSERT_TRUE(collector_.WaitFor(1));
  const RawData s = collector_.Samples()[0];
  EXPECT_EQ(s.weather.pressure, 990.0f);
  EXPECT_EQ(s.weather.temperature, 24.0f);
  EXPECT_EQ(s.weather.humidity, 33.0f);
}

// Broken packets are dropped without stalling the link; packets behind stray bytes still arrive.
TEST_F(LegacyLinkTest, MalformedStreamPacketsAreDroppedAndTheLinkGoesOn) {
  struct FaultCase {
    LegacyStreamFault fault;
    bool delivered;
  };
  const FaultCase cases[] = {{LegacyStreamFault::BadChecksum, false},
                             {LegacyStreamFault::TruncatedBody, false},
                             {LegacyStreamFault::MarkerRunInBody, false},
                             {LegacyStreamFault::StrayBytes, true}};
  for (const FaultCase& c : cases) {
    LegacyTrackerSimOptions options;
    options.stream_rate_hz = 500;
    StartSim(options);
    ConnectLink();
    sim_->InjectStreamFault(c.fault, 3);
    ASSERT_EQ(link_->StartRTDataTransmission(), ErrorType::Success);
    ASSERT_TRUE(sim_->WaitForPacketsStreamed(10, 5s));
    ASSERT_TRUE(collector_.WaitFor(c.delivered ? 10 : 7)) << static_cast<int>(c.fault);
    link_->StopRTDataTransmission();
    const auto samples = collector_.Samples();
    // The first three packets (heartbeats 1 to 3) carried the fault.
    const std::uint32_t first = samples.front().tracker.heartbeat;
    EXPECT_EQ(first, c.delivered ? 1u : 4u) << static_cast<int>(c.fault);
    for (std::size_t i = 1; i < samples.size(); ++i) {
      EXPECT_EQ(samples[i].tracker.heartbeat, samples[i - 1].tracker.heartbeat + 1);
    }
    TearDown();
    link_.reset();
    collector_.Clear();
  }
}

// --- disconnect ---

TEST_F(LegacyLinkTest, DisconnectWakesTheReaderAtOnce) {
  StartSim();
  ConnectLink();
  std::this_thread::sleep_for(50ms);  // the reader is now blocked in its 2 s receive
  const auto start = Clock::now();
  EXPECT_EQ(link_->Disconnect(), ErrorType::Success);
  EXPECT_LT(Clock::now() - start, 1000ms);
  EXPECT_FALSE(link_->IsConnected());
  EXPECT_EQ(WaitForDatagram(0x9A, 8), Command(0x9A, 0, 8, 0xFF));
  // The link can connect again.
  EXPECT_EQ(link_->Connect("127.0.0.1"), ErrorType::Success);
  std::uint32_t value = 0;
  EXPECT_EQ(link_->TckGetModelNumber(value), ErrorType::Success);
}

// --- raw-data dump ---

class LegacyDumpTest : public LegacyLinkTest {
 protected:
  void SetUp() override {
    directory_ = scratch_.Path();
    current_ = std::make_unique<tovik::testing::CurrentDirectory>(directory_);
  }
  void TearDown() override {
    LegacyLinkTest::TearDown();
    current_.reset();
  }
  static std::vector<std::string> Lines(const std::string& name) {
    std::ifstream in(name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  tovik::testing::ScratchDirectory scratch_{"beamhost-dump"};
  std::unique_ptr<tovik::testing::CurrentDirectory> current_;
  std::filesystem::path directory_;
};

TEST_F(LegacyDumpTest, WritesHeaderAndOneLinePerSample) {
  LegacyTrackerSimOptions options;
  options.stream_rate_hz = 500;
  StartSim(options);
  sim_->SetStreamLayout(57, 3);
  ConnectLink();
  link_->EnableRawDataDump(true);
  const std::string name = link_->GetRawDataFileName();
  ASSERT_EQ(name.rfind("RawData_", 0), 0u);
  ASSERT_EQ(name.substr(name.size() - 4), ".dat");
  ASSERT_TRUE(std::filesystem::exists(directory_ / name));
  // Switching on again keeps the same file going.
  link_->EnableRawDataDump(true);
  EXPECT_EQ(link_->GetRawDataFileName(), name);
  ASSERT_EQ(link_->StartRTDataTransmission(), ErrorType::Success);
  ASSERT_TRUE(collector_.WaitFor(5));
  link_->StopRTDataTransmission();
  // The stream has stopped and its last packet (heartbeats count from 1) has been published.
  ASSERT_TRUE(tovik::testing::WaitUntil([&] { return !sim_->IsStreaming(); }));
  ASSERT_TRUE(tovik::testing::WaitUntil([&] {
    return collector_.Samples().back().tracker.heartbeat == sim_->PacketsStreamed();
  }));
  link_->EnableRawDataDump(false);
  const std::size_t published = collector_.Samples().size();
  const auto lines = Lines(name);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], tovik::lt::GetRawDataHeader());
  EXPECT_EQ(lines.size(), published + 1);
  std::istringstream first(lines[1]);
  std::vector<std::string> columns;
  for (std::string column; std::getline(first, column, '\t');) columns.push_back(column);
  ASSERT_EQ(columns.size(), 62u);
  EXPECT_EQ(columns[0], std::to_string(collector_.Samples()[0].tracker.heartbeat));
  EXPECT_EQ(columns[2], "0.00000000");
  EXPECT_EQ(columns[30], "KORA");
  // A new switch-on starts a new file.
  std::this_thread::sleep_for(2ms);
  link_->EnableRawDataDump(true);
  EXPECT_NE(link_->GetRawDataFileName(), name);
  link_->EnableRawDataDump(false);
}

// The host switches the dump off while the reader is still handing it a sample: that sample is in
// the file, since it had reached the host before the switch.
TEST_F(LegacyDumpTest, ASampleTheHostHasIsInTheDumpSwitchedOffAfterIt) {
  // Holds the reader inside the first sample's delivery until the test lets it go.
  class Holder : public tovik::common::Observer<RawData> {
   public:
    void Update(const RawData& sample) override {
      std::unique_lock<std::mutex> lock(mutex_);
      if (held_) return;
      held_ = true;
      heartbeat_ = sample.tracker.heartbeat;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    std::uint32_t WaitUntilHeld() {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, 5s, [&] { return held_; });
      return held_ ? heartbeat_ : 0;
    }
    void Release() {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
      changed_.notify_all();
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    std::uint32_t heartbeat_ = 0;
  };
  Holder holder;
  StartSim();
  ConnectLink();
  link_->Subscribe(&holder);
  link_->EnableRawDataDump(true);
  const std::string name = link_->GetRawDataFileName();
  ASSERT_EQ(link_->StartRTDataTransmission(), ErrorType::Success);
  const std::uint32_t heartbeat = holder.WaitUntilHeld();
  link_->EnableRawDataDump(false);
  holder.Release();
  link_->StopRTDataTransmission();
  link_->Unsubscribe(&holder);
  ASSERT_NE(heartbeat, 0u) << "no sample arrived";
  const auto lines = Lines(name);
  ASSERT_EQ(lines.size(), 2u) << "the header and the one sample the host had";
  EXPECT_EQ(lines[1].substr(0, lines[1].find('\t')), std::to_string(heartbeat));
}

// The host switches the dump on while the reader is already handing it a sample, so the host gets
// that sample after the switch: it is in the file, like every later one the host gets before it
// switches the dump off.
TEST_F(LegacyDumpTest, ASampleTheHostGetsAfterSwitchingTheDumpOnIsInTheDump) {
  // Keeps the samples it gets while the host records; the host holds its lock to switch.
  struct Recorder : public tovik::common::Observer<RawData> {
    void Update(const RawData& sample) override {
      entered.store(true);
      std::lock_guard<std::mutex> lock(mutex);
      if (recording) heartbeats.push_back(sample.tracker.heartbeat);
    }
    std::size_t Recorded() {
      std::lock_guard<std::mutex> lock(mutex);
      return heartbeats.size();
    }
    std::atomic<bool> entered{false};
    std::mutex mutex;
    bool recording = false;
    std::vector<std::uint32_t> heartbeats;
  };
  Recorder recorder;
  StartSim();
  ConnectLink();
  link_->Subscribe(&recorder);
  // The recorder leaves the link before it goes, also when an assertion ends the test early.
  const std::unique_ptr<Recorder, std::function<void(Recorder*)>> subscription(
      &recorder, [&](Recorder* observer) { link_->Unsubscribe(observer); });
  std::string name;
  {
    // The reader waits for this lock inside a delivery while the dump is switched on.
    std::lock_guard<std::mutex> lock(recorder.mutex);
    ASSERT_EQ(link_->StartRTDataTransmission(), ErrorType::Success);
    ASSERT_TRUE(tovik::testing::WaitUntil([&] { return recorder.entered.load(); }));
    link_->EnableRawDataDump(true);
    name = link_->GetRawDataFileName();
    recorder.recording = true;
  }
  ASSERT_TRUE(tovik::testing::WaitUntil([&] { return recorder.Recorded() >= 5; }));
  std::vector<std::uint32_t> recorded;
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.recording = false;
    recorded = recorder.heartbeats;
    link_->EnableRawDataDump(false);
  }
  link_->StopRTDataTransmission();
  const auto lines = Lines(name);
  std::vector<std::uint32_t> written;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    written.push_back(
        static_cast<std::uint32_t>(std::stoul(lines[i].substr(0, lines[i].find('\t')))));
  }
  // A sample on its way as the dump was switched off may follow those the host had.
  if (written.size() > recorded.size()) written.resize(recorded.size());
  EXPECT_EQ(written, recorded);
}

// The dump is written on the reader thread while a host thread switches it; under the thread
// sanitizer this shows the file is guarded.
TEST_F(LegacyDumpTest, SwitchingWhileSamplesArriveIsSafe) {
  LegacyTrackerSimOptions options;
  options.stream_rate_hz = 2000;
  StartSim(options);
  ConnectLink();
  ASSERT_EQ(link_->StartRTDataTransmission(), ErrorType::Success);
  ASSERT_TRUE(collector_.WaitFor(1));
  for (int i = 0; i < 50; ++i) {
    link_->EnableRawDataDump(i % 2 == 0);
    std::this_thread::sleep_for(2ms);
  }
  link_->EnableRawDataDump(false);
  for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
    const auto lines = Lines(entry.path().string());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], tovik::lt::GetRawDataHeader());
    for (std::size_t i = 1; i < lines.size(); ++i) {
      EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), '\t'), 61) << entry.path();
    }
  }
}

}  // namespace

namespace {

// What the link tells its log: a bad checksum and a malformed packet each leave a line; a command
// on a closed link fails without a send, so it leaves no send error.
TEST(LegacyLinkLogTest, DroppedPacketsAndFailedSendsAreLogged) {
  const tovik::testing::ScratchDirectory scratch("beamhost-legacy-log");
  const auto& directory = scratch.Path();
  {
    auto logger = std::make_shared<tovik::lt::Logger>(directory.string().c_str());
    LegacyTrackerSim sim;
    ASSERT_TRUE(sim.Start());
    auto link = std::make_shared<CommunicationLegacy>(logger);
    EXPECT_EQ(link->SetOperationMode(TrackerOperationMode::Idle), ErrorType::CommunicationFailed);
    ASSERT_EQ(link->Connect("127.0.0.1"), ErrorType::Success);
    std::uint16_t number = 0;
    DeviceModel device_model{};
    ASSERT_EQ(link->GetDeviceModel(number, device_model), ErrorType::Success);
    Bytes bad = tovik::tools::EncodeSampleBody(RawData{}, 54, 60);
    bad[10] ^= 0x01;
    ASSERT_TRUE(sim.SendBody(bad));
    Bytes short_body = tovik::tools::EncodeSampleBody(RawData{}, 164, 60);
    short_body.resize(136);
    ASSERT_TRUE(sim.SendBody(short_body));
    ASSERT_TRUE(sim.SendDatagram(Bytes{0x80, 0x80, 0x80, 0x80, 0x9A, 0x00}));
    const auto log_file = directory / "LaserTrackerLogging.log";
    std::string text;
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      std::ifstream in(log_file);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (text.find("Checksum failed") != std::string::npos &&
          text.find("too short for its layout") != std::string::npos &&
          text.find("did not end") != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(text.find("[warning] Checksum failed"), std::string::npos) << text;
    EXPECT_NE(text.find("Dropped packet of method 0xa4 with 136 bytes, too short for its layout"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[warning] Dropped a packet its datagram of 6 bytes did not end"),
              std::string::npos)
        << text;
    link->Disconnect();
    EXPECT_EQ(link->SetOperationMode(TrackerOperationMode::Idle), ErrorType::CommunicationFailed);
    link->Disconnect();
    std::ifstream in(log_file);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("Error in sending the command"), std::string::npos) << text;
  }
}

}  // namespace
