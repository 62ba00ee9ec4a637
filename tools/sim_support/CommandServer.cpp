// The command connection of a simulated peer: one client at a time, frames in, replies when due.
#include "sim_support/CommandServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "sim_support/SimSockets.h"

namespace tovik::sim {

namespace {

// This is the longest single poll and the sleep while held, which bounds how late ServeProc sees
// running_ cleared.
constexpr auto kPollStep = std::chrono::milliseconds(50);

}  // namespace

CommandServer::~CommandServer() { Stop(); }

// Start first stops any earlier run, closing its listener and dropping its schedule, so the server
// can be restarted on a new listener.
void CommandServer::Start(int listener, FrameHandler on_frame, std::function<void()> before_send) {
  Stop();
  listener_ = listener;
  on_frame_ = std::move(on_frame);
  before_send_ = std::move(before_send);
  running_.store(true);
  thread_ = std::thread(&CommandServer::ServeProc, this);
}

// The thread is joined before the client is closed, so ServeProc cannot store a new client
// afterwards. Resetting listener_ to -1 lets Stop run again, as the destructor does.
void CommandServer::Stop() {
  running_.store(false);
  if (thread_.joinable()) thread_.join();
  CloseClient();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
  std::lock_guard<std::mutex> lock(schedule_mutex_);
  scheduled_.clear();
}

// Holding write_mutex_ keeps CloseClient from closing the descriptor while this write runs on it.
bool CommandServer::Write(const std::uint8_t* data, std::size_t size) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  const int fd = client_.load();
  if (fd < 0) return false;
  return WriteAll(fd, data, size, running_);
}

// upper_bound places a reply after any reply with the same due time, so replies due at the same
// moment are sent in the order they were scheduled.
void CommandServer::Schedule(Reply reply) {
  std::lock_guard<std::mutex> lock(schedule_mutex_);
  const auto pos =
      std::upper_bound(scheduled_.begin(), scheduled_.end(), reply.due,
                       [](Clock::time_point due, const Reply& r) { return due < r.due; });
  scheduled_.insert(pos, std::move(reply));
}

void CommandServer::DropScheduled(const std::function<bool(const Reply&)>& drop) {
  std::lock_guard<std::mutex> lock(schedule_mutex_);
  scheduled_.erase(std::remove_if(scheduled_.begin(), scheduled_.end(), drop), scheduled_.end());
}

bool CommandServer::WaitForClient(bool present, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (client_open_.load() != present) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// exchange takes the descriptor out before closing it, so only one caller closes it. client_open_
// is cleared only after the close, which HasClient's promise rests on.
void CommandServer::CloseClient() {
  std::lock_guard<std::mutex> lock(write_mutex_);
  const int fd = client_.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  client_open_.store(false);
}

void CommandServer::ServeProc() {
  FrameReader reader(kSimMaxCommandFrameLength);
  while (running_.load()) {
    // While held, neither the listener nor the client is polled, so a new connection also waits in
    // the backlog.
    if (held_.load()) {
      std::this_thread::sleep_for(kPollStep);
      continue;
    }
    auto wait = kPollStep;
    {
      std::lock_guard<std::mutex> lock(schedule_mutex_);
      if (!scheduled_.empty()) {
        const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(
            scheduled_.front().due - Clock::now());
        // The poll waits until the first reply is due, clamped to 0 through kPollStep. A reply due
        // in 20 ms waits 20 ms, and an overdue one waits 0.
        wait = std::clamp(until, std::chrono::milliseconds(0), kPollStep);
      }
    }
    pollfd fds[2] = {{listener_, POLLIN, 0}, {client_.load(), POLLIN, 0}};
    // Without a client, only the listener is polled.
    const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    ::poll(fds, count, static_cast<int>(wait.count()));

    if (fds[0].revents & POLLIN) {
      const int fd = AcceptClient(listener_);
      if (fd >= 0) {
        // A newly accepted client replaces the current one at once.
        CloseClient();
        {
          std::lock_guard<std::mutex> lock(schedule_mutex_);
          scheduled_.clear();  // replies owed to the previous connection
        }
        reader.Reset();
        {
          std::lock_guard<std::mutex> lock(write_mutex_);
          client_.store(fd);
          client_open_.store(true);
        }
        connections_.fetch_add(1);
        // The events polled for the replaced client belong to a closed descriptor; acting on them
        // would close the new client.
        fds[1].revents = 0;
      }
    }
    // A hang-up or error is also handed to ReadFrom, whose false return closes the client.
    if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (!reader.ReadFrom(fds[1].fd, on_frame_)) CloseClient();
    }

    // Send whatever has come due, in order, outside the schedule's lock; a frame just handled
    // may have put the server on hold.
    for (;;) {
      // Hold is checked on every round, because on_frame_ may have set it while the frame was
      // handled.
      if (held_.load()) break;
      Reply reply;
      {
        std::lock_guard<std::mutex> lock(schedule_mutex_);
        if (scheduled_.empty() || scheduled_.front().due > Clock::now()) break;
        reply = std::move(scheduled_.front());
        scheduled_.erase(scheduled_.begin());
      }
      // The hook runs on this thread just before each due reply, outside the schedule lock.
      if (before_send_) before_send_();
      Write(reply.bytes.data(), reply.bytes.size());
      // The reader is reset so a later client's bytes start a fresh frame. Replies still due after
      // this find no client, and Write returns false for them.
      if (reply.close_after) {
        CloseClient();
        reader.Reset();
      }
    }
  }
  // Once the loop ends the client is closed here, so Stop's own CloseClient then finds nothing to
  // close.
  CloseClient();
}

}  // namespace tovik::sim
