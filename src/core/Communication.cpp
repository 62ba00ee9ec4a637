// Length-prefixed protobuf transport: discovery, a command connection with its reader, a data
// connection.
#include "core/Communication.h"

#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <future>
#include <string>
#include <system_error>

#include "core/LogMacros.h"
#include "core/Logger.h"
#include "core/SimpleBroadcastSocket.h"
#include "core/SimpleTCPClientSocket.h"

namespace tovik::common {

namespace {

// The socket classes report a receive time-out and a failure alike (-1); the platform's error
// code tells them apart. A time-out only means "nothing yet"; any other failure, or a socket that
// was closed meanwhile, loses the connection.
bool LastReadTimedOut(const SimpleTCPClientSocket& socket) {
  return socket.IsOpen() && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

// Clamps room to what the int32 size can carry. errno is cleared so that LastReadTimedOut judges
// only this read's error.
int ReadSome(SimpleTCPClientSocket& socket, std::uint8_t* buffer, std::size_t room) {
  const std::int32_t size = static_cast<std::int32_t>(std::min<std::size_t>(room, INT_MAX));
  errno = 0;
  return socket.Read(buffer, size, 0);
}

}  // namespace

std::string_view EnumName(CommunicationError value) noexcept {
  switch (value) {
    case CommunicationError::Success: return "Success";
    case CommunicationError::TimedoutReceivingMessage: return "TimedoutReceivingMessage";
    case CommunicationError::FailedToDeserialize: return "FailedToDeserialize";
    case CommunicationError::FailedToSerialize: return "FailedToSerialize";
    case CommunicationError::FailedToSendPacket: return "FailedToSendPacket";
    case CommunicationError::WrongResponseType: return "WrongResponseType";
    case CommunicationError::WrongCommandMethod: return "WrongCommandMethod";
  }
  // A value outside the enumerators reaches here and gets the empty view.
  return {};
}

Communication::Communication(std::shared_ptr<SimpleBroadcastSocket> broadcast_socket,
                             std::shared_ptr<SimpleTCPClientSocket> command_socket,
                             std::shared_ptr<SimpleTCPClientSocket> data_socket,
                             std::shared_ptr<lt::Logger> logger, std::uint32_t data_frame_limit)
    : broadcast_socket_(std::move(broadcast_socket)),
      command_socket_(std::move(command_socket)),
      data_socket_(std::move(data_socket)),
      data_decoder_(data_frame_limit),
      logger_(std::move(logger)) {}

LoggerHandle Communication::Log() const {
  return FetchLogger(logger_ ? logger_->GetCommLoggerName() : nullptr);
}

// Unlike DisconnectCommandClient, the command socket is closed only after the join, so the join
// waits for the reader's current read to return.
Communication::~Communication() {
  reader_running_.store(false);
  if (reader_thread_.joinable()) reader_thread_.join();
  if (command_socket_) command_socket_->Close();
  if (data_socket_) data_socket_->Close();
}

bool Communication::BroadcastRequestImpl(const google::protobuf::MessageLite& request,
                                         google::protobuf::MessageLite& reply, int port,
                                         const std::function<bool()>& accept) {
  // The socket is opened per discovery and closed on every path below once opened.
  if (!broadcast_socket_ || !broadcast_socket_->Open(port)) return false;
  std::vector<std::uint8_t> frame;
  int length = FrameMessage(request, frame);
  if (length <= 0 || broadcast_socket_->Broadcast(frame.data(), length) == -1) {
    broadcast_socket_->Close();
    discovery_pending_.store(false);
    return false;
  }
  // Set before the worker starts so its loop runs; the worker clears it itself on an eight-byte
  // reply or when its window elapses.
  discovery_pending_.store(true);
  bool received = false;
  try {
    // get blocks until BroadcastWorkerProc ends on its own thread. A thread that cannot be started
    // throws system_error, which counts as no reply.
    received = std::async(std::launch::async, [this] { return BroadcastWorkerProc(); }).get();
  } catch (const std::system_error&) {
    discovery_pending_.store(false);
  }
  // The sender's text must be taken before another conversion on this thread replaces it.
  std::string sender;
  if (received) {
    const char* text = nullptr;
    broadcast_socket_->GetSenderAddress(text);
    if (text != nullptr) sender = text;
  }
  broadcast_socket_->Close();
  if (!received) return false;
  // The reply is parsed from the eight bytes the worker stored. The address is stored only after
  // both the parse and accept succeed, so a rejected replier leaves the earlier address in place.
  if (!ParseLengthPrefixed(reply, discovery_reply_,
                           static_cast<std::size_t>(discovery_reply_length_)) ||
      !accept()) {
    return false;
  }
  std::lock_guard<std::mutex> lock(server_address_mutex_);
  // snprintf truncates a longer sender to the buffer's 39 characters plus the terminator.
  std::snprintf(server_address_, sizeof(server_address_), "%s", sender.c_str());
  return true;
}

bool Communication::BroadcastWorkerProc() {
  const LoggerHandle log = Log();
  StopwatchMs window(8.0, true);
  char buffer[1024];
  // Loops until exactly eight bytes arrive, the window elapses, or the flag is cleared. Any other
  // size, including a -1 error, is logged and the receive is tried again.
  while (discovery_pending_.load()) {
    std::memset(buffer, 0, sizeof(buffer));
    if (window.IsElapsed()) {
      discovery_pending_.store(false);
      BEAMHOST_LOG_ERROR(log, "Timedout in receiving the broadcast");
      return false;
    }
    const std::int32_t size = static_cast<std::int32_t>(sizeof(buffer));
    const int received = broadcast_socket_->ReceiveFrom(buffer, size, 0);
    if (received == -1) BEAMHOST_LOG_ERROR(log, "Socket error in receiving the broadcast");
    if (received == 8) {
      BEAMHOST_LOG_TRACE(log, "Received broadcast buffer");
      // The bytes are stored before the flag is cleared; BroadcastRequestImpl reads them only
      // after get returns.
      std::memcpy(discovery_reply_, buffer, 8);
      discovery_reply_length_ = 8;
      discovery_pending_.store(false);
      return true;
    }
    BEAMHOST_LOG_WARN(log, "buffer size is not equal to 8. size of the buffer received: {}",
                      received);
  }
  return false;
}

bool Communication::ConnectCommandClient(int port, int receive_timeout_ms, const char* address) {
  const LoggerHandle log = Log();
  // A reader of an earlier connection (its caller did not disconnect) must not run beside a new
  // one.
  if (reader_thread_.joinable()) DisconnectCommandClient();

  char host[sizeof(server_address_)] = {};
  if (address != nullptr) {
    std::snprintf(host, sizeof(host), "%s", address);
  } else {
    std::lock_guard<std::mutex> lock(server_address_mutex_);
    // The whole buffer is copied under the lock, terminator included, so a concurrent discovery
    // cannot leave a half-written host.
    std::memcpy(host, server_address_, sizeof(host));
  }
  BEAMHOST_LOG_TRACE(log, "ip address: {}", host);
  // With no address and no discovered one, the host is empty and the socket is never touched.
  if (host[0] == '\0' || !command_socket_ ||
      !command_socket_->Connect(host, port, receive_timeout_ms)) {
    BEAMHOST_LOG_ERROR(log, "Error in connecting to ip address: {}, port number: {}", host, port);
    return false;
  }
  BEAMHOST_LOG_TRACE(log, "Connection successful to ip address: {}, port number: {}", host, port);
  // The lost flag is cleared and stale replies dropped before the reader starts, so none of its
  // frames are cleared and no receiver sees the old connection's loss.
  command_lost_.store(false);
  ClearReplies();
  reader_running_.store(true);
  try {
    reader_thread_ = std::thread(&Communication::CommandReaderProc, this);
  } catch (const std::system_error&) {
    reader_running_.store(false);
    // Closing under the send lock keeps the close from interleaving with a write under way.
    std::lock_guard<std::mutex> lock(send_mutex_);
    command_socket_->Close();
    return false;
  }
  return true;
}

bool Communication::ConnectDataClient(int port, int receive_timeout_ms, const char* address) {
  char host[sizeof(server_address_)] = {};
  if (address != nullptr) {
    std::snprintf(host, sizeof(host), "%s", address);
  } else {
    std::lock_guard<std::mutex> lock(server_address_mutex_);
    std::memcpy(host, server_address_, sizeof(host));
  }
  if (host[0] == '\0' || !data_socket_) return false;
  // Drops any partial frame of an earlier data connection. data_lost_ is cleared only after the
  // connect succeeds.
  data_decoder_.Reset();
  if (!data_socket_->Connect(host, port, receive_timeout_ms)) return false;
  data_lost_.store(false);
  return true;
}

bool Communication::DisconnectCommandClient() {
  // Cleared before the close, so the reader woken by it returns at its flag check instead of
  // logging and marking the connection lost.
  reader_running_.store(false);
  // Closing wakes the reader from its read at once, instead of after the receive time-out.
  if (command_socket_) command_socket_->Close();
  if (reader_thread_.joinable()) reader_thread_.join();
  // Receivers still waiting on this connection fail at once instead of waiting out their time.
  {
    std::lock_guard<std::mutex> lock(receive_mutex_);
    replies_.clear();
    // Set under receive_mutex_, so a waiter between its predicate check and its sleep cannot miss
    // the change and sleep through the notify.
    command_lost_.store(true);
  }
  reply_cv_.notify_all();
  return true;
}

bool Communication::DisconnectDataClient() {
  // ReceiveFrame then finds the socket closed and marks the connection lost without logging a
  // failure.
  if (data_socket_) data_socket_->Close();
  return true;
}

void Communication::MarkCommandLost() {
  {
    std::lock_guard<std::mutex> lock(receive_mutex_);
    command_lost_.store(true);
  }
  reply_cv_.notify_all();
  // Close our side too, so the peer sees the end (the socket may be closed from any thread).
  command_socket_->Close();
}

void Communication::MarkDataLost() {
  // No condition variable is involved: ReceiveFrame checks data_lost_ at its start.
  data_lost_.store(true);
  // Close our side too, so the peer sees the end.
  data_socket_->Close();
}

void Communication::CommandReaderProc() {
  // Local to the reader, so each connection starts with an empty buffer.
  FrameDecoder decoder(kMaxCommandFrameLength);
  while (reader_running_.load()) {
    std::size_t room = 0;
    // Space hands out the free room for the read; Commit then records how much of it was filled.
    std::uint8_t* space = decoder.Space(room);
    const int received = ReadSome(*command_socket_, space, room);
    if (!reader_running_.load()) return;                               // woken by the disconnection
    if (received < 0 && LastReadTimedOut(*command_socket_)) continue;  // partial frames stay
    const LoggerHandle log = Log();
    if (received == 0) {
      BEAMHOST_LOG_ERROR(log, "Command connection closed by the peer");
      MarkCommandLost();
      return;
    }
    if (received < 0) {
      BEAMHOST_LOG_ERROR(log, "Socket Error in wait all receive");
      MarkCommandLost();
      return;
    }
    // Any bytes count as heard, even before a whole frame is in.
    silence_.Heard();
    decoder.Commit(static_cast<std::size_t>(received));
    // Drains every whole frame already buffered before reading again. A frame of length 0 is
    // skipped.
    for (;;) {
      const std::uint8_t* frame = nullptr;
      std::size_t size = 0;
      const FrameDecoder::Status status = decoder.Next(frame, size);
      if (status == FrameDecoder::Status::kNeedMore) break;
      if (status == FrameDecoder::Status::kEmptyFrame) continue;
      if (status == FrameDecoder::Status::kOversized) {
        BEAMHOST_LOG_ERROR(log, "Frame length above {} bytes on the command connection, closing it",
                           decoder.MaxLength());
        MarkCommandLost();
        return;
      }
      bool dropped = false;
      {
        std::lock_guard<std::mutex> lock(receive_mutex_);
        // With 16 replies queued, the 17th drops the oldest, so the queue stays at 16.
        if (replies_.size() >= kReplyQueueCapacity) {
          replies_.pop_front();
          dropped = true;
        }
        // The frame is copied, prefix included, so the queue owns its bytes apart from the
        // decoder's buffer.
        replies_.push_back(Reply{std::vector<std::uint8_t>(frame, frame + size)});
      }
      reply_cv_.notify_all();
      if (dropped) BEAMHOST_LOG_WARN(log, "Reply queue full, the oldest reply was dropped");
    }
  }
}

Communication::WaitResult Communication::WaitForReply(std::chrono::nanoseconds wait,
                                                      std::vector<std::uint8_t>& out) {
  std::unique_lock<std::mutex> lock(receive_mutex_);
  // Only WakeReceivers calls made after this snapshot end this wait.
  const std::uint64_t wakes = receiver_wakes_;
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // A cap set meanwhile shortens this wait; one lifted does not lengthen it past its own end.
    const auto cap = reply_cap_;
    // Waits until the earlier of its own end and the cap. For an 80 ms wait, a cap set 20 ms ahead
    // changes reply_cap_, the loop repeats with the new cap, and the wait ends at it; a cap lifted
    // to max lets the loop wait until end.
    const bool woken = reply_cv_.wait_until(lock, std::min(end, cap), [this, wakes, cap] {
      return !replies_.empty() || command_lost_.load() || receiver_wakes_ != wakes ||
             reply_cap_ != cap;
    });
    // Stops on a time-out or on any wake other than a change of cap.
    if (!woken || reply_cap_ == cap) break;
  }
  // The queue is checked first, so a reply queued before a loss is still delivered.
  if (!replies_.empty()) {
    out.swap(replies_.front().bytes);
    replies_.pop_front();
    return WaitResult::kFrame;
  }
  // A WakeReceivers wake also ends up here as kTimeout.
  return command_lost_.load() ? WaitResult::kLost : WaitResult::kTimeout;
}

void Communication::ClearReplies() {
  std::lock_guard<std::mutex> lock(receive_mutex_);
  replies_.clear();
}

std::vector<std::vector<std::uint8_t>> Communication::TakeReplies() {
  std::vector<std::vector<std::uint8_t>> taken;
  std::lock_guard<std::mutex> lock(receive_mutex_);
  taken.reserve(replies_.size());
  for (Reply& reply : replies_) taken.push_back(std::move(reply.bytes));
  replies_.clear();
  return taken;
}

void Communication::CapReplyWaits(std::chrono::steady_clock::time_point cap) {
  {
    std::lock_guard<std::mutex> lock(receive_mutex_);
    reply_cap_ = cap;
  }
  reply_cv_.notify_all();
}

void Communication::WakeReceivers() {
  {
    std::lock_guard<std::mutex> lock(receive_mutex_);
    // A counter rather than a flag: each waiter compares against its own snapshot, so wakes from
    // several calls never cancel each other.
    ++receiver_wakes_;
  }
  reply_cv_.notify_all();
}

bool Communication::ReceivePacket(std::vector<std::uint8_t>& out, int& size) {
  // Read per call, so SetReplyWait applies from the next ReceivePacket.
  const WaitResult result = WaitForReply(std::chrono::nanoseconds(reply_wait_ns_.load()), out);
  if (result == WaitResult::kFrame) {
    size = static_cast<int>(out.size());
    return true;
  }
  size = -1;
  // A time-out is one slice of a longer wait: the exchange logs its end, not every slice.
  return result == WaitResult::kLost;
}

bool Communication::SendPacket(const std::uint8_t* bytes, int& length) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  // The lost flag is checked under the send lock, so no write follows a disconnection's close.
  if (command_lost_.load() || command_socket_->Write(bytes, length) == -1) {
    BEAMHOST_LOG_ERROR(Log(), "Error in sending the packet to the server");
    return false;
  }
  return true;
}

void Communication::WaitOutSendGap() {
  // Polled without sleeping: the gap is 2 ms, far below a sleep's granularity on some platforms.
  // Every exchange restarts the gap when it ends, so a running gap always elapses.
  while (send_gap_.IsRunning() && !send_gap_.IsElapsed()) {
  }
}

CommunicationError Communication::SendPacketAndWaitForAck(const std::uint8_t* bytes, int& size,
                                                          int& seconds,
                                                          std::vector<std::uint8_t>* reply) {
  // Negative seconds clamp to 0, which makes the wait a single check of the queue.
  return SendPacketAndWaitForAck(bytes, size, std::chrono::seconds(std::max(seconds, 0)), reply);
}

CommunicationError Communication::SendPacketAndWaitForAck(const std::uint8_t* bytes, int& size,
                                                          std::chrono::nanoseconds wait,
                                                          std::vector<std::uint8_t>* reply) {
  const LoggerHandle log = Log();
  // The gap is waited out under the send lock: a second caller then sleeps on the lock instead of
  // spinning on a gap that only the running exchange can restart.
  std::lock_guard<std::mutex> lock(send_mutex_);
  WaitOutSendGap();
  // Declared after the lock, so it is destroyed first: the gap restarts on every return, failures
  // included, while the lock is still held.
  struct GapRestart {
    StopwatchMs& gap;
    ~GapRestart() { gap.Restart(); }
  } restart{send_gap_};

  ClearReplies();
  const int to_send = size;
  // A lost connection skips the write and reports it as a send failure.
  const int sent = command_lost_.load() ? -1 : command_socket_->Write(bytes, size);
  if (sent == -1) {
    BEAMHOST_LOG_ERROR(log, "Error in sending the packet to the server");
    return CommunicationError::FailedToSendPacket;
  }
  BEAMHOST_LOG_TRACE(log, "Packet sent to the server. Send size: {}, Sent size: {}", to_send, sent);

  std::vector<std::uint8_t> local;
  std::vector<std::uint8_t>& out = reply != nullptr ? *reply : local;
  const WaitResult result = WaitForReply(std::max(wait, std::chrono::nanoseconds(0)), out);
  if (result == WaitResult::kTimeout) {
    size = -1;
    BEAMHOST_LOG_ERROR(log, "Error in receiving the acknowledgement or timedout");
    return CommunicationError::TimedoutReceivingMessage;
  }
  // A lost connection still returns Success, but with size -1; callers tell it apart by size.
  size = result == WaitResult::kFrame ? static_cast<int>(out.size()) : -1;
  return CommunicationError::Success;
}

CommunicationError Communication::SendRequestImpl(const google::protobuf::MessageLite& request,
                                                  google::protobuf::MessageLite& reply,
                                                  std::chrono::nanoseconds wait) {
  std::vector<std::uint8_t> frame;
  int size = FrameMessage(request, frame);
  if (size <= 0) return CommunicationError::FailedToSerialize;
  std::vector<std::uint8_t> answer;
  const CommunicationError result = SendPacketAndWaitForAck(frame.data(), size, wait, &answer);
  if (result != CommunicationError::Success) return result;
  // The size of -1 left by a lost connection becomes FailedToDeserialize here.
  if (size <= 0) return CommunicationError::FailedToDeserialize;
  const std::size_t count = std::min(static_cast<std::size_t>(size), answer.size());
  return ParseLengthPrefixed(reply, answer.data(), count) ? CommunicationError::Success
                                                          : CommunicationError::FailedToDeserialize;
}

bool Communication::ReceiveMessage(std::vector<std::uint8_t>& out, int& length) {
  const std::uint8_t* frame = nullptr;
  std::size_t size = 0;
  if (!ReceiveFrame(frame, size)) return false;
  out.assign(frame, frame + size);
  // Excludes the prefix: a frame of 4 + N bytes gives length N.
  length = static_cast<int>(size - kFramePrefixSize);
  return true;
}

bool Communication::ReceiveFrame(const std::uint8_t*& frame, std::size_t& size) {
  // Once lost, nothing is read until ConnectDataClient succeeds and clears the flag.
  if (data_lost_.load()) return false;
  for (;;) {
    // Frames already buffered are returned before any read, so one read may serve several calls.
    const FrameDecoder::Status status = data_decoder_.Next(frame, size);
    if (status == FrameDecoder::Status::kFrame) return true;
    // A frame of length 0 returns false but keeps the connection.
    if (status == FrameDecoder::Status::kEmptyFrame) return false;
    if (status == FrameDecoder::Status::kOversized) {
      BEAMHOST_LOG_ERROR(Log(), "Frame length above {} bytes on the data connection, closing it",
                         data_decoder_.MaxLength());
      MarkDataLost();
      return false;
    }
    std::size_t room = 0;
    std::uint8_t* space = data_decoder_.Space(room);
    const int received = ReadSome(*data_socket_, space, room);
    if (received > 0) {
      silence_.Heard();
      data_decoder_.Commit(static_cast<std::size_t>(received));
      continue;
    }
    if (received < 0 && LastReadTimedOut(*data_socket_)) return false;  // the partial frame waits
    if (!data_socket_->IsOpen()) {  // closed by the owner to wake this reader: not a failure
      data_lost_.store(true);
      return false;
    }
    // Otherwise the read either returned 0 (the peer closed) or failed with something other than a
    // time-out on a socket that is still open.
    BEAMHOST_LOG_ERROR(Log(), received == 0 ? "Data connection closed by the peer"
                                            : "Socket Error in wait all receive");
    MarkDataLost();
    return false;
  }
}

}  // namespace tovik::common
