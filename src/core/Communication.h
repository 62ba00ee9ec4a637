// Length-prefixed protobuf transport: discovery, a command connection with its reader, a data
// connection.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/FrameCodec.h"
#include "core/SilenceWatch.h"
#include "core/LogMacros.h"
#include "core/Stopwatch.h"

namespace google::protobuf {
class MessageLite;
}

namespace tovik::lt {
class Logger;
}

namespace tovik::common {

class SimpleBroadcastSocket;
class SimpleTCPClientSocket;

// Result of the transport's exchanges; the tracker link adds the last two.
enum class CommunicationError : std::int32_t {
  Success = 0,
  TimedoutReceivingMessage = 1,
  FailedToDeserialize = 2,
  FailedToSerialize = 3,
  FailedToSendPacket = 4,
  WrongResponseType = 5,
  WrongCommandMethod = 6,
};

// The enumerator's name; an empty text for a value that has none.
std::string_view EnumName(CommunicationError value) noexcept;

// Base of the protobuf links (tracker and camera). Every frame on its three channels is a 4-byte
// little-endian length N and N message bytes, N bounded (FrameCodec.h): a larger announcement is a
// protocol error that gives the connection up. A frame counts only once all its bytes are in.
//
// - Discovery: one request broadcast on a UDP port, the first reply of exactly eight bytes taken;
//   the replier's address is remembered only when that reply is accepted.
// - Command connection: a reader thread receives every frame into a small bounded FIFO of replies,
//   so an acknowledgement and a notification that arrive together are both kept. The FIFO is
//   emptied when the connection opens or closes and before SendPacketAndWaitForAck writes its
//   request, so no reply of an earlier connection, or queued before that request, is taken for
//   it; a link that runs exchanges of its own empties it through TakeReplies and keeps account of
//   the replies that come after its request (the tracker's link does). When the peer closes the
//   connection (or breaks the framing) the reader ends and every waiting or later receiver fails
//   at once.
// - Data connection: read by the derived class's own thread through ReceiveMessage.
//
// Thread: the connect and disconnect calls come from one thread at a time; sending, exchanges and
// ReceivePacket from any thread; ReceiveMessage from one thread (the derived class's receiver).
class Communication {
  template <typename T>
  struct NonDeduced {
    using type = T;
  };

 public:
  // How long ReceivePacket waits for a frame by default.
  static constexpr std::chrono::milliseconds kReplyWait{80};
  // Replies kept while nobody takes them; when full, the oldest is dropped (and logged).
  static constexpr std::size_t kReplyQueueCapacity = 16;

  // Takes the sockets and the Logger; opens nothing and starts no thread. data_frame_limit bounds
  // the frames of the data connection (the camera's video allows more than the tracker's stream).
  Communication(std::shared_ptr<SimpleBroadcastSocket> broadcast_socket,
                std::shared_ptr<SimpleTCPClientSocket> command_socket,
                std::shared_ptr<SimpleTCPClientSocket> data_socket,
                std::shared_ptr<lt::Logger> logger,
                std::uint32_t data_frame_limit = kMaxStreamFrameLength);
  // Stops the reader and closes both connections.
  virtual ~Communication();

  Communication(const Communication&) = delete;
  Communication& operator=(const Communication&) = delete;

  // Broadcasts request on the UDP port and waits (about one second at most) for an eight-byte
  // reply, parsed into reply. accept, when given, must also approve the parsed reply; only then is
  // the replier's address remembered for the connections. True when a reply was accepted.
  // Thread: any, one discovery at a time.
  template <typename Request, typename Reply>
  bool BroadcastRequest(
      const Request& request, Reply& reply, int port,
      const typename NonDeduced<std::function<bool(const Reply&)>>::type& accept = nullptr) {
    return BroadcastRequestImpl(request, reply, port,
                                [&accept, &reply] { return !accept || accept(reply); });
  }

  // Connects the command connection (address null: the one remembered by discovery) and starts
  // its reader. A reader of an earlier connection is stopped first. False when it cannot connect.
  bool ConnectCommandClient(int port, int receive_timeout_ms, const char* address = nullptr);
  // Connects the data connection (address null: the one remembered by discovery).
  bool ConnectDataClient(int port, int receive_timeout_ms, const char* address = nullptr);
  // Closes the connection (waking the reader at once) and joins the reader. Receivers still
  // waiting fail at once. Always true.
  bool DisconnectCommandClient();
  // Closes the data connection; a ReceiveMessage blocked on it returns false at once. Always true.
  bool DisconnectDataClient();

  // Writes a frame on the command connection. False when the write fails or the connection is lost.
  bool SendPacket(const std::uint8_t* bytes, int& length);
  // Writes a frame and waits up to seconds for the next reply frame, at least 2 ms after the end
  // of the previous exchange. size: in the bytes to send, out the reply frame's size (-1 when none
  // came or the connection was lost). reply, when given, receives the reply frame.
  // Results: Success, TimedoutReceivingMessage, FailedToSendPacket.
  CommunicationError SendPacketAndWaitForAck(const std::uint8_t* bytes, int& size, int& seconds,
                                             std::vector<std::uint8_t>* reply = nullptr);
  // The same with a wait of any length (a closing link waits less than a second).
  CommunicationError SendPacketAndWaitForAck(const std::uint8_t* bytes, int& size,
                                             std::chrono::nanoseconds wait,
                                             std::vector<std::uint8_t>* reply = nullptr);
  // Frames request, exchanges it and parses the reply frame into reply.
  // Results: Success, TimedoutReceivingMessage, FailedToDeserialize, FailedToSerialize,
  // FailedToSendPacket.
  template <typename Request, typename Reply>
  CommunicationError SendRequest(const Request& request, Reply& reply, int& seconds) {
    return SendRequestImpl(request, reply, std::chrono::seconds(std::max(seconds, 0)));
  }
  template <typename Request, typename Reply>
  CommunicationError SendRequest(const Request& request, Reply& reply,
                                 std::chrono::nanoseconds wait) {
    return SendRequestImpl(request, reply, wait);
  }

  // Takes the oldest reply frame, waiting up to the reply wait (80 ms). True with size = its bytes
  // (prefix included); true with size -1 when the connection is lost; false (size -1) when none
  // came in time or WakeReceivers ended the wait.
  bool ReceivePacket(std::vector<std::uint8_t>& out, int& size);
  // Reads one frame from the data connection into out (prefix included; length = N). False on a
  // frame of length 0, a receive time-out (a partial frame is kept for the next call) or a lost
  // connection (IsDataConnectionLost then tells).
  bool ReceiveMessage(std::vector<std::uint8_t>& out, int& length);
  // As ReceiveMessage, without the copy: frame points at the frame (prefix included, size bytes)
  // inside the connection's buffer, valid until the next ReceiveFrame or ReceiveMessage.
  bool ReceiveFrame(const std::uint8_t*& frame, std::size_t& size);

  // Drops every reply not yet taken.
  void ClearReplies();
  // Hands over every reply not yet taken, oldest first, without waiting (a link that keeps
  // account of its replies looks at those it sets aside).
  std::vector<std::vector<std::uint8_t>> TakeReplies();
  // Ends the reply waits under way (ReceivePacket's, SendPacketAndWaitForAck's) at once, as if
  // their time had passed, so that their callers look at once at what may end their exchange (an
  // abort, a verdict on the peer) instead of after the wait.
  void WakeReceivers();
  // No reply wait, under way or to come, lasts past `cap` (its own length still holds when
  // shorter), until the cap is lifted (time_point::max()); a closing link's waits end by then
  // and so free the connection for its closing commands.
  void CapReplyWaits(std::chrono::steady_clock::time_point cap);
  // True while there is no usable connection: before the first connect, after a disconnect, and
  // once the peer closed it, it failed or it broke the framing. Cleared by the next connect.
  bool IsCommandConnectionLost() const { return command_lost_.load(); }
  bool IsDataConnectionLost() const { return data_lost_.load(); }

  // When anything last arrived on either connection (the derived link restarts it when it
  // connects, and keeps the verdict of its query to a silent peer here). Thread: any.
  SilenceWatch& Silence() { return silence_; }
  const SilenceWatch& Silence() const { return silence_; }

  // How long ReceivePacket waits (tests shorten it). Thread: before the exchanges that use it.
  void SetReplyWait(std::chrono::milliseconds wait) {
    reply_wait_ns_.store(wait.count() * 1000000);
  }
  std::chrono::milliseconds ReplyWait() const {
    return std::chrono::milliseconds(reply_wait_ns_.load() / 1000000);
  }

  static bool ParseLengthPrefixed(google::protobuf::MessageLite& message, const std::uint8_t* bytes,
                                  std::size_t count) {
    return common::ParseLengthPrefixed(message, bytes, count);
  }
  static std::uint32_t ReadLengthPrefix(const std::uint8_t* bytes) {
    return common::ReadLengthPrefix(bytes, kFramePrefixSize);
  }

 protected:
  const std::shared_ptr<lt::Logger>& GetLogger() const { return logger_; }

 private:
  // The transport's own logger, looked up for one operation.
  LoggerHandle Log() const;

  struct Reply {
    std::vector<std::uint8_t> bytes;
  };
  enum class WaitResult { kFrame, kTimeout, kLost };

  bool BroadcastRequestImpl(const google::protobuf::MessageLite& request,
                            google::protobuf::MessageLite& reply, int port,
                            const std::function<bool()>& accept);
  CommunicationError SendRequestImpl(const google::protobuf::MessageLite& request,
                                     google::protobuf::MessageLite& reply,
                                     std::chrono::nanoseconds wait);
  bool BroadcastWorkerProc();
  void CommandReaderProc();
  WaitResult WaitForReply(std::chrono::nanoseconds wait, std::vector<std::uint8_t>& out);
  void MarkCommandLost();
  void MarkDataLost();
  void WaitOutSendGap();

  std::shared_ptr<SimpleBroadcastSocket> broadcast_socket_;
  std::shared_ptr<SimpleTCPClientSocket> command_socket_;
  std::shared_ptr<SimpleTCPClientSocket> data_socket_;
  char server_address_[40] = {};
  std::mutex server_address_mutex_;
  std::thread reader_thread_;
  std::atomic<bool> discovery_pending_{false};
  std::atomic<bool> reader_running_{false};
  std::atomic<bool> command_lost_{true};
  std::atomic<bool> data_lost_{true};
  std::atomic<std::int64_t> reply_wait_ns_{kReplyWait.count() * 1000000};

  // Replies of the command connection, oldest first; guarded by receive_mutex_.
  std::deque<Reply> replies_;
  std::uint64_t receiver_wakes_ = 0;  // WakeReceivers calls so far; guarded by receive_mutex_
  // CapReplyWaits's cap; guarded by receive_mutex_.
  std::chrono::steady_clock::time_point reply_cap_ = std::chrono::steady_clock::time_point::max();
  std::mutex receive_mutex_;
  std::condition_variable reply_cv_;

  std::mutex send_mutex_;  // orders writes on the command connection; held across an exchange
  StopwatchMs send_gap_{2.0, true};

  std::uint8_t discovery_reply_[8] = {};
  std::int32_t discovery_reply_length_ = 0;

  FrameDecoder data_decoder_;  // used only by ReceiveMessage's thread
  SilenceWatch silence_;
  std::shared_ptr<lt::Logger> logger_;
};

}  // namespace tovik::common

template <>
struct fmt::formatter<tovik::common::CommunicationError> : fmt::formatter<fmt::string_view> {
  template <typename FormatContext>
  auto format(tovik::common::CommunicationError value, FormatContext& ctx) const {
    const std::string_view name = tovik::common::EnumName(value);
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(name.data(), name.size()),
                                                    ctx);
  }
};
