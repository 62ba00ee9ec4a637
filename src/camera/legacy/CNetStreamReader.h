// The PC's side of the command stream from the legacy camera: serves, accepts and reads commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "camera/legacy/LegacyDeframers.h"
#include "core/PortableSocket.h"

class CNetStreamWriter;
class ISynchronizedQueue;

namespace tovik::lt {
class Logger;
}

// Listens on the command port for the camera's connection and pushes every packet it sends onto
// the incoming queue.
//
// The local address is "-i" of "reader_setting.txt", else FindMyIPAddress, else 127.0.0.1; the
// port is "-e" of that file, else the command manager's. One connection at a time: the address it
// comes from becomes the writer's target and is written to "ConnectedServerIP.txt" (deleted at
// start). When the camera's address is known from the discovery, a connection from any other
// address is closed and logged, so a stranger cannot retarget the writer.
//
// Thread: Start and StopStreamReader from the command manager's caller; the reader's own thread
// waits for connections (polls of at most 100 ms) and receives.
class CNetStreamReader {
 public:
  static constexpr int kPollMs = 100;
  static constexpr std::int32_t kReceiveSize = 4096;

  // expected_peer: the camera's address from the discovery, or empty to take the first
  // connection from anywhere.
  CNetStreamReader(ISynchronizedQueue* incoming, std::int32_t port,
                   std::shared_ptr<tovik::lt::Logger> logger, std::string expected_peer = {});
  // Runs StopStreamReader.
  ~CNetStreamReader();
  CNetStreamReader(const CNetStreamReader&) = delete;
  CNetStreamReader& operator=(const CNetStreamReader&) = delete;

  // Deletes "ConnectedServerIP.txt" and starts the reader's thread. True once it runs (a reader
  // that cannot listen logs why and serves nothing).
  bool Start();
  // Sets the stop flag, wakes and joins the thread (within about 100 ms). True.
  bool StopStreamReader();
  // The writer to retarget, or null; set before it can be needed, cleared before it is destroyed.
  void SetWriter(CNetStreamWriter* writer) { writer_.store(writer); }
  std::int32_t Port() const { return port_; }

 private:
  void StartStreamReader();
  void StreamReceiveProc(tovik::common::PortableSocket& listener);
  bool AcceptCamera(tovik::common::PortableSocket& listener);

  ISynchronizedQueue* const incoming_;
  const std::int32_t port_;
  const std::shared_ptr<tovik::lt::Logger> logger_;
  const std::string expected_peer_;
  std::atomic<CNetStreamWriter*> writer_{nullptr};

  tovik::common::PortableSocket listener_;
  tovik::common::PortableSocket connection_;
  LegacyPacketDeframer deframer_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// The local address to serve the legacy camera on: the last local IPv4 address whose text begins
// with "192.168.0", or empty when there is none (logged through the logger when given).
// Thread: any.
std::string FindMyIPAddress(const std::shared_ptr<tovik::lt::Logger>& logger);
