// The one client of a simulated peer's outgoing stream (video, real-time samples).
#pragma once

#include <chrono>

namespace tovik::sim {

// At most one client on a stream listener; a new connection replaces it. The library never writes
// on these streams, so a readable client has closed (or sent garbage, which is ignored).
//
// Thread: the stream's own thread only.
class StreamClient {
 public:
  enum class Event { kNothing, kConnected, kGone };

  explicit StreamClient(int listener) : listener_(listener) {}  // the listener stays the caller's
  ~StreamClient() { Drop(); }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // Waits up to `wait` for a new connection (kConnected, the previous client closed) or the
  // client's end (kGone, the client closed); kNothing when neither came. The wait is kept to the
  // microsecond, so a stream paced faster than a sample a millisecond sleeps between its samples
  // instead of polling until the next is due.
  Event Wait(std::chrono::microseconds wait);
  int Fd() const { return fd_; }
  bool Present() const { return fd_ >= 0; }
  void Drop();

 private:
  int listener_;
  int fd_ = -1;
};

}  // namespace tovik::sim
