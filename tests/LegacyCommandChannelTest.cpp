// The legacy camera's command channel against the simulated camera: discovery answers good and
// hostile, the send limits, incoming commands, and the life cycle of the process-wide channel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera/legacy/NetStreams.h"
#include "camera/legacy/SeekcamRemoteControl.h"
#include "legacy_camera_sim/LegacyCameraSim.h"
#include "support/TestNamespace.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using tovik::tools::LegacyCameraSim;
using tovik::tools::LegacyCameraSimOptions;
using tovik::tools::LegacyDiscoveryMode;

// kSerial is both the simulator's serial and the one Initialize hands in; kCameraPort is the
// simulator's command port, the port the reader test connects to, and the "5005" a successful
// discovery writes into port_.
constexpr std::uint32_t kSerial = 4711;
constexpr std::uint16_t kCameraPort = 5005;

using tovik::testing::WaitUntil;

// What the callback saw; the callback is a plain function, so this is process-wide.
struct Received {
  std::int32_t id;
  std::vector<unsigned char> data;
};
// Guarded by g_mutex and signalled through g_changed; nothing here clears g_received, so the
// counts WaitForReceived waits for are totals for the whole process.
std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<Received> g_received;

// Copies the bytes under the lock, wakes waiters only after the lock is released, and always
// reports the command as handled.
bool Record(std::int32_t id, const unsigned char* data, std::int32_t length) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_received.push_back({id, std::vector<unsigned char>(data, data + length)});
  }
  g_changed.notify_all();
  return true;
}

// Returns a copy of everything recorded whether or not count was reached, so callers check the
// size; a zero timeout gives a snapshot at once.
std::vector<Received> WaitForReceived(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(g_mutex);
  g_changed.wait_for(lock, timeout, [count] { return g_received.size() >= count; });
  return g_received;
}

class LegacyCommandChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.Ok());
    LegacyCameraSimOptions options;
    options.serial_number = kSerial;
    options.command_port = kCameraPort;
    sim_ = std::make_unique<LegacyCameraSim>(options);
    // Each test gets its own simulator with kSerial and kCameraPort, running in a temporary
    // working directory.
    ASSERT_TRUE(sim_->Start());
  }
  void TearDown() override {
    // The channel is closed before the simulator stops; the result is ignored because a test may
    // already have closed it, in which case the call returns false.
    CloseRemoteControl();
    sim_->Stop();
  }

  // Initialises with the caller's address 127.0.0.7 (where no camera is).
  bool Initialize(std::uint32_t serial = kSerial) {
    std::strcpy(address_, "127.0.0.7");
    std::memset(port_, 0, sizeof(port_));
    serial_ = serial;
    return InitializeRemoteControl(address_, &serial_, port_, nullptr);
  }

  tovik::test::TemporaryCurrentDirectory directory_;
  std::unique_ptr<LegacyCameraSim> sim_;
  char address_[100] = {};
  char port_[16] = {};
  std::uint32_t serial_ = 0;
};

TEST(LegacyCommandChannelNoManagerTest, EveryCallNeedsAChannel) {
  // With no channel initialised, each of the three calls returns false.
  EXPECT_FALSE(SetRemoteControlCallback(&Record));
  EXPECT_FALSE(SendRemoteCommand(TCPMON, nullptr, 0));
  EXPECT_FALSE(CloseRemoteControl());
}

struct DiscoveryCase {
  const char* name;
  LegacyDiscoveryMode mode;
  // discovered tells whether address_ must end as the camera's address; port is the string port_
  // must hold afterwards.
  bool discovered;
  const char* port;
};

void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

class LegacyDiscoveryTest : public LegacyCommandChannelTest,
                            public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(LegacyDiscoveryTest, AnswerDecidesAddressAndPort) {
  const DiscoveryCase& c = GetParam();
  sim_->SetDiscoveryMode(c.mode);
  // Only Initialize is timed; the wait for the simulator to count a query comes after it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Initialize());
  const auto took = std::chrono::steady_clock::now() - start;
  // The camera may read the queries only after the window closed on a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (sim_->DiscoveryQueries() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(sim_->DiscoveryQueries(), 1);
  EXPECT_STREQ(address_, c.discovered ? "127.0.0.2" : "127.0.0.7");
  EXPECT_STREQ(port_, c.port);
  EXPECT_EQ(serial_, kSerial);
  // Three queries 150 ms apart and at most 1 s of answers, whatever arrives (the flood lasts 5 s).
  EXPECT_LT(took, 4s);
  EXPECT_TRUE(CloseRemoteControl());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LegacyDiscoveryTest,
    ::testing::Values(
        DiscoveryCase{"Normal", LegacyDiscoveryMode::Normal, true, "5005"},
        DiscoveryCase{"Silent", LegacyDiscoveryMode::Silent, false, "5002"},
        DiscoveryCase{"WrongSerial", LegacyDiscoveryMode::WrongSerial, false, "5002"},
        DiscoveryCase{"OverlongWord", LegacyDiscoveryMode::OverlongWord, false, "5002"},
        DiscoveryCase{"NoZero256", LegacyDiscoveryMode::NoZero256, true, "5005"},
        DiscoveryCase{"Port0", LegacyDiscoveryMode::Port0, true, "5002"},
        DiscoveryCase{"Port70000", LegacyDiscoveryMode::Port70000, true, "5002"},
        DiscoveryCase{"PortNonDigit", LegacyDiscoveryMode::PortNonDigit, true, "5002"},
        DiscoveryCase{"Flood", LegacyDiscoveryMode::Flood, false, "5002"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LegacyDiscoveryAnswerTest, ParsesOnlyTheCamerasAnswer) {
  struct Case {
    const char* text;
    std::uint32_t serial;
    bool accepted;
    std::int32_t port;
  };
  // The first case with serial 1234 is accepted and sets port 5005, while the same text with 1235
  // is refused. A port word that does not parse ("x5005") or is absent is still accepted with
  // 5002, and a hex first word is accepted. A first word of 2 or a word other than serialnum is
  // refused.
  const Case cases[] = {
      {"1 serialnum 1234 cam 5005", 1234, true, 5005},
      {"1 serialnum 1234 cam 5005", 1235, false, 0},
      {"1 serialnum 1234 cam x5005", 1234, true, 5002},
      {"1 serialnum 1234", 1234, true, 5002},
      {"0x1 serialnum 1234 cam 65535", 1234, true, 65535},
      {"2 serialnum 1234 cam 5005", 1234, false, 0},
      {"1 serialnumber 1234 cam 5005", 1234, false, 0},
      {"1 serialnum abc cam 5005", 1234, false, 0},
      {"", 1234, false, 0},
  };
  for (const Case& c : cases) {
    // Reset for each case; the port is compared only for accepted answers.
    std::int32_t port = 0;
    EXPECT_EQ(ParseDiscoveryAnswer(c.text, c.serial, &port), c.accepted) << c.text;
    if (c.accepted) {
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

TEST_F(LegacyCommandChannelTest, SendLimitsAndWhatReachesTheCamera) {
  ASSERT_TRUE(Initialize());
  ASSERT_TRUE(WaitUntil([] { return IsNetStreamWriterConnected(); }, 10s));
  // 505 bytes is the largest payload accepted; one more is refused.
  const std::vector<unsigned char> longest(505, 0xAB);
  const std::vector<unsigned char> too_long(506, 0xAB);
  // CMDEND, 99 and -1 are refused as ids, as is a null payload with a non-zero length.
  EXPECT_FALSE(SendRemoteCommand(CMDEND, nullptr, 0));
  EXPECT_FALSE(SendRemoteCommand(99, nullptr, 0));
  EXPECT_FALSE(SendRemoteCommand(-1, nullptr, 0));
  EXPECT_FALSE(SendRemoteCommand(ACTMOV, too_long.data(), 506));
  EXPECT_FALSE(SendRemoteCommand(ACTMOV, nullptr, 4));
  EXPECT_TRUE(SendRemoteCommand(TCPMON, nullptr, 0));
  EXPECT_TRUE(SendRemoteCommand(ACTMOV, longest.data(), 505));
  ASSERT_TRUE(sim_->WaitForCommands("", 2, 10s));
  const auto commands = sim_->Commands();
  // Exactly two: none of the refused sends reached the camera, and the 505 bytes arrive unchanged.
  ASSERT_EQ(commands.size(), 2U);
  EXPECT_EQ(commands[0].name, "TCPMON");
  EXPECT_TRUE(commands[0].data.empty());
  EXPECT_EQ(commands[1].name, "ACTMOV");
  EXPECT_EQ(commands[1].data, longest);
}

// Once the writer's connection has stood, a command is refused while that connection is lost
// (closed by the camera, or the camera unreachable while the writer retries), and none of that time
// reaches the camera once the connection is back.
TEST_F(LegacyCommandChannelTest, CommandsWhileTheConnectionIsLostAreRefusedNotReplayed) {
  ASSERT_TRUE(Initialize());
  ASSERT_TRUE(WaitUntil([] { return IsNetStreamWriterConnected(); }, 10s));
  // The first payload byte marks each send, so the commands the camera got can be told apart.
  const auto aim = [](unsigned char mark) {
    const unsigned char data[4] = {mark, 0, 0, 0};
    return SendRemoteCommand(ACTMOV, data, 4);
  };
  ASSERT_TRUE(aim(1));
  ASSERT_TRUE(sim_->WaitForCommands("ACTMOV", 1, 10s));

  ASSERT_TRUE(sim_->SetWriterRefused(true));
  EXPECT_FALSE(aim(2));  // the connection is closed but not yet given up
  EXPECT_FALSE(aim(3));
  // The writer has noticed meanwhile and tries to connect again.
  EXPECT_TRUE(WaitUntil([] { return !IsNetStreamWriterConnected(); }, 10s));
  EXPECT_FALSE(aim(4));

  ASSERT_TRUE(sim_->SetWriterRefused(false));
  // A second writer connection shows the writer reconnected once the camera accepts again.
  ASSERT_TRUE(WaitUntil([&] { return sim_->WriterConnections() >= 2; }, 10s));
  ASSERT_TRUE(WaitUntil([] { return IsNetStreamWriterConnected(); }, 10s));
  ASSERT_TRUE(aim(5));
  ASSERT_TRUE(sim_->WaitForCommands("ACTMOV", 2, 10s));
  // Gives any of sends 2 to 4 time to turn up before the count is checked.
  std::this_thread::sleep_for(300ms);
  const auto commands = sim_->Commands();
  ASSERT_EQ(commands.size(), 2U);
  EXPECT_EQ(commands[0].data[0], 1);
  EXPECT_EQ(commands[1].data[0], 5);
}

// The monitor command is queued as soon as the channel stands, before its writer has connected.
TEST_F(LegacyCommandChannelTest, CommandSentRightAfterInitialisationReachesTheCamera) {
  for (int round = 0; round < 3; ++round) {
    // The simulator keeps commands across rounds, so each round counts from its own baseline.
    const std::size_t before = sim_->CountCommands("TCPMON");
    ASSERT_TRUE(Initialize()) << round;
    ASSERT_TRUE(SendRemoteCommand(TCPMON, nullptr, 0)) << round;
    EXPECT_TRUE(sim_->WaitForCommands("TCPMON", before + 1, 10s)) << round;
    EXPECT_TRUE(CloseRemoteControl()) << round;
  }
}

TEST_F(LegacyCommandChannelTest, IncomingCommandsReachTheCallbackWithTheirIds) {
  ASSERT_TRUE(Initialize());
  ASSERT_TRUE(SetRemoteControlCallback(&Record));
  // The reader listens once its thread has started.
  ASSERT_TRUE(WaitUntil([this] { return sim_->ConnectToReader("127.0.0.1", kCameraPort); }, 10s));
  const std::vector<std::uint8_t> status{1, 0, 0, 0};
  ASSERT_TRUE(sim_->SendCommand("WARNIN", status));
  // Six bytes: shorter than a name, never delivered.
  ASSERT_TRUE(sim_->SendToReader(tovik::tools::FrameLegacyPacket({'W', 'A', 'R', 'N', 'I', 'N'})));
  ASSERT_TRUE(sim_->SendCommand("VERQRY", {'4', '6', '4', '1'}));
  // An unknown name is still delivered, with the id CMDEND.
  ASSERT_TRUE(sim_->SendCommand("NOSUCH"));
  const auto received = WaitForReceived(3, 10s);
  ASSERT_EQ(received.size(), 3U);
  EXPECT_EQ(received[0].id, WARNIN);
  EXPECT_EQ(received[0].data, (std::vector<unsigned char>{1, 0, 0, 0}));
  EXPECT_EQ(received[1].id, VERQRY);
  EXPECT_EQ(std::string(received[1].data.begin(), received[1].data.end()), "4641");
  EXPECT_EQ(received[2].id, CMDEND);
  // After a further 200 ms, a zero-timeout read must still hold three: the six-byte packet was
  // dropped rather than delayed.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(WaitForReceived(4, 0ms).size(), 3U);
}

TEST_F(LegacyCommandChannelTest, InitCloseCyclesAndInitTwice) {
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(Initialize()) << round;
    ASSERT_TRUE(WaitUntil([] { return IsNetStreamWriterConnected(); }, 10s)) << round;
    const std::size_t before = sim_->CountCommands("TCPMON");
    ASSERT_TRUE(SendRemoteCommand(TCPMON, nullptr, 0));
    EXPECT_TRUE(sim_->WaitForCommands("TCPMON", before + 1, 10s)) << round;
    EXPECT_TRUE(CloseRemoteControl());
    // A second close on the same channel returns false.
    EXPECT_FALSE(CloseRemoteControl());
  }
  // A second initialisation closes the first channel itself.
  ASSERT_TRUE(Initialize());
  ASSERT_TRUE(Initialize());
  ASSERT_TRUE(WaitUntil([] { return IsNetStreamWriterConnected(); }, 10s));
  const std::size_t before = sim_->CountCommands("VERQRY");
  ASSERT_TRUE(SendRemoteCommand(VERQRY, nullptr, 0));
  EXPECT_TRUE(sim_->WaitForCommands("VERQRY", before + 1, 10s));
  EXPECT_TRUE(CloseRemoteControl());
}

TEST_F(LegacyCommandChannelTest, SendsWhileAnotherThreadClosesTouchNoFreedChannel) {
  sim_->SetDiscoveryMode(LegacyDiscoveryMode::Silent);
  ASSERT_TRUE(Initialize());
  std::atomic<bool> run{true};
  std::atomic<int> accepted{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&] {
      const unsigned char data[4] = {1, 2, 3, 4};
      while (run.load()) {
        if (SendRemoteCommand(ACTMOV, data, 4)) accepted.fetch_add(1);
      }
    });
  }
  // More than 100 accepted sends shows the senders are running when the close happens.
  ASSERT_TRUE(WaitUntil([&] { return accepted.load() > 100; }, 10s));
  EXPECT_TRUE(CloseRemoteControl());
  // Sends after the close fail, while the sender threads keep calling until run is cleared.
  EXPECT_FALSE(SendRemoteCommand(ACTMOV, nullptr, 0));
  run.store(false);
  for (auto& sender : senders) sender.join();
}

}  // namespace
