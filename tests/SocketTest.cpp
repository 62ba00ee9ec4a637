// Tests of the socket classes and the portable layer over loopback inside the test's namespace.
#include "core/PortableSocket.h"
#include "core/SimpleBroadcastSocket.h"
#include "core/SimpleTCPClientSocket.h"
#include "core/SimpleUDPSocket.h"
#include "support/TestNamespace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace tovik::common;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Generous bound for "returned at once": far below the receive time-outs used, far above any
// scheduling delay of a loaded machine.
constexpr auto kPromptly = std::chrono::seconds(5);
// Sixty seconds: used as a receive, accept or connect time-out that a test must never reach, so a
// result within kPromptly shows the call was woken by Close rather than timed out.
constexpr std::int32_t kLongTimeoutMs = 60000;

// Linux only. Any descriptor the directory walk itself holds is counted in every call alike, so
// only the difference between two counts is meaningful, as SocketLeakTest uses it.
int OpenDescriptorCount() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Used after binding to port 0 to learn the port the system chose. A failure is only recorded, not
// fatal, and local.port is then returned as the failed call left it.
std::uint16_t LocalPort(const PortableSocket& socket) {
  Ipv4Endpoint local;
  EXPECT_TRUE(socket.GetLocalEndpoint(&local));
  return local.port;
}

// Port 0 asks the system for an ephemeral port at bind time.
Ipv4Endpoint Loopback(std::uint16_t port) { return Ipv4Endpoint{kIpv4Loopback, port}; }

// A listening socket on loopback and the server side of one accepted connection.
class TcpPairTest : public ::testing::Test {
 protected:
  // Listens on an ephemeral loopback port with a queue of 4; ASSERT here skips the test body if
  // binding fails.
  void SetUp() override {
    ASSERT_TRUE(listener_.OpenListening(Loopback(0), 4));
    port_ = LocalPort(listener_);
  }

  // Connects the client and accepts the server side.
  void ConnectClient(std::int32_t receive_timeout_ms) {
    // The third argument is the client's receive time-out, which bounds each later Read.
    ASSERT_TRUE(client_.Connect("127.0.0.1", port_, receive_timeout_ms));
    // The completed Connect has already queued the connection, so Accept returns well inside its
    // 10000 ms bound.
    ASSERT_TRUE(listener_.Accept(server_, 10000));
  }

  // Filled in by Accept; the peer of client_ for every TcpPairTest.
  PortableSocket listener_;
  PortableSocket server_;
  std::uint16_t port_ = 0;
  // Reused across Connect calls within one test.
  SimpleTCPClientSocket client_;
};

}  // namespace

TEST_F(TcpPairTest, WriteAndReadBothWays) {
  ConnectClient(kLongTimeoutMs);
  EXPECT_EQ(client_.Write("ping", 4), 4);
  char buffer[16] = {};
  // With kReadWaitAll the call returns only once all 4 requested bytes have arrived.
  EXPECT_EQ(server_.Receive(buffer, 4, kReadWaitAll), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  EXPECT_EQ(server_.Send("pong!", 5), 5);
  EXPECT_EQ(client_.Read(buffer, 5, kReadWaitAll), 5);
  EXPECT_EQ(std::string(buffer, 5), "pong!");
}

TEST_F(TcpPairTest, PeekLeavesTheBytesAndWaitAllCollectsPieces) {
  ConnectClient(kLongTimeoutMs);
  // A 4-byte prefix whose first byte is 4, sent alone so the client first sees only part of the
  // frame.
  ASSERT_EQ(server_.Send("\x04\x00\x00\x00", 4), 4);
  char buffer[16] = {};
  // Peek returns the bytes without consuming them, so they are read again below.
  EXPECT_EQ(client_.Read(buffer, 4, kReadPeek), 4);
  EXPECT_EQ(buffer[0], 4);
  // The rest of the frame arrives later; wait-all must wait for it and read the prefix again.
  auto later = std::async(std::launch::async, [this] {
    std::this_thread::sleep_for(milliseconds(50));
    return server_.Send("body", 4);
  });
  std::memset(buffer, 0, sizeof(buffer));
  // Asks for 8 bytes: the 4 peeked ones plus "body" sent 50 ms later, so 8 is returned only if
  // wait-all blocked across both pieces.
  EXPECT_EQ(client_.Read(buffer, 8, kReadWaitAll), 8);
  EXPECT_EQ(std::string(buffer + 4, 4), "body");
  // Joining the task here also makes sure it has finished with server_ before the fixture is torn
  // down.
  EXPECT_EQ(later.get(), 4);
}

TEST_F(TcpPairTest, ShortWaitAllReadIsAFailureAndPeerCloseIsZero) {
  ConnectClient(300);
  ASSERT_EQ(server_.Send("abc", 3), 3);
  char buffer[16] = {};
  // The 300 ms receive time-out runs out with 3 of 8 bytes in hand; a wait-all read reports this
  // as -1, never as the 3 it got.
  EXPECT_EQ(client_.Read(buffer, 8, kReadWaitAll), -1) << "time-out after 3 of 8 bytes";
  ASSERT_EQ(server_.Send("xyz", 3), 3);
  server_.Close();
  EXPECT_EQ(client_.Read(buffer, 8, kReadWaitAll), -1) << "peer closed after 3 of 8 bytes";
  // Without wait-all, end of stream from the peer is 0, which sets it apart from the -1 of
  // time-out or error.
  EXPECT_EQ(client_.Read(buffer, 8, 0), 0) << "peer closed";
}

TEST_F(TcpPairTest, ReceiveTimeOutEndsARead) {
  ConnectClient(200);
  char buffer[4];
  const auto start = Clock::now();
  EXPECT_EQ(client_.Read(buffer, 4, 0), -1);
  // Only a lower bound, 50 ms under the 200 ms time-out, to allow for timer granularity.
  EXPECT_GE(Clock::now() - start, milliseconds(150));
}

TEST_F(TcpPairTest, FlagsAreTheLayersOwnNamesOnly) {
  ConnectClient(200);
  ASSERT_EQ(server_.Send("abcd", 4), 4);
  char buffer[4];
  // The numbers another platform uses for peek and wait-all are refused, not reinterpreted.
  for (int flags : {2, 8, 10, kReadPeek | 0x1})
    EXPECT_EQ(client_.Read(buffer, 4, flags), -1) << flags;
  // Peek and wait-all together are accepted and leave the 4 bytes in place, so the plain wait-all
  // read that follows gets them again.
  EXPECT_EQ(client_.Read(buffer, 4, kReadPeek | kReadWaitAll), 4);
  EXPECT_EQ(client_.Read(buffer, 4, kReadWaitAll), 4);
}

TEST_F(TcpPairTest, ClosedSocketRefusesAtOnceAndClosesTwice) {
  ConnectClient(kLongTimeoutMs);
  EXPECT_TRUE(client_.Close());
  // A second Close is not an error.
  EXPECT_TRUE(client_.Close());
  EXPECT_FALSE(client_.IsOpen());
  char buffer[4];
  // After Close both calls fail at once instead of waiting on the 60 s time-out.
  EXPECT_EQ(client_.Write("x", 1), -1);
  EXPECT_EQ(client_.Read(buffer, 4, 0), -1);
  // Reusable: a new connection after Close.
  ConnectClient(kLongTimeoutMs);
  // The same client_ and fixture server_ serve a second connection.
  EXPECT_EQ(client_.Write("y", 1), 1);
}

TEST_F(TcpPairTest, WriteToAClosedPeerFailsWithoutSignal) {
  ConnectClient(kLongTimeoutMs);
  server_.Close();
  // With the default action a SIGPIPE would end this test program.
  auto previous = std::signal(SIGPIPE, SIG_DFL);
  int result = 0;
  const std::vector<char> block(65536, 'x');
  // The first writes may still succeed while the kernel buffers absorb them before the peer's
  // reset arrives; up to 100 blocks of 64 KiB give the failure time to show.
  for (int i = 0; i < 100 && result >= 0; ++i) {
    result = client_.Write(block.data(), static_cast<std::int32_t>(block.size()));
  }
  // Restored before the check, so a failing EXPECT leaves no changed handler behind.
  std::signal(SIGPIPE, previous);
  EXPECT_EQ(result, -1);
}

TEST_F(TcpPairTest, PortUsesOnlyTheLow16Bits) {
  // The port is an int32; only its low 16 bits count, so 65536 + port_ reaches port_ (for port_
  // 40000, 105536 maps to 40000).
  ASSERT_TRUE(client_.Connect("127.0.0.1", 65536 + port_, 1000));
  EXPECT_TRUE(listener_.Accept(server_, 10000));
}

TEST_F(TcpPairTest, ConnectFailuresLeaveTheSocketClosed) {
  PortableSocket unused;
  ASSERT_TRUE(unused.OpenListening(Loopback(0), 1));
  // A port that was just bound and released, so nothing listens on it when connecting.
  const std::uint16_t closed_port = LocalPort(unused);
  unused.Close();
  struct Case {
    const char* host;
    std::int32_t port;
  };
  // "0.0.0.0" would reach this machine on Linux; ".invalid" never resolves.
  for (const Case& c : {Case{nullptr, port_}, Case{"", port_}, Case{"0.0.0.0", port_},
                        Case{"no-such-host.invalid", port_}, Case{"127.0.0.1", closed_port}}) {
    // Each failing case, including a null host, must return false and leave the client closed.
    EXPECT_FALSE(client_.Connect(c.host, c.port, 1000)) << (c.host ? c.host : "null");
    EXPECT_FALSE(client_.IsOpen());
  }
  // A host name resolves too.
  EXPECT_TRUE(client_.Connect("localhost", port_, 1000));
}

TEST_F(TcpPairTest, ClosingWakesABlockedReaderAtOnce) {
  ConnectClient(kLongTimeoutMs);
  // Reads 8 bytes with wait-all while nothing is sent, so it blocks on the 60 s time-out.
  auto reader = std::async(std::launch::async, [this] {
    char buffer[8];
    return client_.Read(buffer, 8, kReadWaitAll);
  });
  // Gives the reader time to enter its blocking read before Close is called from this thread.
  std::this_thread::sleep_for(milliseconds(100));
  const auto start = Clock::now();
  EXPECT_TRUE(client_.Close());
  ASSERT_EQ(reader.wait_for(kPromptly), std::future_status::ready);
  EXPECT_EQ(reader.get(), -1);
  // Close itself must also return promptly, not only the woken read.
  EXPECT_LT(Clock::now() - start, kPromptly);
}

TEST_F(TcpPairTest, ClosingWakesABlockedAccept) {
  auto acceptor = std::async(std::launch::async, [this] {
    PortableSocket accepted;
    // Nothing connects, so only Close can end this 60 s wait; Accept then returns false.
    return listener_.Accept(accepted, kLongTimeoutMs);
  });
  std::this_thread::sleep_for(milliseconds(100));
  listener_.Close();
  ASSERT_EQ(acceptor.wait_for(kPromptly), std::future_status::ready);
  EXPECT_FALSE(acceptor.get());
}

// ---- datagram sockets ----

namespace {

// A simulated peer: a UDP socket on 127.0.0.1 with an ephemeral port.
class UdpPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // UdpServerSocket::Open reports success as bool, while SimpleUDPSocket::Open below returns 0
    // on success and -1 on failure.
    ASSERT_TRUE(peer_.Open("127.0.0.1", 0, 5000));
    peer_port_ = peer_.GetLocalPort();
    ASSERT_NE(peer_port_, 0);
    // udp_ has a 2000 ms receive time-out, which each Read that gets nothing below waits out.
    ASSERT_EQ(udp_.Open("127.0.0.1", peer_port_, 2000), 0);
    // The first datagram binds the channel's port; the peer learns it from there.
    ASSERT_EQ(udp_.Write("hi", 2), 2);
    char buffer[8];
    // channel_ takes the sender endpoint, the address and port udp_ was given.
    ASSERT_EQ(peer_.ReceiveFrom(buffer, sizeof(buffer), &channel_), 2);
  }

  UdpServerSocket peer_;
  std::uint16_t peer_port_ = 0;
  SimpleUDPSocket udp_;
  // Filled in by SetUp from the first datagram.
  Ipv4Endpoint channel_;  // where the peer reaches udp_
};

}  // namespace

TEST_F(UdpPeerTest, AcceptsOnlyDatagramsFromThePeersAddress) {
  char buffer[64] = {};
  // Another host (another loopback address) is ignored, and its datagram is not delivered later.
  UdpServerSocket stranger;
  ASSERT_TRUE(stranger.Open("127.0.0.2", 0, 1000));
  ASSERT_EQ(stranger.SendTo("stranger", 8, channel_), 8);
  // The stranger's datagram is dropped and this read waits out the 2000 ms time-out; the next read
  // getting 10 bytes shows it was not kept either.
  EXPECT_EQ(udp_.Read(buffer, sizeof(buffer), 0), -1);
  // Any port of the peer's address is accepted.
  UdpServerSocket same_host;
  ASSERT_TRUE(same_host.Open("127.0.0.1", 0, 1000));
  ASSERT_EQ(same_host.SendTo("other port", 10, channel_), 10);
  EXPECT_EQ(udp_.Read(buffer, sizeof(buffer), 0), 10);
  // An empty datagram from the peer counts as nothing.
  ASSERT_EQ(peer_.SendTo("", 0, channel_), 0);
  // A zero-length datagram does not end a read with 0; the read keeps waiting and fails at the
  // time-out.
  EXPECT_EQ(udp_.Read(buffer, sizeof(buffer), 0), -1);
  ASSERT_EQ(peer_.SendTo("reply", 5, channel_), 5);
  EXPECT_EQ(udp_.Read(buffer, sizeof(buffer), 0), 5);
  EXPECT_EQ(std::string(buffer, 5), "reply");
}

TEST_F(UdpPeerTest, OversizedDatagramIsAnErrorNotCut) {
  char buffer[8] = {};
  ASSERT_EQ(peer_.SendTo("0123456789ABCDEF", 16, channel_), 16);
  ASSERT_EQ(peer_.SendTo("01234567", 8, channel_), 8);
  // A 16-byte datagram for an 8-byte buffer fails as a whole and is consumed, so the next read
  // gets the following datagram.
  EXPECT_EQ(udp_.Read(buffer, sizeof(buffer), 0), -1);
  EXPECT_EQ(udp_.Read(buffer, sizeof(buffer), 0), 8) << "an exactly fitting datagram is whole";
  EXPECT_EQ(std::string(buffer, 8), "01234567");
}

TEST_F(UdpPeerTest, PortUsesOnlyTheLow16Bits) {
  SimpleUDPSocket wide;
  // Open also keeps only the low 16 bits of the port.
  ASSERT_EQ(wide.Open("127.0.0.1", 65536 + peer_port_, 1000), 0);
  ASSERT_EQ(wide.Write("wide", 4), 4);
  char buffer[8];
  Ipv4Endpoint sender;
  EXPECT_EQ(peer_.ReceiveFrom(buffer, sizeof(buffer), &sender), 4);
}

TEST_F(UdpPeerTest, ClosingWakesABlockedReaderAtOnce) {
  // Reopens udp_ while it is open, now with a 60 s receive time-out, so only Close can end the
  // read below promptly.
  ASSERT_EQ(udp_.Open("127.0.0.1", peer_port_, kLongTimeoutMs), 0);
  auto reader = std::async(std::launch::async, [this] {
    char buffer[8];
    return udp_.Read(buffer, 8, 0);
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(udp_.Close());
  ASSERT_EQ(reader.wait_for(kPromptly), std::future_status::ready);
  EXPECT_EQ(reader.get(), -1);
  char buffer[4];
  // Once closed, both calls fail at once.
  EXPECT_EQ(udp_.Write("x", 1), -1);
  EXPECT_EQ(udp_.Read(buffer, 4, 0), -1);
}

TEST(SimpleUDPSocketTest, OpenRefusesAddressesThatDoNotParse) {
  SimpleUDPSocket udp;
  for (const char* address :
       {static_cast<const char*>(nullptr), "", "999.1.1.1", "tracker", "1.2.3", "0.0.0.0"}) {
    // Unlike the TCP client's Connect, Open takes only dotted IPv4 text: names, three-part text,
    // out-of-range octets and the any-address are all refused.
    EXPECT_EQ(udp.Open(address, 40975, 100), -1) << (address ? address : "null");
    EXPECT_FALSE(udp.IsOpen());
  }
}

namespace {

// Fixed port shared by the simulated tracker and device and the sockets that query them.
constexpr std::int32_t kDiscoveryPort = 40975;
constexpr int kPortTries = 20;

}  // namespace

// The link's socket gets its port from the system at its first send. A tracker on this host binds
// its port allowing address reuse (as the simulated one does); the link must still never be given
// that port, or the tracker answers itself. The range the system picks from holds the tracker's
// port and one more, so a link that allowed reuse would take the tracker's port about every other
// try.
TEST(SimpleUDPSocketTest, ImplicitPortIsNeverTheTrackersOwn) {
  UdpServerSocket tracker;
  ASSERT_TRUE(tracker.Open("127.0.0.1", kDiscoveryPort, 5000));
  // Narrows the ports the system hands out to these two for as long as range lives; Ok tells
  // whether that took effect.
  const tovik::test::LocalPortRange range(kDiscoveryPort, kDiscoveryPort + 1);
  ASSERT_TRUE(range.Ok());
  for (int i = 0; i < kPortTries; ++i) {
    // A fresh link each try; destroying it at the end of the iteration frees its port for the
    // next.
    SimpleUDPSocket link;
    ASSERT_EQ(link.Open("127.0.0.1", kDiscoveryPort, 5000), 0);
    ASSERT_EQ(link.Write("q", 1), 1) << "try " << i;
    char buffer[4];
    Ipv4Endpoint sender;
    ASSERT_EQ(tracker.ReceiveFrom(buffer, sizeof(buffer), &sender), 1) << "try " << i;
    // With the tracker's port excluded, the only port left to the link is the other one of the
    // range.
    ASSERT_NE(sender.port, kDiscoveryPort) << "try " << i;
    ASSERT_EQ(tracker.SendTo("r", 1, sender), 1);
    // The reply arriving shows the link receives on the port it sent from.
    EXPECT_EQ(link.Read(buffer, sizeof(buffer), 0), 1) << "try " << i;
  }
}

namespace {

// A device answering discovery: bound to the port on every address, as a tracker is.
class BroadcastTest : public ::testing::Test {
 protected:
  // A null address binds the port on every address.
  void SetUp() override { ASSERT_TRUE(device_.Open(nullptr, kDiscoveryPort, 5000)); }

  UdpServerSocket device_;
  SimpleBroadcastSocket discovery_;
};

}  // namespace

TEST_F(BroadcastTest, RequestReachesTheDeviceAndTheReplyNamesItsSender) {
  ASSERT_TRUE(discovery_.Open(kDiscoveryPort));
  const char* sender = nullptr;
  discovery_.GetSenderAddress(sender);
  EXPECT_STREQ(sender, "0.0.0.0");

  ASSERT_EQ(discovery_.Broadcast("who", 3), 3);
  char request[16] = {};
  Ipv4Endpoint from;
  ASSERT_EQ(device_.ReceiveFrom(request, sizeof(request), &from), 3);
  EXPECT_EQ(std::string(request, 3), "who");

  EXPECT_EQ(from.address, kIpv4Loopback);
  ASSERT_EQ(device_.SendTo("TRACKER1", 8, from), 8);
  char reply[1024];
  // Prefilled with 'z' so the check below shows the zero was written after the 8 bytes, not left
  // over.
  std::memset(reply, 'z', sizeof(reply));
  EXPECT_EQ(discovery_.ReceiveFrom(reply, sizeof(reply), 0), 8);
  EXPECT_EQ(std::string(reply, 8), "TRACKER1");
  EXPECT_EQ(reply[8], '\0');
  discovery_.GetSenderAddress(sender);
  EXPECT_STREQ(sender, "127.0.0.1");
}

// As for the link: the port the discovery socket is given at its first send is never the one a
// device on this host listens on (with reuse allowed), or the device would answer itself.
TEST_F(BroadcastTest, ImplicitPortIsNeverTheDevicesOwn) {
  const tovik::test::LocalPortRange range(kDiscoveryPort, kDiscoveryPort + 1);
  ASSERT_TRUE(range.Ok());
  for (int i = 0; i < kPortTries; ++i) {
    // Open is called again each try without Close, so every try gets a new implicit port.
    ASSERT_TRUE(discovery_.Open(kDiscoveryPort));
    ASSERT_EQ(discovery_.Broadcast("who", 3), 3) << "try " << i;
    char request[16];
    Ipv4Endpoint from;
    ASSERT_EQ(device_.ReceiveFrom(request, sizeof(request), &from), 3) << "try " << i;
    ASSERT_NE(from.port, kDiscoveryPort) << "try " << i;
    ASSERT_EQ(device_.SendTo("TRACKER1", 8, from), 8);
    char reply[64];
    EXPECT_EQ(discovery_.ReceiveFrom(reply, sizeof(reply), 0), 8) << "try " << i;
  }
}

TEST_F(BroadcastTest, ReplyMustLeaveRoomForTheTerminatingZero) {
  ASSERT_TRUE(discovery_.Open(kDiscoveryPort));
  ASSERT_EQ(discovery_.Broadcast("who", 3), 3);
  char request[16];
  Ipv4Endpoint from;
  ASSERT_EQ(device_.ReceiveFrom(request, sizeof(request), &from), 3);

  // 1023 bytes plus the terminating zero fill the 1024-byte buffer exactly; 1024 bytes leave no
  // room.
  const std::vector<char> fits(1023, 'a');
  const std::vector<char> too_long(1024, 'b');
  ASSERT_EQ(device_.SendTo(too_long.data(), 1024, from), 1024);
  ASSERT_EQ(device_.SendTo(fits.data(), 1023, from), 1023);
  std::vector<char> reply(1024, 'z');
  // The reply without room for the zero fails whole and is consumed, so the next call gets the
  // 1023-byte one.
  EXPECT_EQ(discovery_.ReceiveFrom(reply.data(), 1024, 0), -1);
  EXPECT_EQ(discovery_.ReceiveFrom(reply.data(), 1024, 0), 1023);
  EXPECT_EQ(reply[1022], 'a');
  EXPECT_EQ(reply[1023], '\0');
}

TEST_F(BroadcastTest, ClosedSocketRefusesAndReceiveTimesOut) {
  char buffer[16];
  // Before Open both calls fail at once.
  EXPECT_EQ(discovery_.Broadcast("who", 3), -1) << "before Open";
  EXPECT_EQ(discovery_.ReceiveFrom(buffer, sizeof(buffer), 0), -1);
  ASSERT_TRUE(discovery_.Open(kDiscoveryPort));
  ASSERT_EQ(discovery_.Broadcast("who", 3), 3);
  const auto start = Clock::now();
  // The device receives the request but never answers, so this waits out the receive time-out; the
  // bounds leave its exact length open.
  EXPECT_EQ(discovery_.ReceiveFrom(buffer, sizeof(buffer), 0), -1);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(30));
  EXPECT_TRUE(discovery_.Close());
  EXPECT_TRUE(discovery_.Close());
}

TEST_F(BroadcastTest, ClosingWakesABlockedReceiveAtOnce) {
  ASSERT_TRUE(discovery_.Open(kDiscoveryPort));
  ASSERT_EQ(discovery_.Broadcast("who", 3), 3);
  auto reader = std::async(std::launch::async, [this] {
    char buffer[16];
    return discovery_.ReceiveFrom(buffer, sizeof(buffer), 0);
  });
  std::this_thread::sleep_for(milliseconds(100));
  const auto start = Clock::now();
  discovery_.Close();
  ASSERT_EQ(reader.wait_for(kPromptly), std::future_status::ready);
  EXPECT_EQ(reader.get(), -1);
  // 900 ms is the lower bound of the wait measured in the test above, so a shorter wait shows
  // Close woke the call.
  EXPECT_LT(Clock::now() - start, milliseconds(900)) << "waited out the receive time-out";
}

TEST(SocketLeakTest, FailedConnectsAndReopensLeaveNoDescriptor) {
  PortableSocket unused;
  ASSERT_TRUE(unused.OpenListening(Loopback(0), 1));
  const std::uint16_t closed_port = LocalPort(unused);
  unused.Close();

  // Counted after closing unused, so the loop below must return to this count plus only what stays
  // open.
  const int before = OpenDescriptorCount();
  {
    SimpleTCPClientSocket client;
    SimpleBroadcastSocket broadcast;
    SimpleUDPSocket udp;
    for (int i = 0; i < 200; ++i) {
      EXPECT_FALSE(client.Connect("127.0.0.1", closed_port, 100));
      EXPECT_FALSE(client.Connect("0.0.0.0", closed_port, 100));
      ASSERT_TRUE(broadcast.Open(kDiscoveryPort));
      ASSERT_TRUE(broadcast.Open(kDiscoveryPort)) << "reopen without Close";
      EXPECT_EQ(broadcast.Broadcast("x", 1), 1);
      EXPECT_TRUE(broadcast.Close());
      ASSERT_EQ(udp.Open("127.0.0.1", kDiscoveryPort, 100), 0);
      ASSERT_EQ(udp.Open("127.0.0.1", kDiscoveryPort, 100), 0) << "reopen without Close";
    }
    // The client never stays open after a failed Connect and broadcast was closed, so only the UDP
    // socket from the last reopen counts; each reopen released the one before.
    EXPECT_EQ(OpenDescriptorCount(), before + 1) << "only the last UDP socket is open";
    // Destruction closes what is still open.
    ASSERT_TRUE(broadcast.Open(kDiscoveryPort));
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST(PortableSocketTest, WaitForReadableTellsWhichSocketHasData) {
  UdpServerSocket first;
  UdpServerSocket second;
  ASSERT_TRUE(first.Open("127.0.0.1", 0, 1000));
  ASSERT_TRUE(second.Open("127.0.0.1", 0, 1000));
  PortableSocket* sockets[] = {&first.Socket(), &second.Socket()};
  // Preset to true so the zero result shows WaitForReadable clears the flags of sockets without
  // data.
  bool ready[2] = {true, true};
  // The third argument is the wait in ms; the result is the number of sockets found readable, 0
  // when the wait runs out.
  EXPECT_EQ(WaitForReadable(sockets, 2, 50, ready), 0);
  EXPECT_FALSE(ready[0] || ready[1]);

  UdpServerSocket sender;
  ASSERT_TRUE(sender.Open("127.0.0.1", 0, 1000));
  ASSERT_EQ(sender.SendTo("d", 1, Loopback(second.GetLocalPort())), 1);
  EXPECT_EQ(WaitForReadable(sockets, 2, 10000, ready), 1);
  EXPECT_FALSE(ready[0]);
  EXPECT_TRUE(ready[1]);

  first.Close();
  EXPECT_EQ(WaitForReadable(sockets, 2, 10000, ready), 1);
  // A closed socket counts as readable at once, so a waiter is not left blocked on it.
  EXPECT_TRUE(ready[0]) << "a closed socket is reported at once";
}

TEST(PortableSocketTest, MulticastReachesAMemberInsideTheNamespace) {
  std::uint32_t group = 0;
  ASSERT_TRUE(ParseIpv4("225.0.0.37", &group));
  PortableSocket member;
  // Bound to the group's port on every address, then joined to the group on the loopback
  // interface.
  ASSERT_TRUE(member.OpenBoundDatagram(Ipv4Endpoint{kIpv4Any, 12345}));
  ASSERT_TRUE(member.JoinMulticastGroup(group, kIpv4Loopback));
  ASSERT_TRUE(member.SetReceiveTimeout(5000));

  PortableSocket sender;
  ASSERT_TRUE(sender.Open(SocketType::kDatagram));
  ASSERT_TRUE(sender.SetMulticastInterface(kIpv4Loopback));
  // Loop must be on for a member on the sending host to get the datagram; TTL 1 keeps it from
  // going past the first hop.
  ASSERT_TRUE(sender.SetMulticastLoop(true));
  ASSERT_TRUE(sender.SetMulticastTtl(1));
  ASSERT_EQ(sender.SendTo("identifyArm", 11, Ipv4Endpoint{group, 12345}), 11);
  char buffer[32] = {};
  Ipv4Endpoint from;
  EXPECT_EQ(member.ReceiveFrom(buffer, sizeof(buffer), 0, &from), 11);
  EXPECT_EQ(std::string(buffer, 11), "identifyArm");
  EXPECT_TRUE(member.LeaveMulticastGroup(group, kIpv4Loopback));
}

TEST(PortableSocketTest, AddressTextsAndLookUps) {
  std::uint32_t address = 0;
  EXPECT_TRUE(ParseIpv4("192.168.0.1", &address));
  EXPECT_EQ(address, 0xC0A80001u);
  for (const char* bad : {"", "1.2.3", "256.0.0.1", "localhost", " 1.2.3.4"}) {
    // Parsing takes exact dotted text only: a leading space or a host name fails; ResolveIpv4
    // below is the call that resolves names.
    EXPECT_FALSE(ParseIpv4(bad, &address)) << bad;
  }
  EXPECT_TRUE(ResolveIpv4("localhost", &address));
  EXPECT_EQ(address, kIpv4Loopback);
  EXPECT_FALSE(ResolveIpv4("no-such-host.invalid", &address));
  char text[kIpv4TextSize];
  FormatIpv4(kIpv4Broadcast, text);
  EXPECT_STREQ(text, "255.255.255.255");
  // ToPort keeps the low 16 bits: 65536 + 17 gives 17.
  EXPECT_EQ(ToPort(65536 + 17), 17);
  // Sending to 0.0.0.0 would reach this machine on some platforms: refused.
  PortableSocket socket;
  ASSERT_TRUE(socket.Open(SocketType::kDatagram));
  EXPECT_EQ(socket.SendTo("x", 1, Ipv4Endpoint{kIpv4Any, 9}), -1);
  EXPECT_FALSE(socket.Connect(Ipv4Endpoint{kIpv4Any, 9}, 100));
}

TEST(PortableSocketTest, ConnectHasADeadlineAndCloseEndsIt) {
  // A listener that never accepts: once its queue is full, further connection requests go
  // unanswered and a connect would wait as long as the platform retries.
  PortableSocket listener;
  // A queue of 0 and no Accept: after at most a few connections the system stops answering new
  // requests.
  ASSERT_TRUE(listener.OpenListening(Loopback(0), 0));
  const Ipv4Endpoint target = Loopback(LocalPort(listener));
  std::vector<std::unique_ptr<PortableSocket>> queued;
  bool hanging = false;
  // Each connect has a 300 ms deadline; the first that fails marks the queue as full. Every socket
  // is kept in queued so the queue stays full while waiting runs.
  for (int i = 0; i < 16 && !hanging; ++i) {
    auto socket = std::make_unique<PortableSocket>();
    ASSERT_TRUE(socket->Open(SocketType::kStream));
    hanging = !socket->Connect(target, 300);
    queued.push_back(std::move(socket));
  }
  ASSERT_TRUE(hanging) << "the listener's queue never filled";

  PortableSocket waiting;
  ASSERT_TRUE(waiting.Open(SocketType::kStream));
  // With the queue full this connect would hang on the 60 s deadline; closing waiting from this
  // thread must end it with false within kPromptly.
  auto connect =
      std::async(std::launch::async, [&] { return waiting.Connect(target, kLongTimeoutMs); });
  std::this_thread::sleep_for(milliseconds(100));
  waiting.Close();
  ASSERT_EQ(connect.wait_for(kPromptly), std::future_status::ready);
  EXPECT_FALSE(connect.get());
}
