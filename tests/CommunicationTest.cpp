// The length-prefixed transport on its own: discovery, exchanges and the reply queue.
#include "core/Communication.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "LaserTrackerCameraCommunication.pb.h"
#include "LaserTrackerCommunication.pb.h"
#include "core/PortableSocket.h"
#include "core/SimpleBroadcastSocket.h"
#include "core/SimpleTCPClientSocket.h"
#include "support/TrackerLinkFixture.h"

namespace {

namespace ltc = LaserTrackerCommunication;
namespace tcc = TrackerCameraCommunication;
using tovik::common::Communication;
using tovik::common::CommunicationError;
using Clock = std::chrono::steady_clock;

// One port serves both sides: the responder listens on it and every BroadcastRequest in these
// tests sends to it.
constexpr int kDiscoveryPort = 4576;

// Each call gives a fresh transport, so no test sees another test's discovered address or open
// connections.
std::unique_ptr<Communication> MakeTransport() {
  return std::make_unique<Communication>(std::make_shared<tovik::common::SimpleBroadcastSocket>(),
                                         std::make_shared<tovik::common::SimpleTCPClientSocket>(),
                                         std::make_shared<tovik::common::SimpleTCPClientSocket>(),
                                         tovik::testing::MakeTestLogger());
}

// Answers every datagram on the discovery port with the given bytes, from 127.0.0.1.
class DiscoveryResponder {
 public:
  // ok_ stays false when the port cannot be opened, and then no thread starts; tests assert ok()
  // first, so a busy port fails the test at once instead of leaving it waiting for a reply that
  // never comes.
  explicit DiscoveryResponder(std::vector<std::uint8_t> reply) : reply_(std::move(reply)) {
    ok_ = socket_.Open(nullptr, kDiscoveryPort, 50);
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  // running_ is cleared before the join, and the join returns only after ReceiveFrom comes back
  // and the loop sees the flag; the socket is closed last, once no thread uses it.
  ~DiscoveryResponder() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    socket_.Close();
  }
  bool ok() const { return ok_; }

 private:
  // Each reply goes to the endpoint that sent the datagram, so the transport gets a unicast answer
  // from loopback and can take that as the replier's address.
  void Run() {
    std::uint8_t buffer[1500];
    while (running_) {
      tovik::common::Ipv4Endpoint sender;
      if (socket_.ReceiveFrom(buffer, sizeof(buffer), &sender) > 0) {
        // A broadcast on loopback may carry the source 0.0.0.0; the host is this one.
        if (sender.address == tovik::common::kIpv4Any)
          sender.address = tovik::common::kIpv4Loopback;
        // The same fixed bytes answer every datagram, whatever it contained.
        socket_.SendTo(reply_.data(), static_cast<std::int32_t>(reply_.size()), sender);
      }
    }
  }

  std::vector<std::uint8_t> reply_;
  tovik::common::UdpServerSocket socket_;
  // Written by the destructor's thread and read by the receiving thread, hence atomic.
  std::atomic<bool> running_{true};
  bool ok_ = false;
  std::thread thread_;
};

// The request carries only the BroadcastCamera method.
tcc::Commands DiscoveryRequest() {
  tcc::Commands request;
  request.set_method(tcc::BroadcastCamera);
  return request;
}

// The predicate accepts only a successful BroadcastCamera acknowledgement; once one is accepted,
// the replier's loopback address is kept for later connects.
TEST(CommunicationDiscoveryTest, AcceptedReplyGivesTheAddressForTheConnections) {
  DiscoveryResponder responder({0x04, 0, 0, 0, 0x08, 0x08, 0x10, 0x01});
  ASSERT_TRUE(responder.ok());
  tovik::sim::TrackerSimulator sim;
  ASSERT_TRUE(sim.Start());
  auto transport = MakeTransport();
  tcc::Acknowledgement ack;
  ASSERT_TRUE(transport->BroadcastRequest(
      DiscoveryRequest(), ack, kDiscoveryPort, [](const tcc::Acknowledgement& a) {
        return a.method() == tcc::BroadcastCamera && a.success();
      }));
  EXPECT_EQ(ack.method(), tcc::BroadcastCamera);
  EXPECT_TRUE(ack.success());
  // No address given: the replier's is used, for both connections.
  EXPECT_TRUE(transport->ConnectCommandClient(4001, 200, nullptr));
  EXPECT_TRUE(transport->ConnectDataClient(4002, 1000, nullptr));
  // This shows that the data connection actually reached the simulator, not only that the connect
  // call returned true.
  EXPECT_TRUE(sim.WaitForRealTimeClient(std::chrono::seconds(5)));
}

TEST(CommunicationDiscoveryTest, ReplyThatIsNotTheExpectedAcknowledgementIsNotRemembered) {
  // Eight bytes that parse, but say the camera failed.
  DiscoveryResponder responder({0x04, 0, 0, 0, 0x08, 0x08, 0x28, 0x01});
  ASSERT_TRUE(responder.ok());
  auto transport = MakeTransport();
  tcc::Acknowledgement ack;
  // The predicate rejects the failed acknowledgement, so BroadcastRequest returns false and no
  // address is kept; both connects with a null address then fail.
  EXPECT_FALSE(
      transport->BroadcastRequest(DiscoveryRequest(), ack, kDiscoveryPort,
                                  [](const tcc::Acknowledgement& a) { return a.success(); }));
  EXPECT_FALSE(transport->ConnectCommandClient(4001, 200, nullptr));
  EXPECT_FALSE(transport->ConnectDataClient(4002, 200, nullptr));
}

// No responder runs here, so nothing answers; the five-second bound only proves the call returns
// rather than waiting forever, not the one-second figure in the test name.
TEST(CommunicationDiscoveryTest, NoAnswerEndsAfterAboutOneSecond) {
  auto transport = MakeTransport();
  tcc::Acknowledgement ack;
  const auto start = Clock::now();
  EXPECT_FALSE(transport->BroadcastRequest(DiscoveryRequest(), ack, kDiscoveryPort));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

// SetUp connects only the command connection and gives loopback explicitly, so no discovery is
// needed; sim_ is declared first, so transport_ is destroyed before the simulator.
class CommunicationExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start());
    ASSERT_TRUE(transport_->ConnectCommandClient(4001, 200, "127.0.0.1"));
  }

  tovik::sim::TrackerSimulator sim_;
  std::unique_ptr<Communication> transport_ = MakeTransport();
};

TEST_F(CommunicationExchangeTest, SendRequestParsesTheReplyOrTimesOut) {
  ltc::BasicCommands request;
  request.set_method(ltc::GetSerialNumber);
  ltc::Response reply;
  // This is the reply wait passed to SendRequest; with the simulator silent, the call must take
  // about that long, which is checked as at least 900 ms.
  int seconds = 1;
  ASSERT_EQ(transport_->SendRequest(request, reply, seconds), CommunicationError::Success);
  EXPECT_EQ(reply.parameter_string(), "SIM000001");

  tovik::sim::MethodBehaviour silent;
  silent.silent = true;
  sim_.SetBehaviour(ltc::GetSerialNumber, silent);
  const auto start = Clock::now();
  EXPECT_EQ(transport_->SendRequest(request, reply, seconds),
            CommunicationError::TimedoutReceivingMessage);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));

  // The gap after a time-out is restarted, so the next exchange is not held up.
  sim_.ClearBehaviours();
  EXPECT_EQ(transport_->SendRequest(request, reply, seconds), CommunicationError::Success);
}

TEST_F(CommunicationExchangeTest, RepliesArrivingTogetherAreQueuedInOrderWithinTheBound) {
  // Polls every 2 ms, for up to five seconds, until the simulator reports the command client,
  // before any bytes are pushed to it.
  ASSERT_TRUE([&] {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!sim_.HasCommandClient() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return sim_.HasCommandClient();
  }());
  // All frames are joined into one buffer and sent by one call, so they arrive together and fill
  // the reply queue before anything reads it.
  std::vector<std::uint8_t> burst;
  // Four frames beyond capacity: with a capacity of 8, frames 0 to 11 are sent and only 4 to 11
  // should remain.
  const std::size_t count = Communication::kReplyQueueCapacity + 4;
  for (std::size_t i = 0; i < count; ++i) {
    ltc::Response r;
    r.set_response_type(ltc::ack);
    r.add_parameter_int(static_cast<int>(i));
    std::vector<std::uint8_t> frame;
    tovik::common::FrameMessage(r, frame);
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(sim_.SendRawCommandBytes(burst));
  // The pause lets the transport take in the whole burst before the first packet is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // The oldest four were dropped; the rest come in the order sent.
  for (std::size_t i = 4; i < count; ++i) {
    std::vector<std::uint8_t> bytes;
    int size = 0;
    // The returned bytes still hold the length prefix, which ParseLengthPrefixed handles when
    // parsing.
    ASSERT_TRUE(transport_->ReceivePacket(bytes, size)) << i;
    ltc::Response r;
    ASSERT_TRUE(
        Communication::ParseLengthPrefixed(r, bytes.data(), static_cast<std::size_t>(size)));
    ASSERT_EQ(r.parameter_int_size(), 1);
    EXPECT_EQ(r.parameter_int(0), static_cast<int>(i));
  }
  std::vector<std::uint8_t> bytes;
  int size = 0;
  // Once the queue is empty, a read fails and reports a size of -1.
  EXPECT_FALSE(transport_->ReceivePacket(bytes, size));
  EXPECT_EQ(size, -1);
}

TEST_F(CommunicationExchangeTest, PeerClosingFailsAWaitingReceiverAtOnce) {
  // A ten-second wait is far above the three-second bound below, so an early join shows the
  // receiver was woken by the close and not by the wait running out.
  transport_->SetReplyWait(std::chrono::seconds(10));
  std::atomic<bool> done{false};
  bool received = false;
  int size = 0;
  std::thread receiver([&] {
    std::vector<std::uint8_t> bytes;
    received = transport_->ReceivePacket(bytes, size);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sim_.Stop();  // closes the connection
  const auto start = Clock::now();
  receiver.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  // A closed peer still makes ReceivePacket return true, with a size of -1 marking the close; the
  // connection is then flagged lost, and later sends are refused.
  EXPECT_TRUE(received);
  EXPECT_EQ(size, -1);
  EXPECT_TRUE(transport_->IsCommandConnectionLost());
  int length = 4;
  const std::uint8_t frame[4] = {0, 0, 0, 0};
  EXPECT_FALSE(transport_->SendPacket(frame, length));
}

}  // namespace
