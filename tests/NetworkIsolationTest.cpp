// Shows that test processes run in a namespace where nothing but loopback can be reached.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Returns 0 when the byte was sent, or else the errno of the failing socket or sendto call.
int SendOneDatagram(const char* address, int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return errno;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &to.sin_addr);
  const char byte = 0;
  const ssize_t sent = ::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const int error = sent < 0 ? errno : 0;
  ::close(fd);
  return error;
}

}  // namespace

TEST(NetworkIsolationTest, NonLoopbackDestinationsAreUnreachable) {
  for (const char* address : {"10.1.2.3", "192.168.1.1", "8.8.8.8"}) {
    // Addresses outside loopback have no route here, so sendto fails at once with ENETUNREACH.
    EXPECT_EQ(SendOneDatagram(address, 9), ENETUNREACH) << address;
  }
}

// These are UDP sends, so they succeed without any listener; a 0 only shows that a route exists.
TEST(NetworkIsolationTest, LoopbackBroadcastAndMulticastAreRouted) {
  EXPECT_EQ(SendOneDatagram("127.0.0.1", 9), 0);
  EXPECT_EQ(SendOneDatagram("255.255.255.255", 9), 0);
  EXPECT_EQ(SendOneDatagram("225.0.0.37", 12345), 0);
}
