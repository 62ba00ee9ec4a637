// The simulated legacy tracker behaves as the legacy link expects a tracker to: the index search,
// the six-DoF jog, the accessory block, the discovery answer and the first samples. Checked through
// the library's link, and the discovery through a plain UDP peer with its own checksum.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "legacy_tracker_sim/LegacyTrackerSim.h"
#include "link/CommunicationLegacy.h"
#include "link/LegacyPacket.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using tovik::lt::AccessoryKind;
using tovik::lt::CommunicationLegacy;
using tovik::lt::DeviceModel;
using tovik::lt::LegacyPacket;
using tovik::lt::ErrorType;
using tovik::lt::RawData;
using tovik::lt::TrackerOperationMode;
using tovik::tools::LegacyTrackerSim;
using tovik::tools::LegacyTrackerSimOptions;
using Bytes = std::vector<std::uint8_t>;

class Collector : public tovik::common::Observer<RawData> {
 public:
  void Update(const RawData& sample) override {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.push_back(sample);
    arrived_.notify_all();
  }
  // Waits for a sample that matches; samples already received count too.
  bool WaitFor(const std::function<bool(const RawData&)>& match, RawData* found = nullptr,
               std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::size_t next = 0;
    return arrived_.wait_for(lock, timeout, [&] {
      for (; next < samples_.size(); ++next) {
        if (match(samples_[next])) {
          if (found != nullptr) *found = samples_[next];
          return true;
        }
      }
      return false;
    });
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

class LegacyTrackerSimTest : public ::testing::Test {
 protected:
  void Start(LegacyTrackerSimOptions options = {}) {
    options.stream_rate_hz = 200;
    sim_ = std::make_unique<LegacyTrackerSim>(options);
    ASSERT_TRUE(sim_->Start());
    link_ = std::make_unique<CommunicationLegacy>(nullptr);
    link_->Subscribe(&collector_);
    ASSERT_EQ(link_->Connect("127.0.0.1"), ErrorType::Success);
    std::uint16_t number = 0;
    DeviceModel device_model{};
    // Set-up only: a loaded machine can miss the link's 2 s reply wait, so it asks again.
    ErrorType identity = ErrorType::CommunicationFailed;
    for (int attempt = 0; attempt < 3 && identity == ErrorType::CommunicationFailed; ++attempt)
      identity = link_->GetDeviceModel(number, device_model);
    ASSERT_EQ(identity, ErrorType::Success);
  }
  // Motors powered and holding the axes, so that moves are carried out.
  void PowerAndHold() {
    ASSERT_EQ(link_->TckPowerEnable(), ErrorType::Success);
    ASSERT_EQ(link_->SetOperationMode(TrackerOperationMode::Position), ErrorType::Success);
    ASSERT_TRUE(sim_->WaitForCommand(LegacyPacket::kClassOperationMode, 2, 5s));
  }
  void TearDown() override {
    if (link_) {
      link_->Disconnect();
      link_->Unsubscribe(&collector_);
    }
    if (sim_) sim_->Stop();
  }

  std::unique_ptr<LegacyTrackerSim> sim_;
  std::unique_ptr<CommunicationLegacy> link_;
  Collector collector_;
};

// --- the index search ---

struct IndexSearchCase {
  const char* name;
  bool powered;
  bool asked_to_fail;
  TrackerOperationMode end;
};

void PrintTo(const IndexSearchCase& c, std::ostream* os) { *os << c.name; }

class LegacyIndexSearchTest : public LegacyTrackerSimTest,
                              public ::testing::WithParamInterface<IndexSearchCase> {};

// The connect task goes on only when the index search ends in Position; Idle means it failed.
TEST_P(LegacyIndexSearchTest, EndsInPositionOnlyWhenItCan) {
  const IndexSearchCase& c = GetParam();
  LegacyTrackerSimOptions options;
  options.index_search_time = 100ms;
  Start(options);
  sim_->SetIndexSearchFails(c.asked_to_fail);
  if (c.powered) {
    ASSERT_EQ(link_->TckPowerEnable(), ErrorType::Success);
  }
  ASSERT_EQ(link_->StartRTDataTransmission(), ErrorType::Success);
  ASSERT_EQ(link_->SetOperationMode(TrackerOperationMode::IndexSearch), ErrorType::Success);
  ASSERT_TRUE(collector_.WaitFor([](const RawData& s) {
    return s.tracker.operation_mode == TrackerOperationMode::IndexSearch;
  }));
  RawData after;
  ASSERT_TRUE(collector_.WaitFor(
      [&, searching = false](const RawData& s) mutable {
        if (s.tracker.operation_mode == TrackerOperationMode::IndexSearch) searching = true;
        return searching && s.tracker.operation_mode != TrackerOperationMode::IndexSearch;
      },
      &after));
  EXPECT_EQ(after.tracker.operation_mode, c.end);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, LegacyIndexSearchTest,
    ::testing::Values(IndexSearchCase{"Powered", true, false, TrackerOperationMode::Position},
                      IndexSearchCase{"AskedToFail", true, true, TrackerOperationMode::Idle},
                      IndexSearchCase{"Unpowered", false, false, TrackerOperationMode::Idle}),
    [](const auto& info) { return std::string(info.param.name); });

// --- moves and what stops them ---

// A way of stopping the motors' drive: an operation-mode command or the power-off.
struct DriveStopCase {
  const char* name;
  std::uint8_t packet_class;
  std::uint8_t method;
  std::function<ErrorType(CommunicationLegacy&)> send;
};

void PrintTo(const DriveStopCase& c, std::ostream* os) { *os << c.name; }

const DriveStopCase kDriveStops[] = {
    {"Position", LegacyPacket::kClassOperationMode, 2,
     [](CommunicationLegacy& l) { return l.SetOperationMode(TrackerOperationMode::Position); }},
    {"Track", LegacyPacket::kClassOperationMode, 2,
     [](CommunicationLegacy& l) { return l.SetOperationMode(TrackerOperationMode::Track); }},
    {"Idle", LegacyPacket::kClassOperationMode, 2,
     [](CommunicationLegacy& l) { return l.SetOperationMode(TrackerOperationMode::Idle); }},
    {"PowerOff", LegacyPacket::kClassSixDTracker, 49,
     [](CommunicationLegacy& l) { return l.TckPowerDisable(); }},
};

class LegacyDriveStopTest : public LegacyTrackerSimTest,
                            public ::testing::WithParamInterface<DriveStopCase> {};

// A move under way stops where the axes stand at a mode command or the power-off, as the motors
// of a tracker do; it is not taken up again afterwards.
TEST_P(LegacyDriveStopTest, MoveUnderWayStopsWhereTheAxesStand) {
  const DriveStopCase& c = GetParam();
  LegacyTrackerSimOptions options;
  options.servo_rate_deg_s = 10.0;  // 60 degrees: 6 s
  Start(options);
  ASSERT_NO_FATAL_FAILURE(PowerAndHold());
  ASSERT_EQ(link_->TckServoMoveTo(60.0f, 0.0f), ErrorType::Success);
  float az = 0.0f;
  float el = 0.0f;
  ASSERT_TRUE(tovik::testing::WaitUntil([&] {
    sim_->AxisAngles(az, el);
    return az > 1.0f;
  }));
  const std::size_t seen = sim_->CountCommands(c.packet_class, c.method);
  ASSERT_EQ(c.send(*link_), ErrorType::Success);
  ASSERT_TRUE(sim_->WaitForCommand(c.packet_class, c.method, 5s, nullptr, seen));
  float stopped_az = 0.0f;
  sim_->AxisAngles(stopped_az, el);
  EXPECT_LT(stopped_az, 59.0f);
  std::this_thread::sleep_for(300ms);
  sim_->AxisAngles(az, el);
  EXPECT_EQ(az, stopped_az);
  EXPECT_EQ(el, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Sim, LegacyDriveStopTest, ::testing::ValuesIn(kDriveStops),
                         [](const auto& info) { return std::string(info.param.name); });

// Idle motors and unpowered ones do not carry a move out.
TEST_F(LegacyTrackerSimTest, MoveIsNotCarriedOutIdleOrPoweredOff) {
  Start();
  const struct {
    const char* name;
    bool powered;
    TrackerOperationMode mode;
  } kCases[] = {{"PoweredIdle", true, TrackerOperationMode::Idle},
                {"UnpoweredPosition", false, TrackerOperationMode::Position}};
  for (const auto& c : kCases) {
    ASSERT_EQ(c.powered ? link_->TckPowerEnable() : link_->TckPowerDisable(), ErrorType::Success);
    ASSERT_EQ(link_->SetOperationMode(c.mode), ErrorType::Success);
    float az_before = 0.0f;
    float el_before = 0.0f;
    sim_->AxisAngles(az_before, el_before);
    const std::size_t seen = sim_->CountCommands(LegacyPacket::kClassSixDTracker, 24);
    ASSERT_EQ(link_->TckServoMoveTo(az_before + 30.0f, el_before + 10.0f), ErrorType::Success);
    ASSERT_TRUE(sim_->WaitForCommand(LegacyPacket::kClassSixDTracker, 24, 5s, nullptr, seen));
    float az = 0.0f;
    float el = 0.0f;
    sim_->AxisAngles(az, el);
    EXPECT_EQ(az, az_before) << c.name;
    EXPECT_EQ(el, el_before) << c.name;
  }
}

// --- the six-DoF sensor ---

// The sensor's jog (class 154, method 200) turns the sensor: its encoder counts (2^26 a turn) show
// the new angles, and the tracker's own angles stay put.
TEST_F(LegacyTrackerSimTest, SixDofJogTurnsTheSensorNotTheTracker) {
  LegacyTrackerSimOptions options;
  options.accessory_code = 380;
  Start(options);
  ASSERT_NO_FATAL_FAILURE(PowerAndHold());
  ASSERT_EQ(link_->TckServoMoveTo(30.0f, 40.0f), ErrorType::Success);
  float az = 12.5f;
  float el = -20.0f;
  ASSERT_EQ(link_->KoraJogTo(az, el), ErrorType::Success);
  ASSERT_EQ(link_->StartRTDataTransmission(), ErrorType::Success);
  const auto counts = [](double degrees) {
    return static_cast<std::int32_t>(std::lround(degrees * 67108864.0 / 360.0));
  };
  RawData s;
  ASSERT_TRUE(collector_.WaitFor([&](const RawData& r) { return r.kora.az_angle != 0; }, &s));
  EXPECT_EQ(s.accessory, AccessoryKind::KORA);
  EXPECT_EQ(s.kora.az_angle, counts(12.5));
  EXPECT_EQ(s.kora.el_angle, counts(-20.0));
  EXPECT_EQ(s.tracker.az_angle, 30.0f);
  EXPECT_EQ(s.tracker.el_angle, 40.0f);
}

struct AccessoryCase {
  const char* name;
  std::uint32_t code;
  AccessoryKind kind;
};

void PrintTo(const AccessoryCase& c, std::ostream* os) { *os << c.name; }

class LegacyAccessoryStreamTest : public LegacyTrackerSimTest,
                                  public ::testing::WithParamInterface<AccessoryCase> {};

// A tracker that reports an accessory streams samples with that accessory's block.
TEST_P(LegacyAccessoryStreamTest, StreamCarriesTheAccessoryBlock) {
  const AccessoryCase& c = GetParam();
  LegacyTrackerSimOptions options;
  options.accessory_code = c.code;
  Start(options);
  std::uint16_t detected = 0;
  ASSERT_EQ(link_->DetectAccessory(detected), ErrorType::Success);
  ASSERT_EQ(link_->StartRTDataTransmission(), ErrorType::Success);
  RawData s;
  ASSERT_TRUE(collector_.WaitFor([](const RawData&) { return true; }, &s));
  EXPECT_EQ(s.accessory, c.kind);
}

INSTANTIATE_TEST_SUITE_P(Codes, LegacyAccessoryStreamTest,
                         ::testing::Values(AccessoryCase{"Kora", 380, AccessoryKind::KORA},
                                           AccessoryCase{"Probe", 400, AccessoryKind::Lumo2},
                                           AccessoryCase{"WKora", 410, AccessoryKind::WKORA},
                                           AccessoryCase{"None", 999, AccessoryKind::Tracker}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the first samples ---

// Before any template: a warmed-up tracker (status bit 2) with a good distance (bit 1) and a
// reflector at a plausible ADM distance, whose first heartbeat is not 0 (a zero heartbeat never
// counts as a fresh sample).
TEST_F(LegacyTrackerSimTest, DefaultSamplesAreFreshAndWarmedUp) {
  Start();
  ASSERT_EQ(link_->StartRTDataTransmission(), ErrorType::Success);
  ASSERT_TRUE(collector_.WaitFor([](const RawData&) { return true; }));
  const RawData first = collector_.Samples().front();
  EXPECT_NE(first.tracker.heartbeat, 0u);
  EXPECT_EQ(first.tracker.system_status & 0x06, 0x06);
  EXPECT_GT(first.tracker.adm_distance, 100.0f);
  EXPECT_LT(first.tracker.adm_distance, 60000.0f);
  EXPECT_GT(first.tracker.adm_intensity, 0);
}

// The heartbeat counts on from the template's and passes over 0 when it wraps.
TEST_F(LegacyTrackerSimTest, HeartbeatSkipsZero) {
  Start();
  RawData sample;
  sample.tracker.heartbeat = 0xFFFFFFFEu;
  sim_->SetSampleTemplate(sample);
  ASSERT_EQ(link_->StartRTDataTransmission(), ErrorType::Success);
  ASSERT_TRUE(collector_.WaitFor([](const RawData& s) { return s.tracker.heartbeat == 2; }));
  const auto samples = collector_.Samples();
  ASSERT_GE(samples.size(), 4u);
  EXPECT_EQ(samples[0].tracker.heartbeat, 0xFFFFFFFEu);
  EXPECT_EQ(samples[1].tracker.heartbeat, 0xFFFFFFFFu);
  EXPECT_EQ(samples[2].tracker.heartbeat, 1u);
}

// The send times it notes are those of the samples the link received, in order, each before the
// sample arrived; only as many as asked for.
TEST_F(LegacyTrackerSimTest, NotesWhenEachSampleWasSent) {
  Start();
  sim_->RecordSendTimes(5);
  ASSERT_EQ(link_->StartRTDataTransmission(), ErrorType::Success);
  ASSERT_TRUE(sim_->WaitForPacketsStreamed(8, 5s));
  const auto sent = sim_->SendTimes();
  ASSERT_EQ(sent.size(), 5u);
  ASSERT_TRUE(collector_.WaitFor(
      [&](const RawData& s) { return s.tracker.heartbeat == sent.back().first; }));
  const auto after = std::chrono::steady_clock::now();
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].first, sent[i - 1].first + 1);
    EXPECT_LE(sent[i - 1].second, sent[i].second);
  }
  EXPECT_LE(sent.back().second, after);
  const auto samples = collector_.Samples();
  EXPECT_EQ(samples.front().tracker.heartbeat, sent.front().first);
}

// A tilted tracker: the level X reading follows the commanded azimuth as a cosine about the tilt's
// direction (here 30 degrees, 12000 counts).
TEST_F(LegacyTrackerSimTest, TiltShowsInTheLevelReadingAtEachAzimuth) {
  Start();
  sim_->SetTilt(12000.0, 30.0);
  ASSERT_NO_FATAL_FAILURE(PowerAndHold());
  ASSERT_EQ(link_->StartRTDataTransmission(), ErrorType::Success);
  const struct {
    float az;
    int level;
  } kCases[] = {{30.0f, 12000}, {120.0f, 0}, {-150.0f, -12000}, {90.0f, 6000}};
  for (const auto& c : kCases) {
    ASSERT_EQ(link_->TckServoMoveTo(c.az, 5.0f), ErrorType::Success);
    EXPECT_TRUE(collector_.WaitFor([&](const RawData& s) {
      return s.tracker.az_angle == c.az && s.tracker.level_x == c.level;
    })) << c.az;
  }
}

// Model 40's interferometer: the template's reading until the first reset, then the path since
// the reset; a broken beam clears the distance-valid bit and leaves the count wrong until the
// next reset. The start distance sent before a reset is kept.
TEST_F(LegacyTrackerSimTest, InterferometerFollowsTheResetAndLosesCountOnABeamBreak) {
  LegacyTrackerSimOptions options;
  options.model_number = 40;
  Start(options);
  RawData sample;
  sample.tracker.heartbeat = 1;
  sample.tracker.system_status = 0x06;
  sample.tracker.laser_distance = 1000.0f;
  sim_->SetSampleTemplate(sample);
  ASSERT_EQ(link_->StartRTDataTransmission(), ErrorType::Success);
  auto shows = [&](float laser, std::uint8_t status) {
    return collector_.WaitFor([&](const RawData& s) {
      return s.tracker.laser_distance == laser && s.tracker.system_status == status;
    });
  };
  EXPECT_TRUE(shows(1000.0f, 0x06));
  ASSERT_EQ(link_->SetTckInitTrackDistance(1600.5f), ErrorType::Success);
  ASSERT_EQ(link_->TckResetLaserDistance(), ErrorType::Success);
  EXPECT_TRUE(shows(0.0f, 0x06));
  EXPECT_FLOAT_EQ(sim_->LastInitTrackDistance(), 1600.5f);
  sample.tracker.laser_distance = 1005.0f;  // the target moved 5 mm
  sim_->SetSampleTemplate(sample);
  EXPECT_TRUE(shows(5.0f, 0x06));
  sim_->SetBeamBroken(true, 250.0f);
  EXPECT_TRUE(shows(5.0f, 0x04));
  sim_->SetBeamBroken(false);
  EXPECT_TRUE(shows(255.0f, 0x06));
  ASSERT_EQ(link_->TckResetLaserDistance(), ErrorType::Success);
  EXPECT_TRUE(shows(0.0f, 0x06));
}

// A tracker that stops at one command: that command and everything after it go unanswered.
TEST_F(LegacyTrackerSimTest, FallsSilentOnTheChosenCommand) {
  Start();
  sim_->SetSilentOnCommand(0x99, 5);
  std::string version;
  EXPECT_EQ(link_->TckGetFWVersion(version), ErrorType::Success);
  std::uint32_t serial = 0;
  EXPECT_NE(link_->TckGetSerialNumber(serial), ErrorType::Success);
  EXPECT_NE(link_->TckGetFWVersion(version), ErrorType::Success);
  sim_->SetSilent(false);
  sim_->SetSilentOnCommand(0xFF, 0xFF);
  EXPECT_EQ(link_->TckGetSerialNumber(serial), ErrorType::Success);
  EXPECT_EQ(serial, LegacyTrackerSimOptions{}.serial_number);
}

// --- discovery, through a plain UDP peer ---

class DiscoveryPeer {
 public:
  DiscoveryPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  ~DiscoveryPeer() { ::close(fd_); }
  DiscoveryPeer(const DiscoveryPeer&) = delete;
  DiscoveryPeer& operator=(const DiscoveryPeer&) = delete;

  void Send(const Bytes& datagram, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram within the wait, or nothing.
  Bytes Receive(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
    Bytes buffer(2048);
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buffer;
  }

 private:
  int fd_ = -1;
};

std::uint32_t WordAt(const Bytes& b, std::size_t offset) {
  return static_cast<std::uint32_t>(b[offset]) | static_cast<std::uint32_t>(b[offset + 1]) << 8 |
         static_cast<std::uint32_t>(b[offset + 2]) << 16 |
         static_cast<std::uint32_t>(b[offset + 3]) << 24;
}

// The reply is 20 bytes between the markers: header 9A .. 86 .., model number, a spare word, the
// serial number, and the sum of the 16 bytes before it. A request whose checksum is not the sum
// of its header bytes (0x25F) is not a discovery request and gets no answer.
TEST(LegacyTrackerSimDiscovery, AnswersOnlyAValidRequestWithAValidReply) {
  LegacyTrackerSimOptions options;
  options.model_number = 70;
  options.serial_number = 0x01020304;
  LegacyTrackerSim sim(options);
  ASSERT_TRUE(sim.Start());
  DiscoveryPeer peer;
  const Bytes start = {0x80, 0x80, 0x80, 0x80};
  const Bytes end = {0x81, 0x81, 0x81, 0x81};
  const auto request = [&](const Bytes& checksum) {
    Bytes datagram = start;
    datagram.insert(datagram.end(), {0x9A, 0xF0, 0x85, 0x50});
    datagram.insert(datagram.end(), checksum.begin(), checksum.end());
    datagram.insert(datagram.end(), end.begin(), end.end());
    return datagram;
  };

  for (const Bytes& wrong :
       {Bytes{0x5E, 0x02, 0x00, 0x00}, Bytes{0x00, 0x00, 0x00, 0x00}, Bytes{}}) {
    peer.Send(request(wrong), options.port);
    EXPECT_TRUE(peer.Receive(300ms).empty()) << wrong.size();
  }

  peer.Send(request({0x5F, 0x02, 0x00, 0x00}), options.port);
  const Bytes reply = peer.Receive(2s);
  ASSERT_EQ(reply.size(), 28u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), start);
  EXPECT_EQ(Bytes(reply.end() - 4, reply.end()), end);
  const Bytes body(reply.begin() + 4, reply.end() - 4);
  EXPECT_EQ(body[0], 0x9A);
  EXPECT_EQ(body[2], 0x86);
  EXPECT_EQ(WordAt(body, 4), 70u);
  EXPECT_EQ(WordAt(body, 12), 0x01020304u);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 16; ++i) sum += body[i];
  EXPECT_EQ(WordAt(body, 16), sum);
  EXPECT_EQ(sim.DiscoveryRequests(), 4u);
}

}  // namespace
