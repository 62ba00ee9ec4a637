// Simulated legacy camera: discovery, both command streams and the JPEG image stream on loopback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/PortableSocket.h"

namespace tovik::tools {

// Who the camera is and where it talks.
struct LegacyCameraSimOptions {
  // The camera's own loopback address: it answers the discovery from it, listens there for the
  // library's command writer and connects to the library's reader and image server from it.
  std::string own_address = "127.0.0.2";
  std::uint32_t serial_number = 4711;  // the tracker serial number it reports
  std::uint16_t command_port = 5002;   // announced in the discovery answer and listened on
  std::string fourth_word = "SEEKCAM";
  bool join_discovery = true;  // joins 225.0.0.37:12345 (only inside a test namespace)
};

// How the discovery is answered.
enum class LegacyDiscoveryMode {
  Normal,        // "1 serialnum SERIAL WORD PORT"
  Silent,        // no answer
  WrongSerial,   // the serial number plus one
  OverlongWord,  // a second word of 300 characters in place of "serialnum"
  NoZero256,     // a correct answer padded to exactly 256 bytes, no zero byte
  Port0,         // fifth word "0"
  Port70000,     // fifth word "70000"
  PortNonDigit,  // fifth word "x5003"
  Flood,         // a flood of other datagrams for 3 s, no answer
};

// One command the camera received from the library's writer.
struct LegacyCameraCommandRecord {
  std::string name;                // the six characters
  std::vector<std::uint8_t> data;  // the bytes after the 7-byte name
};

// Framing of the simulator's own, from the wire description.
std::vector<std::uint8_t> FrameLegacyPacket(const std::vector<std::uint8_t>& payload);
std::vector<std::uint8_t> LegacyCommandPayload(const std::string& name,
                                               const std::vector<std::uint8_t>& data = {});
std::vector<std::uint8_t> FrameLegacyPicture(const std::vector<std::uint8_t>& jpeg);

// Pictures that misbehave, for the image stream.
enum class LegacyPictureFault {
  Corrupt,          // entropy-coded data overwritten with garbage
  Truncated,        // the last 40 % cut off
  TooLarge,         // 1,228,800 bytes: a valid JPEG padded behind its end
  NotJpeg,          // text
  Grayscale,        // a valid one-component JPEG
  HugeProgressive,  // a progressive JPEG whose header claims 65500 x 65500
};
std::vector<std::uint8_t> MakeLegacyFaultyPicture(LegacyPictureFault fault);

// The simulated camera. Start joins the discovery group, listens for the library's writer and
// runs the service threads; every received command is recorded. The reader and image connections
// are made on request.
// Thread: every member may be called from any thread while the simulator runs.
class LegacyCameraSim {
 public:
  explicit LegacyCameraSim(LegacyCameraSimOptions options = {});
  ~LegacyCameraSim();
  LegacyCameraSim(const LegacyCameraSim&) = delete;
  LegacyCameraSim& operator=(const LegacyCameraSim&) = delete;

  // False when the discovery port or the command port cannot be bound.
  bool Start();
  void Stop();

  // --- discovery ---
  void SetDiscoveryMode(LegacyDiscoveryMode mode);
  int DiscoveryQueries() const;

  // --- the library's writer (commands to the camera) ---
  std::vector<LegacyCameraCommandRecord> Commands() const;
  std::size_t CountCommands(const std::string& name) const;
  // Waits until `count` commands of that name (any name when empty) have arrived.
  bool WaitForCommands(const std::string& name, std::size_t count,
                       std::chrono::milliseconds timeout) const;
  int WriterConnections() const;
  bool WaitForWriterConnection(std::chrono::milliseconds timeout) const;
  // Closes the writer's current connection (the library must reconnect).
  void DropWriterConnection();
  // While refused, the command port is closed (connections are refused) and the current writer
  // connection is dropped; false opens the port again. False when it cannot be opened again.
  bool SetWriterRefused(bool refused);

  // --- the library's reader (commands from the camera) ---
  // Connects from `from_address` (empty: the camera's own address) to the library's reader.
  bool ConnectToReader(const std::string& reader_address, std::uint16_t port,
                       const std::string& from_address = {});
  // Sends a command framed as one packet.
  bool SendCommand(const std::string& name, const std::vector<std::uint8_t>& data = {});
  // Sends bytes as they are, in writes of `piece` bytes (0: one write), pausing `gap` between
  // writes so that they arrive in separate reads.
  bool SendToReader(const std::vector<std::uint8_t>& bytes, std::size_t piece = 0,
                    std::chrono::milliseconds gap = std::chrono::milliseconds(0));
  void CloseReaderConnection();

  // --- image stream ---
  bool ConnectImageStream(const std::string& server_address, std::uint16_t port);
  bool SendImageBytes(const std::vector<std::uint8_t>& bytes, std::size_t piece = 0,
                      std::chrono::milliseconds gap = std::chrono::milliseconds(0));
  // Streams the framed pictures in turn, `fps` per second (0: as fast as the connection takes
  // them), until StopStreaming or a send fails. StopStreaming closes the image connection.
  void StartStreaming(std::vector<std::vector<std::uint8_t>> framed_pictures, double fps);
  void StopStreaming();
  // Holds the stream between two pictures while paused; the connection stays open.
  void PauseStreaming(bool paused);
  std::uint64_t PicturesStreamed() const { return pictures_streamed_.load(); }
  void CloseImageStream();

  const LegacyCameraSimOptions& Options() const { return options_; }

 private:
  void DiscoveryProc();
  void CommandServerProc();
  void StreamProc(std::vector<std::vector<std::uint8_t>> pictures, double fps);
  void AnswerDiscovery(const common::Ipv4Endpoint& asker);
  bool ConnectFrom(common::PortableSocket& socket, const std::string& from, const std::string& to,
                   std::uint16_t port);
  static bool SendAll(common::PortableSocket& socket, const std::uint8_t* data, std::size_t size);

  LegacyCameraSimOptions options_;
  std::atomic<bool> running_{false};
  std::atomic<bool> writer_refused_{false};
  common::PortableSocket discovery_socket_;
  common::PortableSocket answer_socket_;
  common::PortableSocket command_listener_;
  common::PortableSocket writer_connection_;
  common::PortableSocket reader_connection_;
  common::PortableSocket image_connection_;
  std::thread discovery_thread_;
  std::thread command_thread_;
  std::thread stream_thread_;
  std::atomic<bool> streaming_{false};
  bool stream_paused_ = false;  // guarded by mutex_
  std::atomic<std::uint64_t> pictures_streamed_{0};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  LegacyDiscoveryMode discovery_mode_ = LegacyDiscoveryMode::Normal;
  int discovery_queries_ = 0;
  int writer_connections_ = 0;
  std::vector<LegacyCameraCommandRecord> commands_;
};

}  // namespace tovik::tools
