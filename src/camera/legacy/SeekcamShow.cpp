// The legacy camera's image stream: a server that cuts JPEG pictures out of the camera's stream
// and decodes them into frames (one stream per process).
#include "camera/legacy/SeekcamShow.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "camera/PictureBufferPool.h"
#include "camera/legacy/JpegMemoryDecoder.h"
#include "camera/legacy/LegacyDeframers.h"
#include "camera/legacy/LegacyStreamOptions.h"
#include "core/PortableSocket.h"
#include "core/RingBuffer.h"

namespace {

constexpr int kFrameWidth = 1280;
constexpr int kFrameHeight = 960;
constexpr std::size_t kOutputBytes = static_cast<std::size_t>(kFrameWidth) * kFrameHeight * 3;
constexpr std::int32_t kReceiveSize = 40960;
constexpr int kPollMs = 100;
constexpr int kBacklog = 7;
constexpr char kDefaultAddress[] = "192.168.0.111";

// The process's image stream. Its destructor stops a server still running when the library is
// unloaded, so no thread outlives the code it runs.
struct ImageStream {
  ~ImageStream() { Stop(); }

  void Stop() {
    stop.store(true);
    listener.Close();
    connection.Close();
    if (server.joinable() && server.get_id() != std::this_thread::get_id()) server.join();
    listener.Close();
    std::lock_guard<std::mutex> lock(endpoint_mutex);
    endpoint.clear();
  }

  std::atomic<bool> stop{true};
  std::thread server;
  tovik::common::PortableSocket listener;
  tovik::common::PortableSocket connection;
  std::unique_ptr<LegacyImageDeframer> deframer;  // allocated at the first start
  std::vector<unsigned char> receive_buffer;
  std::mutex endpoint_mutex;
  std::string endpoint;
};

// The ring, the spare pictures and the decode lock are never destroyed: a device destroyed from
// one of its own callbacks is released on a thread of its own, which may wake the ring's waiters
// or recycle pictures while the process exits, and the ring may first have been built by that
// very release, after the exit's wait for such releases was set up.
tovik::lt::RingBuffer<cv::Mat, 5>& FrameRing() {
  static auto* const ring = new tovik::lt::RingBuffer<cv::Mat, 5>;
  return *ring;
}

tovik::lt::PictureBufferPool& SparePictures() {
  static auto* const pool = new tovik::lt::PictureBufferPool;
  return *pool;
}

std::mutex& DecodeMutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}

ImageStream& Stream() {
  // The stream's destructor stops a server that may still be decoding into the ring and the
  // spare pictures, which outlive it.
  static ImageStream stream;
  return stream;
}

void DecodeSink(const unsigned char* picture, std::size_t size, void*) {
  DecodeLegacyFrame(picture, size);
}

bool AcceptCamera(ImageStream& stream) {
  const auto started = std::chrono::steady_clock::now();
  if (stream.listener.Accept(stream.connection, kPollMs)) return !stream.stop.load();
  // A failed accept drops that connection; only a listener that fails at once is waited out here
  // so that it cannot turn the loop into a spin.
  if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(kPollMs / 2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs / 2));
  }
  return false;
}

void ImageReceiveProc(ImageStream& stream) {
  bool connected = false;
  while (!stream.stop.load()) {
    if (!stream.listener.IsOpen()) break;
    if (!connected) {
      connected = AcceptCamera(stream);
      continue;
    }
    tovik::common::PortableSocket* sockets[] = {&stream.connection};
    bool ready = false;
    const int waiting = tovik::common::WaitForReadable(sockets, 1, kPollMs, &ready);
    if (waiting == 0) continue;
    const int received =
        waiting > 0 ? stream.connection.Receive(stream.receive_buffer.data(), kReceiveSize, 0) : -1;
    if (received > 0) {
      ImageDeframer(stream.receive_buffer.data(), static_cast<std::size_t>(received));
      continue;
    }
    // The camera closed or the connection failed: serve the next connection.
    stream.connection.Close();
    connected = false;
  }
  stream.connection.Close();
}

void ImageStreamProc(ImageStream* stream) { ImageReceiveProc(*stream); }

}  // namespace

std::string SelectLocalCameraAddress() {
  std::vector<std::string> addresses;
  std::string chosen;
  if (ListLocalIpv4Addresses(&addresses)) chosen = SelectLastCameraNetworkAddress(addresses);
  return chosen.empty() ? std::string(kDefaultAddress) : chosen;
}

bool SeekcamShowStart(std::int32_t port) {
  ImageStream& stream = Stream();
  // An old server is waited for, so old and new threads never overlap.
  stream.Stop();
  try {
    if (!stream.deframer) stream.deframer = std::make_unique<LegacyImageDeframer>();
    stream.receive_buffer.resize(kReceiveSize);
  } catch (...) {
    return false;
  }
  stream.deframer->Reset();

  std::string address;
  std::string port_text = std::to_string(port);
  LegacyStreamOptions options;
  if (ReadLegacyStreamOptions("server_setting.txt", 'i', &options)) {
    address = options.address.empty() ? std::string(kDefaultAddress) : options.address;
    if (!options.port.empty()) port_text = options.port;
  } else {
    address = SelectLocalCameraAddress();
  }
  tovik::common::Ipv4Endpoint local;
  if (!ParseLegacyPort(port_text, &local.port) ||
      !tovik::common::ResolveIpv4(address.c_str(), &local.address) ||
      !stream.listener.OpenListening(local, kBacklog)) {
    return false;
  }
  char host[tovik::common::kIpv4TextSize];
  tovik::common::FormatIpv4(local.address, host);
  stream.stop.store(false);
  try {
    stream.server = std::thread(ImageStreamProc, &stream);
  } catch (...) {
    stream.listener.Close();
    return false;
  }
  std::lock_guard<std::mutex> lock(stream.endpoint_mutex);
  stream.endpoint = std::string(host) + ":" + std::to_string(local.port);
  return true;
}

bool SeekcamShowStop() {
  Stream().Stop();
  // Spare pictures are of use only while frames come.
  SparePictures().Clear();
  return true;
}

std::string SeekcamShowEndpoint() {
  ImageStream& stream = Stream();
  std::lock_guard<std::mutex> lock(stream.endpoint_mutex);
  return stream.endpoint;
}

void ImageDeframer(const unsigned char* bytes, std::size_t count) {
  ImageStream& stream = Stream();
  if (!stream.deframer) {
    try {
      stream.deframer = std::make_unique<LegacyImageDeframer>();
    } catch (...) {
      return;
    }
  }
  stream.deframer->Feed(bytes, count, DecodeSink, nullptr);
}

bool DecodeLegacyFrame(const unsigned char* picture, std::size_t size) {
  std::lock_guard<std::mutex> lock(DecodeMutex());
  // A spare picture nobody else holds is written again; published pixels that a host still refers
  // to never are.
  cv::Mat pixels = SparePictures().Take();
  if (!pixels.isContinuous() || pixels.total() * pixels.elemSize() != kOutputBytes) {
    pixels.release();
  }
  try {
    if (pixels.empty()) pixels.create(1, static_cast<int>(kOutputBytes), CV_8UC1);
    pixels = pixels.reshape(1, 1);
  } catch (...) {
    return false;
  }
  std::size_t written = kOutputBytes;
  int width = kFrameWidth;
  int height = kFrameHeight;
  if (!JpegMemoryDecoder(picture, size, pixels.data, &written, &width, &height)) {
    SparePictures().Give(std::move(pixels));
    return false;
  }
  cv::Mat frame = pixels.colRange(0, width * height * 3).reshape(3, height);
  pixels.release();
  // A frame dropped from a full ring gives its pixels to the next decode.
  cv::Mat dropped;
  if (FrameRing().Push(std::move(frame), dropped)) SparePictures().Give(std::move(dropped));
  return true;
}

bool GetNextFrame(cv::Mat& out) { return FrameRing().Pop(out, 1); }

bool WaitForNextFrame(cv::Mat& out, int timeout_ms, const std::atomic<bool>& go_on) {
  return FrameRing().Pop(out, timeout_ms, go_on);
}

void WakeFrameWaiters() { FrameRing().WakeAll(); }

void RecycleFrame(cv::Mat&& frame) { SparePictures().Give(std::move(frame)); }
