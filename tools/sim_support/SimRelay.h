// The relay between the simulated legacy tracker and camera programs: text datagrams on loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tovik::sim {

// One relay message, a datagram holding "<verb> <value>": "mode N" and "led N" go from the
// tracker to its camera (a camera mode, a green LED state it received), "aim K" and "lost K" from
// the camera to the tracker (hold reflector K; reflector K slipped away).
struct RelayMessage {
  std::string verb;
  std::uint32_t value = 0;
};

// Longest relay datagram read; a longer one is not a relay message.
constexpr std::size_t kMaxRelayDatagram = 64;

// A UDP socket on a loopback address for relay messages.
//
// Thread: Receive on one thread, Send from any; Open and Close not concurrently with either.
class RelaySocket {
 public:
  RelaySocket() = default;
  ~RelaySocket();  // Close()
  RelaySocket(const RelaySocket&) = delete;
  RelaySocket& operator=(const RelaySocket&) = delete;

  // Binds address:port (port 0: any); false when the address is not on loopback or is taken.
  bool Open(const std::string& address, std::uint16_t port);
  void Close();
  // Sends one message to address:port (a loopback address only).
  bool Send(const RelayMessage& message, const std::string& address, std::uint16_t port);
  // Waits up to `timeout` for a message; the sender's address and port when wanted. Nothing at
  // the time-out or for a datagram that is not a relay message.
  std::optional<RelayMessage> Receive(std::chrono::milliseconds timeout,
                                      std::string* from_address = nullptr,
                                      std::uint16_t* from_port = nullptr);

 private:
  int fd_ = -1;
};

// Splits "A:P" into its address and port; false without a port of 1 to 65535.
bool ParseEndpoint(const std::string& text, std::string& address, std::uint16_t& port);

}  // namespace tovik::sim
