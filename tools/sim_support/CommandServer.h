// The command connection of a simulated peer: one client at a time, frames in, replies when due.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tovik::sim {

// Serves one TCP listener: accepts a client (a new one replaces the previous, whose owed replies
// are dropped), cuts the length-prefixed frames out of what it sends and hands each frame's
// message bytes to the handler, and writes the scheduled replies once they are due, in due order.
//
// Thread: Start and Stop not concurrently; the rest from any thread (Schedule also from inside the
// handler). The handler and the before-send hook run on the server's own thread.
class CommandServer {
 public:
  using Clock = std::chrono::steady_clock;
  // Bytes to write to the client at `due`; close_after ends the connection once written.
  // is_notification marks a reply that announces the end of something (DropScheduled can find it).
  struct Reply {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
    bool close_after = false;
    bool is_notification = false;
  };
  using FrameHandler = std::function<void(const std::uint8_t* bytes, std::size_t size)>;

  CommandServer() = default;
  ~CommandServer();  // Stop()
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  // Serves `listener` (which the server closes at Stop) on a thread of its own. before_send, when
  // given, runs ahead of each due reply is written.
  void Start(int listener, FrameHandler on_frame, std::function<void()> before_send = {});
  // Closes the client and the listener and joins the thread; returns within about 100 ms.
  void Stop();

  // Writes bytes to the current client at once; false without one or when the write failed.
  bool Write(const std::uint8_t* data, std::size_t size);
  void Schedule(Reply reply);
  // While held the server neither reads the client's frames nor writes its replies (as a process
  // that is stopped: the connection stays up and the system buffers what is sent); releasing it
  // takes up both where they were.
  void SetHeld(bool held) { held_.store(held); }
  // Forgets the scheduled replies for which drop is true.
  void DropScheduled(const std::function<bool(const Reply&)>& drop);

  // A client is there until its descriptor has been closed, so a caller that saw it go counts no
  // descriptor of it.
  bool HasClient() const { return client_open_.load(); }
  std::uint64_t Connections() const { return connections_.load(); }
  // Waits until a client is there (or not); false at the time-out.
  bool WaitForClient(bool present, std::chrono::milliseconds timeout) const;

 private:
  void ServeProc();
  void CloseClient();

  FrameHandler on_frame_;
  std::function<void()> before_send_;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> held_{false};
  std::mutex write_mutex_;  // one writer at a time on the connection
  std::atomic<int> client_{-1};
  std::atomic<bool> client_open_{false};  // set and cleared under write_mutex_, after the close
  std::atomic<std::uint64_t> connections_{0};
  std::mutex schedule_mutex_;
  std::vector<Reply> scheduled_;  // under schedule_mutex_, in due order
};

}  // namespace tovik::sim
