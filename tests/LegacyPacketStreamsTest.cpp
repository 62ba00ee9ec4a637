// The legacy camera's two packet streams against the simulated camera: local address choice,
// option files, retargeting by the camera's connection, early commands, restarts and waiting.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "camera/legacy/CNetStreamReader.h"
#include "camera/legacy/LegacyStreamOptions.h"
#include "camera/legacy/NetStreams.h"
#include "camera/legacy/SynchronizedDequeue.h"
#include "core/PortableSocket.h"
#include "legacy_camera_sim/LegacyCameraSim.h"
#include "support/TestNamespace.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using tovik::tools::LegacyCameraSim;
using tovik::tools::LegacyCameraSimOptions;

using tovik::testing::WaitUntil;

// Builds a bare command. Exactly six bytes of the name are copied, so the name needs at least six
// readable characters. The length is set one past them, to 7, which is what the tests below expect
// for a bare command; a command carrying two payload bytes is expected at 9.
TPacket Command(const char* name) {
  TPacket packet;
  std::memcpy(packet.data, name, 6);
  packet.length = 7;
  return packet;
}

// Reads the first six data bytes whatever the packet's length, so the tests compare only the
// command name and check the length on its own.
std::string Name(const TPacket& packet) {
  return std::string(reinterpret_cast<const char*>(packet.data), 6);
}

// Only addresses under 192.168.0. count, and the later one in the list wins whatever its value: in
// the second case .10 comes after .20 and is chosen. Addresses on 192.168.1. or 192.168.10. are
// skipped, so a list with no match gives an empty result.
TEST(LegacyLocalAddressTest, LastCameraNetworkAddressWins) {
  using List = std::vector<std::string>;
  EXPECT_EQ(SelectLastCameraNetworkAddress(List{"127.0.0.1", "192.168.0.10", "192.168.0.20"}),
            "192.168.0.20");
  EXPECT_EQ(SelectLastCameraNetworkAddress(List{"192.168.0.20", "10.1.1.1", "192.168.0.10"}),
            "192.168.0.10");
  EXPECT_EQ(SelectLastCameraNetworkAddress(List{"127.0.0.1", "192.168.1.5", "192.168.10.1"}), "");
  EXPECT_EQ(SelectLastCameraNetworkAddress(List{"192.168.0.105"}), "192.168.0.105");
}

// Each LoopbackAddress adds an interface address for as long as it lives. The result stays empty
// while the only extra address is outside 192.168.0.; with two matching addresses the test expects
// the one added last.
TEST(LegacyLocalAddressTest, FindMyIPAddressReadsTheInterfaces) {
  EXPECT_EQ(FindMyIPAddress(nullptr), "");
  const tovik::test::LoopbackAddress other_network("192.168.1.5");
  ASSERT_TRUE(other_network.Ok());
  EXPECT_EQ(FindMyIPAddress(nullptr), "");
  const tovik::test::LoopbackAddress first("192.168.0.10");
  const tovik::test::LoopbackAddress second("192.168.0.20");
  ASSERT_TRUE(first.Ok());
  ASSERT_TRUE(second.Ok());
  EXPECT_EQ(FindMyIPAddress(nullptr), "192.168.0.20");
}

// The letter argument picks which switch supplies the address. With 'i' the address comes from -I,
// so letters match in either case, and '/' starts a switch just as '-' does. Unknown switches and
// over-long words are skipped, -p UDP sets udp and -6 sets ipv6, and a missing file returns false.
TEST(LegacyStreamOptionsTest, SwitchesValuesAndSkippedWords) {
  tovik::test::TemporaryCurrentDirectory directory;
  ASSERT_TRUE(directory.Ok());
  LegacyStreamOptions options;
  EXPECT_FALSE(ReadLegacyStreamOptions("missing.txt", 'i', &options));
  ASSERT_TRUE(directory.WriteFile("a.txt", "junk -I 10.0.0.5\n/e 5010 -x -n 1.2.3.4 -p UDP -6 " +
                                               std::string(150, 'w') + " -i\n"));
  ASSERT_TRUE(ReadLegacyStreamOptions("a.txt", 'i', &options));
  EXPECT_EQ(options.address, "10.0.0.5");  // the last -i has no value
  EXPECT_EQ(options.port, "5010");
  EXPECT_TRUE(options.udp);
  EXPECT_TRUE(options.ipv6);
  LegacyStreamOptions writer;
  ASSERT_TRUE(ReadLegacyStreamOptions("a.txt", 'n', &writer));
  EXPECT_EQ(writer.address, "1.2.3.4");
  ASSERT_TRUE(directory.WriteFile("b.txt", "-n " + std::string(150, 'h')));
  ASSERT_TRUE(ReadLegacyStreamOptions("b.txt", 'n', &writer));
  // A value longer than kMaxLegacyWordLength is cut to that many characters rather than dropped,
  // and reading again into the same options replaces the address.
  EXPECT_EQ(writer.address, std::string(kMaxLegacyWordLength, 'h'));
  std::uint16_t port = 0;
  // Rejected cases are zero, anything above 65535, non-digits, an empty string, a sign and more
  // than five digits; 65535 is the largest port accepted.
  for (const char* bad : {"0", "65536", "70000", "50a", "", "-1", "123456"}) {
    EXPECT_FALSE(ParseLegacyPort(bad, &port)) << bad;
  }
  EXPECT_TRUE(ParseLegacyPort("65535", &port));
  EXPECT_EQ(port, 65535);
}

// The peer file's name is a symlink here, so WriteFileNoFollow must fail and leave the link's
// target unchanged.
TEST(LegacyStreamOptionsTest, PeerFileIsNotWrittenThroughALink) {
  tovik::test::TemporaryCurrentDirectory directory;
  ASSERT_TRUE(directory.Ok());
  ASSERT_TRUE(directory.WriteFile("target.txt", "keep"));
  ASSERT_EQ(::symlink("target.txt", "ConnectedServerIP.txt"), 0);
  EXPECT_FALSE(WriteFileNoFollow("ConnectedServerIP.txt", "127.0.0.2"));
  EXPECT_EQ(directory.ReadFile("target.txt"), "keep");
}

class LegacyPacketStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(directory_.Ok()); }
  void TearDown() override {
    DestroyNetStreams();
    if (sim_) sim_->Stop();
  }

  // Starts a simulated camera at the given address, listening for commands on the given port with
  // discovery off. It replaces any earlier simulator.
  bool StartSim(std::uint16_t port = 5002, const char* own = "127.0.0.2") {
    LegacyCameraSimOptions options;
    options.own_address = own;
    options.command_port = port;
    options.join_discovery = false;
    sim_ = std::make_unique<LegacyCameraSim>(options);
    return sim_->Start();
  }

  // The reader may not be listening yet right after CreateNetStreams, so the connect is retried
  // for up to 10 s. When from is not empty, it is the source address the camera connects from.
  bool Connect(const char* reader, std::uint16_t port, const std::string& from = {}) {
    return WaitUntil([&] { return sim_->ConnectToReader(reader, port, from); }, 10s);
  }

  tovik::test::TemporaryCurrentDirectory directory_;
  // Filled by the reader stream with each packet received from the camera.
  SynchronizedDequeue incoming_;
  // As the command manager's: commands wait for the writer's connection.
  SynchronizedDequeue outgoing_{SynchronizedDequeue::Overflow::kDropOldest};
  std::unique_ptr<LegacyCameraSim> sim_;
};

TEST_F(LegacyPacketStreamsTest, ReaderOptionFileChoosesAddressAndPort) {
  ASSERT_TRUE(directory_.WriteFile("reader_setting.txt", "-i 127.0.0.5 unknown -e 5010 -p UDP\n"));
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(CreateNetStreams(&incoming_, &outgoing_, "127.0.0.2", 5002, nullptr));
  ASSERT_TRUE(Connect("127.0.0.5", 5010));
  ASSERT_TRUE(sim_->SendCommand("MESAGE", {1, 2}));
  TPacket packet;
  ASSERT_TRUE(WaitUntil([&] { return incoming_.Pop(packet); }, 10s));
  EXPECT_EQ(Name(packet), "MESAGE");
  EXPECT_EQ(packet.length, 9);
}

TEST_F(LegacyPacketStreamsTest, WriterOptionFileChoosesCameraAndPortAndSkipsUnknownWords) {
  ASSERT_TRUE(directory_.WriteFile("writer_setting.txt", "-x -n 127.0.0.3 junk -e 5011\n"));
  ASSERT_TRUE(StartSim(5011, "127.0.0.3"));
  ASSERT_TRUE(CreateNetStreams(&incoming_, &outgoing_, "127.0.0.9", 5002, nullptr));
  ASSERT_TRUE(sim_->WaitForWriterConnection(10s));
  ASSERT_TRUE(WaitUntil([] { return IsNetStreamWriterConnected(); }, 10s));
  outgoing_.Push(Command("STIDLE"));
  EXPECT_TRUE(sim_->WaitForCommands("STIDLE", 1, 10s));
}

TEST_F(LegacyPacketStreamsTest, CamerasConnectionRetargetsTheWriter) {
  ASSERT_TRUE(StartSim());
  // The writer starts towards an address where no camera is.
  ASSERT_TRUE(CreateNetStreams(&incoming_, &outgoing_, "127.0.0.9", 5002, nullptr));
  ASSERT_TRUE(Connect("127.0.0.1", 5002));
  EXPECT_TRUE(sim_->WaitForWriterConnection(10s));
  EXPECT_TRUE(
      WaitUntil([&] { return directory_.ReadFile("ConnectedServerIP.txt") == "127.0.0.2"; }, 10s));
}

TEST_F(LegacyPacketStreamsTest, StrangerIsRefusedOnceTheCameraIsKnown) {
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(CreateNetStreams(&incoming_, &outgoing_, "127.0.0.9", 5002, nullptr, "127.0.0.2"));
  ASSERT_TRUE(Connect("127.0.0.1", 5002, "127.0.0.3"));
  sim_->SendCommand("WARNIN");
  TPacket packet;
  EXPECT_FALSE(incoming_.Pop(packet));  // waits 1 s
  EXPECT_EQ(sim_->WriterConnections(), 0);
  EXPECT_EQ(directory_.ReadFile("ConnectedServerIP.txt"), "");
  // The camera itself is taken.
  sim_->CloseReaderConnection();
  ASSERT_TRUE(Connect("127.0.0.1", 5002));
  ASSERT_TRUE(sim_->SendCommand("WARNIN"));
  ASSERT_TRUE(WaitUntil([&] { return incoming_.Pop(packet); }, 10s));
  EXPECT_EQ(Name(packet), "WARNIN");
  EXPECT_TRUE(sim_->WaitForWriterConnection(10s));
}

// The first commands are queued right after the streams are created, before the writer can have
// connected: they must still reach the camera, the newest ones when more wait than the queue holds.
TEST_F(LegacyPacketStreamsTest, CommandsQueuedBeforeTheConnectionAreSentOnceItStands) {
  ASSERT_TRUE(CreateNetStreams(&incoming_, &outgoing_, "127.0.0.2", 5002, nullptr));
  // kCapacity + 2 commands overflow the drop-oldest queue by two. The names cycle from EARLY0 to
  // EARLY9, so once the two oldest are dropped the camera should see EARLY2 first, with entry i
  // being EARLY((i + 2) % 10), and then FRESH1 last, kCapacity + 1 commands in all.
  const std::size_t queued = SynchronizedDequeue::kCapacity + 2;
  for (std::size_t i = 0; i < queued; ++i) {
    outgoing_.Push(Command(("EARLY" + std::to_string(i % 10)).c_str()));
  }
  std::this_thread::sleep_for(300ms);  // the writer tries and fails meanwhile
  // The camera starts only now, so the writer must keep retrying its connection while holding the
  // queued commands.
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(WaitUntil([] { return IsNetStreamWriterConnected(); }, 10s));
  outgoing_.Push(Command("FRESH1"));
  ASSERT_TRUE(sim_->WaitForCommands("FRESH1", 1, 10s));
  const auto commands = sim_->Commands();
  ASSERT_EQ(commands.size(), SynchronizedDequeue::kCapacity + 1);
  for (std::size_t i = 0; i < SynchronizedDequeue::kCapacity; ++i) {
    EXPECT_EQ(commands[i].name, "EARLY" + std::to_string((i + 2) % 10)) << i;
  }
  EXPECT_EQ(outgoing_.Dropped(), 2U);
}

TEST_F(LegacyPacketStreamsTest, CameraReconnectionAfterACloseMidPacketStartsClean) {
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(CreateNetStreams(&incoming_, &outgoing_, "127.0.0.2", 5002, nullptr));
  ASSERT_TRUE(Connect("127.0.0.1", 5002));
  // The start of a packet whose body is cut off. Closing the connection after it must not leave
  // these bytes to be joined with the next connection's data.
  const std::vector<std::uint8_t> cut{'<', 'P', 'a', 'c', 'k', 'e', 't', ' ', 'B',
                                      'e', 'g', 'i', 'n', '>', 'W', 'A', 'R'};
  ASSERT_TRUE(sim_->SendToReader(cut));
  std::this_thread::sleep_for(200ms);
  sim_->CloseReaderConnection();
  ASSERT_TRUE(Connect("127.0.0.1", 5002));
  // Garbage and a marker split across writes, inside the marker too.
  const auto framed = tovik::tools::FrameLegacyPacket(tovik::tools::LegacyCommandPayload("GOWAKE"));
  std::vector<std::uint8_t> bytes = framed;
  // Two garbage bytes ahead of the frame must be skipped, and the packet still arrives with a bare
  // command's length of 7.
  bytes.insert(bytes.begin(), 2, 'z');
  ASSERT_TRUE(sim_->SendToReader(bytes, 5, 20ms));
  TPacket packet;
  ASSERT_TRUE(WaitUntil([&] { return incoming_.Pop(packet); }, 10s));
  EXPECT_EQ(Name(packet), "GOWAKE");
  EXPECT_EQ(packet.length, 7);
}

TEST_F(LegacyPacketStreamsTest, DestroyAndCreateAgain) {
  ASSERT_TRUE(StartSim());
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(CreateNetStreams(&incoming_, &outgoing_, "127.0.0.2", 5002, nullptr)) << round;
    ASSERT_TRUE(WaitUntil([] { return IsNetStreamWriterConnected(); }, 10s)) << round;
    outgoing_.Push(Command("TCPMON"));
    // The simulator keeps counting across rounds, so round n expects n + 1 TCPMON commands in all.
    EXPECT_TRUE(sim_->WaitForCommands("TCPMON", round + 1U, 10s)) << round;
    ASSERT_TRUE(Connect("127.0.0.1", 5002)) << round;
    ASSERT_TRUE(sim_->SendCommand("STANWS")) << round;
    TPacket packet;
    ASSERT_TRUE(WaitUntil([&] { return incoming_.Pop(packet); }, 10s)) << round;
    EXPECT_EQ(Name(packet), "STANWS");
    EXPECT_TRUE(DestroyNetStreams());
    // Closed so that the next round's Connect makes a fresh connection to the new reader.
    sim_->CloseReaderConnection();
  }
}

TEST_F(LegacyPacketStreamsTest, CleanupWhileTheWriterConnectsReturnsPromptly) {
  // A listener whose backlog is full lets a connect hang until its time-out.
  tovik::common::PortableSocket listener;
  // The fillers use up the backlog-0 queue, so the writer's connect to this address is still
  // pending when DestroyNetStreams is called, and that call must return in under 900 ms.
  ASSERT_TRUE(listener.OpenListening({0x7F000004u, 5002}, 0));
  std::vector<std::unique_ptr<tovik::common::PortableSocket>> fillers;
  for (int i = 0; i < 4; ++i) {
    auto filler = std::make_unique<tovik::common::PortableSocket>();
    filler->Open(tovik::common::SocketType::kStream);
    filler->Connect({0x7F000004u, 5002}, 200);
    fillers.push_back(std::move(filler));
  }
  ASSERT_TRUE(CreateNetStreams(&incoming_, &outgoing_, "127.0.0.4", 5002, nullptr));
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(DestroyNetStreams());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

TEST_F(LegacyPacketStreamsTest, WaitingReaderUsesNextToNoCpu) {
  ASSERT_TRUE(CreateNetStreams(&incoming_, &outgoing_, "127.0.0.9", 5002, nullptr));
  std::this_thread::sleep_for(200ms);
  timespec before{};
  timespec after{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  std::this_thread::sleep_for(1s);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  // The nanosecond difference may be negative. Adding it to the whole-second difference still
  // gives the right total: from 2.1 s to 3.0 s is 1 s minus 0.1 s, or 0.9 s.
  const double cpu_s =
      static_cast<double>(after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) * 1e-9;
  EXPECT_LT(cpu_s, 0.1);
}

}  // namespace
