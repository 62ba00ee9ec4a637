// Loopback sockets and length-prefixed protobuf frames for the simulated peers.
#include "sim_support/SimSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <google/protobuf/message_lite.h>

#include <cerrno>

namespace tovik::sim {

namespace {

// Creates the socket close-on-exec and sets SO_REUSEADDR, so a restarted simulator can bind a port
// whose old connections are still in TIME_WAIT. The setsockopt result is not checked. Only stream
// sockets get listen, with a backlog of 4. On any failure the descriptor is closed and -1
// returned, so the caller never holds a half-set-up socket.
int OpenBound(int type, const sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads the 4-byte prefix low byte first, whatever the host byte order. For example, bytes 2C 01
// 00 00 give 300.
std::uint32_t LengthAt(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) |
         (static_cast<std::uint32_t>(bytes[3]) << 24);
}

}  // namespace

int OpenListener(const std::string& address, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return -1;
  return OpenBound(SOCK_STREAM, addr);
}

// Binds INADDR_ANY, so the datagram socket accepts traffic on every interface and not only on
// loopback.
int OpenDatagramSocket(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  return OpenBound(SOCK_DGRAM, addr);
}

int AcceptClient(int listener) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // 0 s plus 100000 µs is a 100 ms send time-out. A stalled send then fails with EAGAIN, which
  // lets WriteAll look at its running flag.
  timeval tv{0, 100 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return fd;
}

// A partial send advances data and size and loops until every byte is out. MSG_NOSIGNAL turns a
// vanished peer into an error return instead of SIGPIPE. A return of 0 counts as failure.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size,
              const std::atomic<bool>& running) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    // A time-out or interrupt retries as long as running stays true, so the flag is checked only
    // while the peer is not reading.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!running.load()) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Writes the length low byte first, which is the order LengthAt reads. For example, 300 becomes 2C
// 01 00 00.
void AppendLengthPrefix(std::vector<std::uint8_t>& out, std::uint32_t length) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(length >> shift));
}

void FrameInto(const google::protobuf::MessageLite& message, std::vector<std::uint8_t>& out) {
  // SerializePartial does not check required fields. out is cleared rather than replaced, so a
  // reused buffer keeps its capacity.
  const std::string body = message.SerializePartialAsString();
  out.clear();
  out.reserve(kSimFramePrefixSize + body.size());
  AppendLengthPrefix(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

std::vector<std::uint8_t> FrameOf(const google::protobuf::MessageLite& message) {
  std::vector<std::uint8_t> out;
  FrameInto(message, out);
  return out;
}

bool ParseFrame(google::protobuf::MessageLite& message, const std::uint8_t* bytes,
                std::size_t count) {
  if (count < kSimFramePrefixSize) return false;
  const std::uint32_t length = LengthAt(bytes);
  // count is at least 4 here, so count - 4 cannot wrap. The 2^31 - 1 bound keeps the int cast
  // non-negative. Bytes after the frame are ignored.
  if (length > count - kSimFramePrefixSize || length > (1u << 31) - 1) return false;
  return message.ParseFromArray(bytes + kSimFramePrefixSize, static_cast<int>(length));
}

bool FrameReader::ReadFrom(int fd,
                           const std::function<void(const std::uint8_t*, std::size_t)>& on_frame) {
  std::uint8_t chunk[64 * 1024];
  // Each call does one non-blocking read of up to 64 KiB. EAGAIN, EWOULDBLOCK and EINTR mean
  // nothing is waiting, and the connection stays. A return of 0 means the peer closed.
  const ssize_t n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (n <= 0) {
    Reset();
    return false;
  }
  pending_.insert(pending_.end(), chunk, chunk + n);
  std::size_t begin = 0;
  // Frames are consumed by advancing begin, and the buffer is erased once at the end. Example: a
  // prefix of 3, its 3 bytes, then 2 bytes of the next prefix. The first frame goes to on_frame,
  // begin becomes 7, and 2 < 4 stops the loop with those 2 bytes kept.
  while (pending_.size() - begin >= kSimFramePrefixSize) {
    const std::uint32_t length = LengthAt(pending_.data() + begin);
    // The announced length is checked before the body arrives, so an oversized frame drops the
    // connection without being buffered.
    if (length > max_length_) {
      Reset();
      return false;
    }
    if (pending_.size() - begin - kSimFramePrefixSize < length) break;
    if (length > 0) on_frame(pending_.data() + begin + kSimFramePrefixSize, length);
    begin += kSimFramePrefixSize + length;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(begin));
  return true;
}

}  // namespace tovik::sim
