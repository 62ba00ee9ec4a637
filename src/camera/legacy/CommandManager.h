// The legacy camera's command channel: discovery, the two packet streams and the packet worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "camera/legacy/SynchronizedDequeue.h"

namespace tovik::lt {
class Logger;
}

// The 33 command names (six characters and a zero byte each); the id is the index. Ids 0 to 31
// can be sent and recognised; 32 (CMDEND) stands for an incoming name that matches none of them.
enum LegacyCameraCommand : std::int32_t {
  CMDBGN,
  CALSTR,
  CALMOV,
  CALEND,
  CALAPP,
  CALIGN,
  STIDLE,
  STSING,
  STMUTI,
  STMANU,
  STVIDE,
  STQURY,
  ACTMOV,
  STSALL,
  GOSLEP,
  GOWAKE,
  MESAGE,
  WARNIN,
  ERRORN,
  STANWS,
  TCPMON,
  WBSTER,
  SNDXML,
  GDTRAL,
  VERQRY,
  IPCHNG,
  COMMIT,
  TIMQRY,
  MEASUR,
  MSMRST,
  CAMRES,
  RESAPP,
  CMDEND
};

// The 7-byte name of a command id (0 to 32); null for other ids.
const char* LegacyCameraCommandName(std::int32_t id);

// Called with each incoming command: its id, the bytes after the name and their count.
using RemoteControlCallback = bool (*)(std::int32_t id, const unsigned char* data,
                                       std::int32_t length);

// What the discovery is told by its caller: a check that ends it at once (empty: none), tested
// between its steps at least every kDiscoveryAbortPoll, and the gap between its three queries.
struct DiscoveryControl {
  std::function<bool()> aborted;
  std::chrono::milliseconds send_gap{150};
};

// One command channel to the legacy camera. StartWork starts the packet worker, finds the camera
// by multicast ("identifyArm" to 225.0.0.37:12345, three times 150 ms apart, then answers for at
// most 1 s, each receive waiting 200 ms) and creates the packet streams; SendCommand queues
// commands for the writer; the worker hands every incoming command to the callback the caller
// supplies. Every class of the link logs under the tag "SeekcamRemote".
//
// Commands queued before the writer has connected (the first ones, sent right after StartWork)
// are kept and sent once it connects: at most kMaxQueuedCommands wait, and a command queued onto
// a full queue drops the oldest waiting one (logged). Once the writer's connection has stood, a
// command is refused while that connection is lost (nothing is kept for the reconnection).
//
// Thread: StartWork and StopWork from one caller at a time; SendCommand from any thread; the
// callback runs on the packet worker, one command at a time, in arrival order.
class CommandManager {
 public:
  static constexpr std::int32_t kDefaultPort = 5002;
  static constexpr std::int32_t kMaxDataLength = TPacket::kCapacity - TPacket::kNameLength;
  static constexpr std::size_t kAddressSize = 100;
  // Most commands waiting for the writer; beyond it the oldest is dropped.
  static constexpr std::size_t kMaxQueuedCommands = SynchronizedDequeue::kCapacity;

  // Supplies the callback for each incoming command (the process-wide registration).
  using CallbackSource = RemoteControlCallback (*)();

  CommandManager(std::shared_ptr<tovik::lt::Logger> logger, CallbackSource callback_source);
  // Runs StopWork when it was not run.
  ~CommandManager();
  CommandManager(const CommandManager&) = delete;
  CommandManager& operator=(const CommandManager&) = delete;

  // Longest time between two looks of the discovery at its abort check.
  static constexpr std::chrono::milliseconds kDiscoveryAbortPoll{50};

  void SetSerialNumber(std::uint32_t serial) { serial_number_ = serial; }
  // Set before StartWork.
  void SetDiscoveryControl(DiscoveryControl control) { discovery_ = std::move(control); }
  // address: buffer of kAddressSize bytes holding the caller's camera address (used when the
  // discovery finds nothing); port: buffer of at least 8 bytes, receives the port in use.
  // True when the packet streams were created.
  bool StartWork(const char* address, char* port_text);
  // Stops the worker (waking its wait on the queue) and destroys the streams. True.
  bool StopWork();
  // False for ids above 31 ("UNKOWN COMMAND!!!"), more than 505 data bytes ("OVER FLOW!!!"), a
  // null data pointer with a length, or while the writer's connection that stood is lost (logged);
  // otherwise queues the command (dropping the oldest waiting one when kMaxQueuedCommands wait)
  // and returns true.
  bool SendCommand(std::int32_t id, const unsigned char* data, std::int32_t length);
  // Recognises the packet's name and calls the callback; false for packets shorter than 7 or
  // longer than 512 bytes, else the callback's result (true without a callback).
  bool ProcessCommand(const TPacket& packet);
  // The discovery; true when the camera answered with the manager's serial number. False at once
  // when the discovery's abort check says so (StartWork then creates no streams).
  bool MutliCast();
  bool IntilaizeStream(const char* address, std::int32_t port);

  bool IsDiscovered() const { return discovered_; }
  const std::string& CameraAddress() const { return camera_address_; }
  std::int32_t Port() const { return port_; }
  bool LinkFlag() const { return link_flag_.load(); }
  bool IsWorkerThread() const { return worker_.get_id() == std::this_thread::get_id(); }

 private:
  void PacketProc();

  std::unique_ptr<SynchronizedDequeue> incoming_;
  std::unique_ptr<SynchronizedDequeue> outgoing_;
  std::atomic<bool> link_flag_{false};
  std::int32_t port_ = kDefaultPort;
  std::uint32_t serial_number_ = 0;
  const std::shared_ptr<tovik::lt::Logger> logger_;
  std::string camera_address_;
  bool discovered_ = false;
  std::atomic<bool> stop_{true};
  const CallbackSource callback_source_;
  std::thread worker_;
  bool stopped_ = true;  // nothing to stop before StartWork
  DiscoveryControl discovery_;
  bool discovery_aborted_ = false;
};

// Reads one discovery answer: kind (hexadecimal) 1, the word "serialnum", the serial number and,
// as fifth word, the port. True when it is the camera's answer for `serial`; then `port` is the
// fifth word when it is a number from 1 to 65535, else 5002. The text must be zero-terminated.
// Thread: any.
bool ParseDiscoveryAnswer(const char* text, std::uint32_t serial, std::int32_t* port);
