// The PC's side of the command stream to the legacy camera: connects and writes queued commands.
#pragma once

#include <boost/thread/mutex.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/PortableSocket.h"

class ISynchronizedQueue;

namespace tovik::lt {
class Logger;
}

// Connects to the camera's command port and sends every packet of the outgoing queue framed as
// "<Packet Begin>", the packet's bytes, "<Packet End>".
//
// The target is the camera address given to NetInit, or "-n" of "writer_setting.txt"; the reader
// retargets it to the address the camera connected from (SetServerName), and after a failed
// connection or send it takes the first word of "ConnectedServerIP.txt". Commands queued before
// the first connection stands are kept (the queue bounds them) and sent once it stands. A lost
// connection (the camera closed it, or a send failed) is noticed before the next send and, while
// the writer waits for commands, within its 1 s queue wait; what is queued then is dropped
// (logged), so no stale command reaches the camera after the reconnection, and the owner refuses
// new commands meanwhile (IsLinkLost). A connect waits at most 1 s; between failed rounds the
// writer backs off from 100 ms up to 1 s.
//
// Thread: NetInit and NetCleanup from the command manager's caller; SetServerName from the
// reader's thread; the writer thread runs between them.
class CNetStreamWriter {
 public:
  static constexpr int kConnectTimeoutMs = 1000;

  CNetStreamWriter(ISynchronizedQueue* outgoing, std::int32_t port,
                   std::shared_ptr<tovik::lt::Logger> logger);
  // Runs NetCleanup.
  ~CNetStreamWriter();
  CNetStreamWriter(const CNetStreamWriter&) = delete;
  CNetStreamWriter& operator=(const CNetStreamWriter&) = delete;

  // Takes the camera address (null or empty: none yet), reads "writer_setting.txt" and starts the
  // writer thread. True once the thread runs.
  bool NetInit(const char* address);
  // Resolves the server name and port text into the address to try. False when the name is empty
  // or does not resolve.
  bool ResolveServerName();
  // Stops the writer: sets the stop flag, closes the outgoing queue (waking the writer's wait for
  // a command; NetInit reopens it), shuts the socket down (waking a connect or a send), joins the
  // thread, then closes the socket. Returns promptly. True.
  bool NetCleanup();

  // Makes the name the target of the next connection attempt (texts of 100 characters or more
  // are ignored).
  void SetServerName(const std::string& name);
  std::string ServerName();
  // True while a connection to the camera stands.
  bool IsConnected() const { return connected_.load(); }
  // True when a connection stood once and none stands now, or the camera has closed the one that
  // stands (a look of at most kLinkLookMs). Thread: any.
  bool IsLinkLost();

  // Longest look at the connection for the camera's close.
  static constexpr int kLinkLookMs = 1;

 private:
  void StreamWriterThread();
  // Waits up to `ms` or until the stop flag is set; true when stopping.
  bool WaitOrStop(int ms);
  void TakeNameFromConnectedServerFile();
  bool SendAll(const unsigned char* data, std::size_t size);
  // True when the camera closed the connection or it failed.
  bool PeerClosed();
  // Ends the current connection: what waits in the queue is dropped, not sent after a reconnection.
  void DropConnection(const char* why);

  ISynchronizedQueue* const outgoing_;
  const std::int32_t port_;
  const std::shared_ptr<tovik::lt::Logger> logger_;

  boost::mutex lock_;  // over server_name_, port_text_ and target_
  std::string server_name_;
  std::string port_text_;
  tovik::common::Ipv4Endpoint target_;

  tovik::common::PortableSocket socket_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> ever_connected_{false};
  std::mutex wait_mutex_;
  std::condition_variable wake_;
};
