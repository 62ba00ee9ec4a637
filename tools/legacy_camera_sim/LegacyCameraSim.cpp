// Simulated legacy camera: discovery, both command streams and the JPEG image stream on loopback.
#include "legacy_camera_sim/LegacyCameraSim.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "camera_frames/SyntheticFrames.h"

namespace tovik::tools {

namespace {

// Command packets are these two markers around the payload. Append copies them with strlen, so
// neither marker carries a terminating zero byte on the wire.
constexpr char kBegin[] = "<Packet Begin>";
constexpr char kEnd[] = "<Packet End>";
constexpr std::uint32_t kGroup = 0xE1000025u;  // 225.0.0.37
constexpr std::uint16_t kDiscoveryPort = 12345;
// The one timeout for discovery receives, accepts and writer waits, and the sleep while the writer
// is refused. It bounds how long a service thread takes to notice that running_ was cleared.
constexpr int kPollMs = 50;

// ParseIpv4's result is not checked; the address starts at zero and the caller gets whatever value
// is left in it.
std::uint32_t Parse(const std::string& text) {
  std::uint32_t address = 0;
  common::ParseIpv4(text.c_str(), &address);
  return address;
}

void Append(std::vector<std::uint8_t>& to, const char* text) {
  to.insert(to.end(), text, text + std::strlen(text));
}

}  // namespace

// An empty payload still yields both markers back to back, 26 bytes in all.
std::vector<std::uint8_t> FrameLegacyPacket(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> frame;
  Append(frame, kBegin);
  frame.insert(frame.end(), payload.begin(), payload.end());
  Append(frame, kEnd);
  return frame;
}

std::vector<std::uint8_t> LegacyCommandPayload(const std::string& name,
                                               const std::vector<std::uint8_t>& data) {
  // Seven zero bytes hold the name, and at most six are overwritten. So byte 6 is always zero, and
  // a shorter name such as "ABC" is followed by zero padding up to the data.
  std::vector<std::uint8_t> payload(7, 0);
  std::memcpy(payload.data(), name.data(), std::min<std::size_t>(name.size(), 6));
  payload.insert(payload.end(), data.begin(), data.end());
  return payload;
}

std::vector<std::uint8_t> FrameLegacyPicture(const std::vector<std::uint8_t>& jpeg) {
  std::vector<std::uint8_t> frame;
  // The framing adds 28 bytes to the JPEG: 13 for the begin marker, its zero byte, 13 for the end
  // marker and its zero byte.
  frame.reserve(jpeg.size() + 28);
  Append(frame, "<Image_Begin>");
  frame.push_back(0);
  frame.insert(frame.end(), jpeg.begin(), jpeg.end());
  Append(frame, "<Image_Stoop>");
  frame.push_back(0);
  return frame;
}

std::vector<std::uint8_t> MakeLegacyFaultyPicture(LegacyPictureFault fault) {
  SyntheticFrameSettings settings;
  settings.spots = DefaultSpots();
  switch (fault) {
    case LegacyPictureFault::Corrupt: {
      // The overwrite loop below writes bytes size/3 up to size/3 + 399, so it stays inside the
      // vector only when the synthetic JPEG is at least about 600 bytes long.
      std::vector<std::uint8_t> jpeg = MakeSyntheticJpeg(settings);
      // Overwrite the middle of the entropy-coded data, markers included.
      for (std::size_t i = jpeg.size() / 3; i < jpeg.size() / 3 + 400; ++i) {
        jpeg[i] = static_cast<std::uint8_t>(i % 7 == 0 ? 0xFF : (i * 37) & 0xFF);
      }
      // A bad Huffman code: a start-of-frame-like marker in the middle cannot be got past.
      jpeg[jpeg.size() / 2] = 0xFF;
      jpeg[jpeg.size() / 2 + 1] = 0xD8;
      return jpeg;
    }
    case LegacyPictureFault::Truncated: {
      std::vector<std::uint8_t> jpeg = MakeSyntheticJpeg(settings);
      // Keeps the first 60 %. A 50,000-byte JPEG becomes 30,000 bytes, losing its end-of-image
      // marker.
      jpeg.resize(jpeg.size() * 6 / 10);
      return jpeg;
    }
    case LegacyPictureFault::TooLarge: {
      std::vector<std::uint8_t> jpeg = MakeSyntheticJpeg(settings);
      // Pads with zero bytes behind the encoded picture; a JPEG already longer than this would be
      // cut instead.
      jpeg.resize(1228800, 0);
      return jpeg;
    }
    case LegacyPictureFault::NotJpeg: {
      const std::string text = "this is not a picture, just text from a confused camera";
      return std::vector<std::uint8_t>(text.begin(), text.end());
    }
    case LegacyPictureFault::Grayscale: {
      cv::Mat gray;
      // Keeps only channel 1 of the rendered frame, so the encoder receives a one-channel image.
      cv::extractChannel(RenderSyntheticFrame(settings), gray, 1);
      return EncodeJpeg(gray);
    }
    case LegacyPictureFault::HugeProgressive: {
      settings.width = 64;
      settings.height = 48;
      settings.spots.clear();
      std::vector<std::uint8_t> jpeg = MakeSyntheticJpeg(settings, 90, true);
      // The bound i + 8 < size keeps all four header writes inside the vector. If no progressive
      // start-of-frame marker is found, the JPEG is returned unchanged.
      for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC2) {  // start of frame, progressive
          // Length (2), precision (1), then height and width, big-endian.
          jpeg[i + 5] = 0xFF;
          // 0xFFDC is 65500, written as both height and width.
          jpeg[i + 6] = 0xDC;
          jpeg[i + 7] = 0xFF;
          jpeg[i + 8] = 0xDC;
          break;
        }
      }
      return jpeg;
    }
  }
  // Reached only for a value outside the listed faults.
  return {};
}

LegacyCameraSim::LegacyCameraSim(LegacyCameraSimOptions options) : options_(std::move(options)) {}

LegacyCameraSim::~LegacyCameraSim() { Stop(); }

// A second Start while running does nothing and reports success. On any failure, the sockets
// opened so far are closed before returning false.
bool LegacyCameraSim::Start() {
  if (running_.load()) return true;
  const std::uint32_t own = Parse(options_.own_address);
  if (options_.join_discovery) {
    // The discovery socket binds the any-address on the discovery port. Its receive timeout lets
    // DiscoveryProc recheck running_ every kPollMs.
    if (!discovery_socket_.OpenBoundDatagram({common::kIpv4Any, kDiscoveryPort}) ||
        !discovery_socket_.JoinMulticastGroup(kGroup) ||
        !discovery_socket_.SetReceiveTimeout(kPollMs)) {
      discovery_socket_.Close();
      return false;
    }
    // A separate socket bound to the camera's own address, port 0, so that answers leave from that
    // address rather than from the multicast socket.
    if (!answer_socket_.OpenBoundDatagram({own, 0})) {
      discovery_socket_.Close();
      return false;
    }
  }
  // The command port is opened even without discovery; a failure here also undoes the discovery
  // sockets.
  if (!command_listener_.OpenListening({own, options_.command_port}, 4)) {
    discovery_socket_.Close();
    answer_socket_.Close();
    return false;
  }
  // Set before the threads start, because their loops exit as soon as they see it false.
  running_.store(true);
  if (options_.join_discovery)
    discovery_thread_ = std::thread(&LegacyCameraSim::DiscoveryProc, this);
  command_thread_ = std::thread(&LegacyCameraSim::CommandServerProc, this);
  return true;
}

// Streaming is stopped first, joining the stream thread. running_ is cleared before the joins, so
// the polling loops end within about one kPollMs.
void LegacyCameraSim::Stop() {
  StopStreaming();
  running_.store(false);
  discovery_socket_.Close();
  answer_socket_.Close();
  command_listener_.Close();
  writer_connection_.Close();
  if (discovery_thread_.joinable()) discovery_thread_.join();
  if (command_thread_.joinable()) command_thread_.join();
  // The reader and image connections are closed only after the service threads are joined.
  reader_connection_.Close();
  image_connection_.Close();
}

void LegacyCameraSim::SetDiscoveryMode(LegacyDiscoveryMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  discovery_mode_ = mode;
}

int LegacyCameraSim::DiscoveryQueries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return discovery_queries_;
}

void LegacyCameraSim::DiscoveryProc() {
  std::vector<std::uint8_t> buffer(2048);
  while (running_.load()) {
    common::Ipv4Endpoint sender;
    const int n = discovery_socket_.ReceiveFrom(
        buffer.data(), static_cast<std::int32_t>(buffer.size()), 0, &sender);
    // Zero or negative means the receive timeout passed or an error occurred; the loop then
    // rechecks running_.
    if (n <= 0) continue;
    // strnlen stops at the first zero byte within the n received bytes. "identifyArm" matches with
    // or without a terminator, and anything after a zero is ignored.
    const std::string text(reinterpret_cast<const char*>(buffer.data()),
                           strnlen(reinterpret_cast<const char*>(buffer.data()), n));
    if (text != "identifyArm") continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Counted before answering, so AnswerDiscovery sees 1 on the first query ever received.
      ++discovery_queries_;
    }
    changed_.notify_all();
    AnswerDiscovery(sender);
  }
}

void LegacyCameraSim::AnswerDiscovery(const common::Ipv4Endpoint& asker) {
  LegacyDiscoveryMode mode;
  int queries;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mode = discovery_mode_;
    // Mode and count are copied under the lock, and the answer is built and sent outside it.
    queries = discovery_queries_;
  }
  const std::string serial = std::to_string(options_.serial_number);
  const std::string port = std::to_string(options_.command_port);
  std::string answer;
  switch (mode) {
    case LegacyDiscoveryMode::Silent: return;
    case LegacyDiscoveryMode::Normal:
      answer = "1 serialnum " + serial + " " + options_.fourth_word + " " + port;
      break;
    case LegacyDiscoveryMode::WrongSerial:
      answer = "1 serialnum " + std::to_string(options_.serial_number + 1) + " " +
               options_.fourth_word + " " + port;
      break;
    case LegacyDiscoveryMode::OverlongWord:
      answer =
          "1 " + std::string(300, 's') + " " + serial + " " + options_.fourth_word + " " + port;
      break;
    case LegacyDiscoveryMode::NoZero256:
      answer = "1 serialnum " + serial + " " + options_.fourth_word + " " + port + " ";
      answer.resize(256, 'z');
      break;
    case LegacyDiscoveryMode::Port0:
      answer = "1 serialnum " + serial + " " + options_.fourth_word + " 0";
      break;
    case LegacyDiscoveryMode::Port70000:
      answer = "1 serialnum " + serial + " " + options_.fourth_word + " 70000";
      break;
    case LegacyDiscoveryMode::PortNonDigit:
      answer = "1 serialnum " + serial + " " + options_.fourth_word + " x5003";
      break;
    case LegacyDiscoveryMode::Flood: {
      // discovery_queries_ is never reset, so the flood runs only when at most one query has been
      // counted since construction. The flood also runs on the discovery thread, so no further
      // queries are read during its 3 s.
      if (queries > 1) return;  // one flood per discovery
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      int i = 0;
      while (running_.load() && std::chrono::steady_clock::now() < until) {
        const std::string noise = "2 noise " + std::to_string(i++);
        answer_socket_.SendTo(noise.data(), static_cast<std::int32_t>(noise.size()), asker);
        // A 2 ms pause after every 20 datagrams.
        if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return;
    }
  }
  // Answers go without their zero byte when they fill the datagram (NoZero256), with it otherwise.
  const std::int32_t length =
      static_cast<std::int32_t>(answer.size() >= 256 ? answer.size() : answer.size() + 1);
  // Normal with the default options gives "1 serialnum 4711 SEEKCAM 5002", which is 29 characters,
  // so 30 bytes are sent. NoZero256 sends exactly 256. OverlongWord reaches 320 characters and is
  // likewise sent without its zero.
  answer_socket_.SendTo(answer.c_str(), length, asker);
}

// held collects received bytes across reads until a whole packet between the markers is present,
// so packets split over reads or several packets in one read are both handled.
void LegacyCameraSim::CommandServerProc() {
  std::vector<std::uint8_t> held;
  std::vector<std::uint8_t> buffer(4096);
  bool connected = false;
  const std::string begin(kBegin);
  const std::string end(kEnd);
  while (running_.load()) {
    if (!connected) {
      // While refused, the listener is closed, so the loop only sleeps instead of calling Accept
      // on it.
      if (writer_refused_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        continue;
      }
      if (!command_listener_.Accept(writer_connection_, kPollMs)) continue;
      connected = true;
      // Bytes left over from the previous connection are dropped so they cannot join a new
      // connection's packets.
      held.clear();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++writer_connections_;
      }
      changed_.notify_all();
      continue;
    }
    common::PortableSocket* sockets[] = {&writer_connection_};
    bool ready = false;
    const int waiting = common::WaitForReadable(sockets, 1, kPollMs, &ready);
    // Zero means the wait timed out with nothing to read. A negative value takes the same path as
    // a failed receive below.
    if (waiting == 0) continue;
    const int n = waiting > 0 ? writer_connection_.Receive(buffer.data(), 4096, 0) : -1;
    // Zero (peer closed) or an error closes this connection and returns the loop to accepting the
    // next one.
    if (n <= 0) {
      writer_connection_.Close();
      connected = false;
      continue;
    }
    held.insert(held.end(), buffer.begin(), buffer.begin() + n);
    for (;;) {
      // Each pass extracts one complete packet. The loop stops when no begin marker, or no end
      // marker after it, is held yet.
      const auto b = std::search(held.begin(), held.end(), begin.begin(), begin.end());
      if (b == held.end()) break;
      const auto e =
          std::search(b + static_cast<long>(begin.size()), held.end(), end.begin(), end.end());
      if (e == held.end()) break;
      const std::vector<std::uint8_t> payload(b + static_cast<long>(begin.size()), e);
      LegacyCameraCommandRecord record;
      // The name keeps any zero padding from the sender, so a short name padded to six bytes only
      // matches a query string that includes those zeros.
      const std::size_t name_length = std::min<std::size_t>(payload.size(), 6);
      record.name.assign(payload.begin(), payload.begin() + static_cast<long>(name_length));
      // Byte 6 of the payload is skipped. A payload of seven bytes or fewer records empty data.
      if (payload.size() > 7) record.data.assign(payload.begin() + 7, payload.end());
      // Removes everything up to the end marker, including any bytes that came before the begin
      // marker.
      held.erase(held.begin(), e + static_cast<long>(end.size()));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(std::move(record));
      }
      changed_.notify_all();
    }
  }
  writer_connection_.Close();
}

std::vector<LegacyCameraCommandRecord> LegacyCameraSim::Commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::size_t LegacyCameraSim::CountCommands(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty name counts every record.
  return static_cast<std::size_t>(std::count_if(
      commands_.begin(), commands_.end(),
      [&name](const LegacyCameraCommandRecord& c) { return name.empty() || c.name == name; }));
}

bool LegacyCameraSim::WaitForCommands(const std::string& name, std::size_t count,
                                      std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate counts all records ever received, not only those arriving after the call. The
  // command thread's notify_all wakes it, and its final value is the result.
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(commands_.begin(), commands_.end(),
                                                  [&name](const LegacyCameraCommandRecord& c) {
                                                    return name.empty() || c.name == name;
                                                  })) >= count;
  });
}

int LegacyCameraSim::WriterConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writer_connections_;
}

bool LegacyCameraSim::WaitForWriterConnection(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // True as soon as any connection has been accepted since construction, not just a current one.
  return changed_.wait_for(lock, timeout, [this] { return writer_connections_ > 0; });
}

void LegacyCameraSim::DropWriterConnection() { writer_connection_.Close(); }

bool LegacyCameraSim::SetWriterRefused(bool refused) {
  if (refused) {
    writer_refused_.store(true);
    // The flag is set before the listener closes, so the command thread stops accepting on it.
    command_listener_.Close();
    writer_connection_.Close();
    return true;
  }
  // The listener is reopened before the flag is cleared, so the command thread never calls Accept
  // on a closed socket.
  if (!command_listener_.OpenListening({Parse(options_.own_address), options_.command_port}, 4)) {
    return false;
  }
  writer_refused_.store(false);
  return true;
}

bool LegacyCameraSim::ConnectFrom(common::PortableSocket& socket, const std::string& from,
                                  const std::string& to, std::uint16_t port) {
  // Binds to port 0 at the chosen source address, with an empty source meaning the camera's own
  // address. Any failed step closes the socket.
  if (!socket.Open(common::SocketType::kStream) ||
      !socket.Bind({Parse(from.empty() ? options_.own_address : from), 0}) ||
      !socket.Connect({Parse(to), port}, 2000)) {
    socket.Close();
    return false;
  }
  socket.SetNoDelay(true);
  return true;
}

bool LegacyCameraSim::SendAll(common::PortableSocket& socket, const std::uint8_t* data,
                              std::size_t size) {
  // Send may take only part of the buffer, so the loop continues from where the last write ended.
  // Returning false can leave a prefix already sent.
  std::size_t sent = 0;
  while (sent < size) {
    const int n = socket.Send(data + sent, static_cast<std::int32_t>(size - sent));
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool LegacyCameraSim::ConnectToReader(const std::string& reader_address, std::uint16_t port,
                                      const std::string& from_address) {
  return ConnectFrom(reader_connection_, from_address, reader_address, port);
}

bool LegacyCameraSim::SendCommand(const std::string& name, const std::vector<std::uint8_t>& data) {
  const std::vector<std::uint8_t> frame = FrameLegacyPacket(LegacyCommandPayload(name, data));
  return SendAll(reader_connection_, frame.data(), frame.size());
}

bool LegacyCameraSim::SendToReader(const std::vector<std::uint8_t>& bytes, std::size_t piece,
                                   std::chrono::milliseconds gap) {
  if (piece == 0) piece = bytes.size();
  // With 10 bytes and piece 4, this writes 4, 4 and 2 bytes, sleeping before the second and third
  // writes. Empty bytes send nothing and return true.
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (at > 0 && gap.count() > 0) std::this_thread::sleep_for(gap);
    if (!SendAll(reader_connection_, bytes.data() + at, std::min(piece, bytes.size() - at))) {
      return false;
    }
  }
  return true;
}

void LegacyCameraSim::CloseReaderConnection() { reader_connection_.Close(); }

bool LegacyCameraSim::ConnectImageStream(const std::string& server_address, std::uint16_t port) {
  return ConnectFrom(image_connection_, {}, server_address, port);
}

bool LegacyCameraSim::SendImageBytes(const std::vector<std::uint8_t>& bytes, std::size_t piece,
                                     std::chrono::milliseconds gap) {
  // Same splitting as SendToReader, on the image connection.
  if (piece == 0) piece = bytes.size();
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (at > 0 && gap.count() > 0) std::this_thread::sleep_for(gap);
    if (!SendAll(image_connection_, bytes.data() + at, std::min(piece, bytes.size() - at))) {
      return false;
    }
  }
  return true;
}

void LegacyCameraSim::StartStreaming(std::vector<std::vector<std::uint8_t>> framed_pictures,
                                     double fps) {
  // A running stream is stopped first, which also closes the image connection. A new stream after
  // an earlier one therefore needs ConnectImageStream again.
  StopStreaming();
  // An empty list starts nothing and leaves streaming_ false.
  if (framed_pictures.empty()) return;
  streaming_.store(true);
  stream_thread_ = std::thread(&LegacyCameraSim::StreamProc, this, std::move(framed_pictures), fps);
}

void LegacyCameraSim::StopStreaming() {
  {
    // Under the lock, so a paused stream thread cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    streaming_.store(false);
  }
  changed_.notify_all();
  // Without a stream thread, the image connection stays open; CloseImageStream closes it
  // regardless.
  if (stream_thread_.joinable()) {
    // A send blocked on a full connection is woken by closing it.
    image_connection_.Close();
    stream_thread_.join();
  }
}

void LegacyCameraSim::PauseStreaming(bool paused) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_paused_ = paused;
  }
  // Wakes a stream thread waiting in its pause so it rechecks the flag.
  changed_.notify_all();
}

void LegacyCameraSim::CloseImageStream() {
  StopStreaming();
  image_connection_.Close();
}

void LegacyCameraSim::StreamProc(std::vector<std::vector<std::uint8_t>> pictures, double fps) {
  // 10 fps gives a 0.1 s period; 0 or negative fps sends with no pacing.
  const auto period =
      fps > 0.0 ? std::chrono::duration<double>(1.0 / fps) : std::chrono::duration<double>(0.0);
  auto next = std::chrono::steady_clock::now();
  std::size_t index = 0;
  while (streaming_.load()) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stream_paused_) {
        changed_.wait_for(lock, std::chrono::milliseconds(100),
                          [&] { return !stream_paused_ || !streaming_.load(); });
        // A paced stream starts its pace afresh rather than catching up on the pause.
        next = std::chrono::steady_clock::now();
        // The bounded 100 ms wait, followed by a new pass of the loop, rechecks streaming_ even if
        // no notification arrives.
        continue;
      }
    }
    const std::vector<std::uint8_t>& picture = pictures[index];
    // A failed send, such as on a connection closed by StopStreaming, ends the thread.
    if (!SendAll(image_connection_, picture.data(), picture.size())) break;
    // Counted only after the whole framed picture was written.
    pictures_streamed_.fetch_add(1);
    // With three pictures, the order is 0, 1, 2, 0, and so on.
    index = (index + 1) % pictures.size();
    if (fps > 0.0) {
      // Deadlines advance from the previous deadline rather than from now, so send time does not
      // add drift. A stream that falls behind sends without sleeping until it catches up.
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      std::this_thread::sleep_until(next);
    }
  }
}

}  // namespace tovik::tools
