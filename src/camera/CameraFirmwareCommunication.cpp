// Link to the firmware camera add-on: discovery, commands and the video stream of picture frames.
#include "camera/CameraFirmwareCommunication.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "camera/JpegDecoder.h"
#include "core/LogMacros.h"
#include "core/Logger.h"

namespace tovik::lt {

namespace tcc = TrackerCameraCommunication;

namespace {

// A progressive picture can announce any number of scans, each a full pass over the picture; a
// camera frame needs a handful.
constexpr int kMaxJpegScans = 64;

// Used only to put a method's protobuf name into log lines.
const std::string& MethodName(tcc::MethodId method) { return tcc::MethodId_Name(method); }

// Each camera-side mode is matched by hand; any other SeekcamOperationMode value falls through to
// the camera's Idle.
tcc::SeekcamOpMode ToCameraOpMode(SeekcamOperationMode mode) {
  switch (mode) {
    case SeekcamOperationMode::SingleSmr: return tcc::SingleSMR;
    case SeekcamOperationMode::MultiSmr: return tcc::MultiSMR;
    case SeekcamOperationMode::ManualSelectSmr: return tcc::ManualSMR;
    case SeekcamOperationMode::TrackCalibration: return tcc::TrackCalibration;
    default: return tcc::Idle;
  }
}

// Pictures are told apart by their first bytes.
constexpr unsigned char kJpegSignature[3] = {0xFF, 0xD8, 0xFF};
constexpr unsigned char kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// The signature and the IHDR chunk's length, name, width and height.
constexpr std::size_t kPngHeaderSize = 24;

// Reads four bytes most significant first, as PNG stores its header numbers: bytes 00 00 01 00
// give 256.
std::uint32_t BigEndian32(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// Rows go into a picture made to the header's size (the picture's own pixels when they fit); a
// picture that cannot be made is refused.
unsigned char* IntoPicture(void* context, int width, int height) {
  // The context is the cv::Mat that DecodePictureInto hands to DecodeJpeg; the decoder calls this
  // once it knows the header's width and height.
  cv::Mat& picture = *static_cast<cv::Mat*>(context);
  try {
    // cv::Mat::create keeps the existing buffer when size and type already match, so a recycled
    // spare picture of the same size takes no new memory.
    picture.create(height, width, CV_8UC3);
  } catch (...) {
    // Any exception from create, such as a failed allocation, becomes a null return, the refusal
    // the comment above describes.
    return nullptr;
  }
  return picture.data;
}

}  // namespace

// The base receives a copy of `logger` before it is moved into logger_. Base classes initialise
// before members, so the move cannot empty the pointer the base gets.
CameraFirmwareCommunication::CameraFirmwareCommunication(
    std::shared_ptr<common::SimpleBroadcastSocket> broadcast_socket,
    std::shared_ptr<common::SimpleTCPClientSocket> command_socket,
    std::shared_ptr<common::SimpleTCPClientSocket> video_socket, std::shared_ptr<Logger> logger)
    : common::Communication(std::move(broadcast_socket), std::move(command_socket),
                            std::move(video_socket), logger, common::kMaxVideoFrameLength),
      frame_ring_(std::make_unique<FrameRing>()),
      logger_(std::move(logger)) {}

CameraFirmwareCommunication::~CameraFirmwareCommunication() {
  // Disconnect already stops the stream when connected. The lines below cover a receive thread
  // that is still running once the stream counts as stopped.
  Disconnect();
  // A receive thread left by a failed stop must not outlive the object.
  receive_running_.store(false);
  // Closing the video connection wakes a blocked receive, so the join does not wait out the 5 s
  // receive time-out.
  DisconnectDataClient();
  if (receive_thread_.joinable()) receive_thread_.join();
}

ErrorType CameraFirmwareCommunication::Connect(const std::string& address) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  // The limit is lifted before the already-connected check, so a Connect on a live link also
  // restores full waits. The time_point max passed to CapReplyWaits sets no cap.
  reply_limit_ns_.store(kNoReplyLimit);
  CapReplyWaits(std::chrono::steady_clock::time_point::max());
  // An already open link returns here, before `address` is stored, so a different address given
  // now is ignored.
  if (connected_.load()) return ErrorType::Success;
  const auto log = Log();
  camera_address_ = address;
  bool connected = false;
  if (!address.empty()) {
    connected = ConnectCommandClient(kCommandPort, kCommandReceiveTimeoutMs, address.c_str());
  } else {
    tcc::Commands request;
    request.set_method(tcc::BroadcastCamera);
    tcc::Acknowledgement reply;
    // Records that an answer came, so a refusal already logged by ProcessAck is not logged again
    // as a discovery failure.
    bool replied = false;
    const bool accepted =
        BroadcastRequest(request, reply, kDiscoveryPort, [&](const tcc::Acknowledgement& ack) {
          replied = true;
          return ProcessAck(ack, tcc::BroadcastCamera);
        });
    if (!accepted) {
      if (!replied) BEAMHOST_LOG_ERROR(log, "Camera IP discovery failed");
      return ErrorType::FailedToDiscoverIpAddress;
    }
    // camera_address_ stays empty after discovery, so this call and later video connections pass
    // no host.
    connected = ConnectCommandClient(kCommandPort, kCommandReceiveTimeoutMs, nullptr);
  }
  if (!connected) return ErrorType::FailedToConnectToFirmware;
  // A fresh link never starts in the streaming state, whatever an earlier link left behind.
  streaming_.store(false);
  connected_.store(true);
  return ErrorType::Success;
}

ErrorType CameraFirmwareCommunication::Disconnect() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (!connected_.load()) return ErrorType::Success;
  // The stop's result is ignored: streaming_ is cleared and the link closes either way.
  StopVideoStreamLocked();
  // A camera that did not acknowledge the stop keeps its stream; the link is closed regardless.
  streaming_.store(false);
  DisconnectCommandClient();
  connected_.store(false);
  return ErrorType::Success;
}

void CameraFirmwareCommunication::LimitReplyWaits(std::chrono::steady_clock::time_point deadline) {
  // Stored as nanoseconds since the steady clock's epoch, the same scale Exchange uses to compute
  // the time left.
  reply_limit_ns_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
  // A command already waiting (a host's click) ends by then too, and frees the connection.
  CapReplyWaits(deadline);
}

ErrorType CameraFirmwareCommunication::StartVideoStream() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (streaming_.load()) return ErrorType::Success;
  const auto log = Log();
  std::vector<float> none;
  // The camera is told to stream before the video connection is opened. A failure here leaves no
  // connection or thread to undo.
  if (!ProcessCommand(tcc::StartVideo, {}, none)) return ErrorType::CommunicationFailed;
  const char* host = camera_address_.empty() ? nullptr : camera_address_.c_str();
  // A thread left by an earlier stream (its connection was lost) is done; it must be joined
  // before the handle is reused.
  if (receive_thread_.joinable()) receive_thread_.join();
  bool started = ConnectDataClient(kVideoPort, kVideoReceiveTimeoutMs, host);
  if (started) {
    // Both flags are set before the thread starts, so DataProc's loop does not end at once and
    // IsReceiving is true on return.
    receive_running_.store(true);
    receive_active_.store(true);
    try {
      receive_thread_ = std::thread(&CameraFirmwareCommunication::DataProc, this);
    } catch (const std::system_error&) {
      receive_running_.store(false);
      receive_active_.store(false);
      DisconnectDataClient();
      started = false;
    }
  }
  if (!started) {
    // The camera has been told to stream to a connection that is not there.
    ProcessCommand(tcc::StopVideo, {}, none);
    return ErrorType::FailedToConnectToRealTimeDataPort;
  }
  streaming_.store(true);
  return ErrorType::Success;
}

ErrorType CameraFirmwareCommunication::StopVideoStream() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return StopVideoStreamLocked();
}

// The caller must hold state_mutex_. Disconnect calls this under its own lock, and std::mutex
// cannot be locked twice by one thread.
ErrorType CameraFirmwareCommunication::StopVideoStreamLocked() {
  if (!streaming_.load()) return ErrorType::Success;
  // Closing the video connection wakes the receive thread at once, instead of after its 5 s
  // receive time-out.
  receive_running_.store(false);
  // The flag is cleared before the connection closes, so the failed receive in DataProc sees false
  // and breaks instead of logging a lost connection.
  DisconnectDataClient();
  if (receive_thread_.joinable()) receive_thread_.join();
  // The ring and pool are emptied only after the join, so no push from the receive thread can race
  // the clearing.
  frame_ring_->Clear();
  spare_pictures_.Clear();
  tcc::Commands request;
  request.set_method(tcc::StopVideo);
  tcc::Acknowledgement ack;
  // Exchange is called directly, not through ProcessCommand, because a stop that was only written
  // must be told apart from a failure.
  const ExchangeResult result = Exchange(request, ack);
  // A stop written past the reply limit is not asked again: the link is closing.
  if (result == ExchangeResult::kAcknowledged || result == ExchangeResult::kWritten) {
    streaming_.store(false);
  }
  // A stop that was written but not awaited clears streaming_ yet still reports
  // CommunicationFailed.
  return result == ExchangeResult::kAcknowledged ? ErrorType::Success
                                                 : ErrorType::CommunicationFailed;
}

ErrorType CameraFirmwareCommunication::GetDisplayResolution(float& width, float& height) {
  std::vector<float> results;
  if (!ProcessCommand(tcc::GetDisplayResolution, {}, results)) {
    return ErrorType::CommunicationFailed;
  }
  // The check runs before any output is written, so a wrong count leaves width and height as they
  // were.
  if (results.size() != 2) {
    BEAMHOST_LOG_ERROR(Log(), "Display resolution acknowledged with {} values instead of 2",
                       results.size());
    return ErrorType::CommunicationFailed;
  }
  width = results[0];
  height = results[1];
  return ErrorType::Success;
}

ErrorType CameraFirmwareCommunication::GetVersionNumber(std::string& version) {
  return ProcessCommand(tcc::GetVersionNumber, {}, version) ? ErrorType::Success
                                                            : ErrorType::CommunicationFailed;
}

ErrorType CameraFirmwareCommunication::SetOpMode(SeekcamOperationMode mode) {
  return ProcessCommand(tcc::SetOpMode, {}, mode) ? ErrorType::Success
                                                  : ErrorType::CommunicationFailed;
}

ErrorType CameraFirmwareCommunication::NextSMR() {
  tcc::Commands request;
  request.set_method(tcc::NextSMR);
  tcc::Acknowledgement ack;
  switch (Exchange(request, ack)) {
    case ExchangeResult::kAcknowledged: return ErrorType::Success;
    // kRefused means the acknowledgement named NextSMR but said no; any other failure is a
    // communication error.
    case ExchangeResult::kRefused: return ErrorType::MultiSmrMeasurementFinished;
    case ExchangeResult::kFailed:
    case ExchangeResult::kWritten: break;
  }
  return ErrorType::CommunicationFailed;
}

ErrorType CameraFirmwareCommunication::UserClick(float x, float y) {
  std::vector<float> none;
  return ProcessCommand(tcc::UserClick, {x, y}, none) ? ErrorType::Success
                                                      : ErrorType::CommunicationFailed;
}

// The reflector type is not sent to the camera.
ErrorType CameraFirmwareCommunication::SetReflectorType(const SeekcamReflectorType&) {
  return ErrorType::Success;
}

CameraFirmwareCommunication::ExchangeResult CameraFirmwareCommunication::Exchange(
    const tcc::Commands& request, tcc::Acknowledgement& ack) {
  const auto log = Log();
  const tcc::MethodId method = request.method();
  BEAMHOST_LOG_TRACE(log, "Command method received: {}", MethodName(method));
  // The wait is the smaller of 3 s and the time left to the limit. With a limit 1.2 s away it is
  // 1.2 s; with a limit already passed it is zero or negative.
  std::chrono::nanoseconds wait = std::chrono::seconds(kAckTimeoutS);
  const std::int64_t limit = reply_limit_ns_.load();
  if (limit != kNoReplyLimit) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    wait = std::min(wait, std::chrono::nanoseconds(limit - now));
  }
  // At or past the limit, the framed request is sent straight away without waiting for the
  // acknowledgement.
  if (wait <= std::chrono::nanoseconds(0)) {
    // The camera that comes back reads it; the closing device does not wait for it.
    std::vector<std::uint8_t> frame;
    // A length of zero or less means the request could not be framed, so nothing is sent.
    int length = common::FrameMessage(request, frame);
    if (length <= 0 || !SendPacket(frame.data(), length)) {
      BEAMHOST_LOG_ERROR(log, "Camera command {} could not be written", MethodName(method));
      return ExchangeResult::kFailed;
    }
    BEAMHOST_LOG_WARN(log, "Camera command {} written, its acknowledgement not awaited",
                      MethodName(method));
    return ExchangeResult::kWritten;
  }
  const common::CommunicationError error = SendRequest(request, ack, wait);
  if (error != common::CommunicationError::Success) {
    BEAMHOST_LOG_ERROR(log,
                       "Error in serialize, send and wait for acknowledgement in camera command "
                       "{}, Communication error: {}",
                       MethodName(method), error);
    return ExchangeResult::kFailed;
  }
  if (!ProcessAck(ack, method)) {
    BEAMHOST_LOG_ERROR(log, "Error in processing acknowledgement for camera command {}",
                       MethodName(method));
    // An acknowledgement for the right method that says no is a refusal. One for a different
    // method counts as a failure.
    return ack.method() == method ? ExchangeResult::kRefused : ExchangeResult::kFailed;
  }
  BEAMHOST_LOG_TRACE(log, "Camera command processed successfully: {}", MethodName(method));
  return ExchangeResult::kAcknowledged;
}

bool CameraFirmwareCommunication::ProcessCommand(tcc::MethodId method,
                                                 const std::vector<float>& parameters,
                                                 std::vector<float>& results) {
  tcc::Commands request;
  request.set_method(method);
  for (float value : parameters) request.add_parameters(value);
  tcc::Acknowledgement ack;
  if (Exchange(request, ack) != ExchangeResult::kAcknowledged) return false;
  // Values are appended, so anything already in `results` stays in front of them.
  results.insert(results.end(), ack.parameters().begin(), ack.parameters().end());
  return true;
}

bool CameraFirmwareCommunication::ProcessCommand(tcc::MethodId method,
                                                 const std::vector<float>& parameters,
                                                 std::string& text) {
  tcc::Commands request;
  request.set_method(method);
  for (float value : parameters) request.add_parameters(value);
  tcc::Acknowledgement ack;
  if (Exchange(request, ack) != ExchangeResult::kAcknowledged) return false;
  // An empty text leaves `text` as it was.
  if (!ack.parameter_string().empty()) text = ack.parameter_string();
  return true;
}

bool CameraFirmwareCommunication::ProcessCommand(tcc::MethodId method,
                                                 const std::vector<float>& parameters,
                                                 SeekcamOperationMode mode) {
  tcc::Commands request;
  request.set_method(method);
  for (float value : parameters) request.add_parameters(value);
  // The mode travels in its own field of the request, besides any float parameters.
  request.set_opmode(ToCameraOpMode(mode));
  tcc::Acknowledgement ack;
  return Exchange(request, ack) == ExchangeResult::kAcknowledged;
}

bool CameraFirmwareCommunication::ProcessAck(const tcc::Acknowledgement& ack,
                                             tcc::MethodId expected) {
  const auto log = Log();
  if (ack.method() != expected) {
    BEAMHOST_LOG_ERROR(log, "Method received wrong in acknowledgement, expected: {}, received: {}",
                       MethodName(expected), MethodName(ack.method()));
    return false;
  }
  // A matching method with success false returns false after this log.
  if (!ack.success()) BEAMHOST_LOG_ERROR(log, "Received false in acknowledgement");
  BEAMHOST_LOG_TRACE(log, "Acknowledgement received for method: {}", MethodName(expected));
  return ack.success();
}

bool CameraFirmwareCommunication::DecodePicture(const std::string& bytes, cv::Mat& image) {
  // Decoding into a local picture leaves `image` untouched when decoding fails.
  cv::Mat picture;
  if (!DecodePictureInto(bytes, picture)) return false;
  image = std::move(picture);
  return true;
}

bool CameraFirmwareCommunication::DecodePictureInto(const std::string& bytes, cv::Mat& picture) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() >= sizeof(kJpegSignature) &&
      std::memcmp(data, kJpegSignature, sizeof(kJpegSignature)) == 0) {
    JpegLimits limits;
    limits.max_side = kMaxPictureSide;
    limits.max_bytes = kMaxPictureBytes;
    limits.max_scans = kMaxJpegScans;
    return DecodeJpeg(data, bytes.size(), JpegChannelOrder::BlueFirst, limits, IntoPicture,
                      &picture);
  }
  // The size a PNG's header claims is checked before the decoder takes any pixel memory.
  if (bytes.size() < kPngHeaderSize || std::memcmp(data, kPngSignature, sizeof(kPngSignature)) != 0 ||
      std::memcmp(data + 12, "IHDR", 4) != 0) {
    return false;
  }
  const std::uint32_t width = BigEndian32(data + 16);
  const std::uint32_t height = BigEndian32(data + 20);
  if (width < 1 || height < 1 || width > static_cast<std::uint32_t>(kMaxPictureSide) ||
      height > static_cast<std::uint32_t>(kMaxPictureSide) ||
      std::size_t{width} * height * 3 > kMaxPictureBytes) {
    return false;
  }
  try {
    // The matrix wraps the received bytes without copying them. The const_cast only satisfies the
    // constructor's signature, since imdecode just reads its input.
    const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8UC1,
                          const_cast<unsigned char*>(data));
    // Passing `picture` as the destination lets imdecode reuse its pixels. IMREAD_COLOR yields
    // 8-bit blue, green, red, and IMREAD_IGNORE_ORIENTATION keeps the rows as stored.
    cv::imdecode(encoded, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION, &picture);
  } catch (...) {
    return false;
  }
  // The result is checked against the header's size and type, so an empty or different picture
  // from imdecode counts as a failure.
  return picture.type() == CV_8UC3 && picture.cols == static_cast<int>(width) &&
         picture.rows == static_cast<int>(height);
}

bool CameraFirmwareCommunication::ProcessVideoStream(const tcc::VideoData& video) {
  const auto log = Log();
  const auto& x = video.smr().x();
  const auto& y = video.smr().y();
  if (x.size() != y.size()) {
    BEAMHOST_LOG_ERROR(log, "Reflector lists of different lengths ({} x, {} y), frame dropped",
                       x.size(), y.size());
    return false;
  }
  ImageWithSmr frame;
  // Take may return a picture without pixels; the decode then allocates fresh memory.
  frame.image = spare_pictures_.Take();
  if (!DecodePictureInto(video.image(), frame.image)) {
    // The picture goes back even after a failed decode; the pool keeps it only when it is the sole
    // holder.
    spare_pictures_.Give(std::move(frame.image));
    BEAMHOST_LOG_ERROR(log, "Failed to decode the image");
    return false;
  }
  frame.smr.x.assign(x.begin(), x.end());
  frame.smr.y.assign(y.begin(), y.end());
  // A frame dropped from a full ring gives its picture to the next decode.
  ImageWithSmr dropped;
  // Push returns true only when a full ring evicted its oldest frame into `dropped`.
  if (frame_ring_->Push(std::move(frame), dropped)) spare_pictures_.Give(std::move(dropped.image));
  return true;
}

bool CameraFirmwareCommunication::HandleVideoFrame(const std::uint8_t* frame, std::size_t size) {
  tcc::VideoData video;
  // The 4-byte length prefix is read and checked by ParseLengthPrefixed before the VideoData bytes
  // are parsed.
  if (!ParseLengthPrefixed(video, frame, size)) {
    BEAMHOST_LOG_ERROR(Log(), "Failed to deserialize video data");
    return false;
  }
  return ProcessVideoStream(video);
}

void CameraFirmwareCommunication::DataProc() {
  // Runs on the receive thread until a stop clears receive_running_ or the video connection is
  // lost. Each received frame is handled in place.
  while (receive_running_.load()) {
    const std::uint8_t* frame = nullptr;
    std::size_t size = 0;
    if (!ReceiveFrame(frame, size)) {
      if (!receive_running_.load()) break;  // woken by a stop
      if (IsDataConnectionLost()) {
        // Reading on would only fail again at full speed; the next StartVideoStream reconnects.
        BEAMHOST_LOG_ERROR(Log(), "Video connection lost, the receive thread ends");
        break;
      }
      continue;  // the receive time-out or an empty frame: keep waiting
    }
    HandleVideoFrame(frame, size);
  }
  // Cleared on every way out of the loop, so IsReceiving also turns false when the thread ends by
  // itself.
  receive_active_.store(false);
}

common::LoggerHandle CameraFirmwareCommunication::Log() const {
  // Without a Logger, a null name is passed to FetchLogger.
  return common::FetchLogger(logger_ ? logger_->GetCamCommLoggerName() : nullptr);
}

}  // namespace tovik::lt
