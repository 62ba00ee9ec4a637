// Link to the firmware camera add-on: discovery, commands and the video stream of picture frames.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DeviceTypes.h"
#include "ErrorType.h"
#include "ImageWithSmr.h"
#include "LaserTrackerCameraCommunication.pb.h"
#include "camera/PictureBufferPool.h"
#include "core/Communication.h"
#include "core/LogMacros.h"
#include "core/RingBuffer.h"

namespace tovik::lt {

class Logger;

// The camera's protobuf link on the shared transport (Communication): discovery by broadcast on
// UDP 4576 when no address is given, one command at a time on TCP 4577 (each acknowledged within
// 3 s), and VideoData frames on TCP 4578, read by a receive thread of its own that decodes each
// picture and puts it with its reflector positions into the frame ring.
//
// Pictures: JPEG (starting FF D8 FF; libjpeg, straight into blue, green, red order) or PNG
// (starting with the PNG signature; decoded into 8-bit blue, green, red, grey and alpha dropped);
// the header's width and height must each be 1 to 4096 with at most 16 MiB of pixels, else the
// frame is dropped before any pixel memory is taken. Anything else, and a frame whose x and y
// lists differ in length, is dropped too. A dropped frame is logged; the stream goes on.
//
// Memory: pictures decode into spare pictures handed back through RecyclePicture when nobody else
// holds them (see PictureBufferPool), else into fresh memory. At most kFrameRingCapacity frames
// wait in the ring, and PictureBufferPool::kCapacity spare pictures besides.
//
// Results of the commands: Success, or CommunicationFailed when the command cannot be sent, is
// not acknowledged in time, or the acknowledgement names another method or says no (NextSMR's
// "no" is MultiSmrMeasurementFinished). A closing device bounds the waits (LimitReplyWaits):
// past its limit a command is still written, and not awaited.
//
// Thread: every member may be called from any thread but the receive thread. Commands are
// serialised by the transport (one outstanding at a time); Connect, Disconnect, StartVideoStream
// and StopVideoStream are serialised among themselves.
class CameraFirmwareCommunication : public common::Communication {
 public:
  static constexpr int kDiscoveryPort = 4576;
  static constexpr int kCommandPort = 4577;
  static constexpr int kVideoPort = 4578;
  static constexpr int kCommandReceiveTimeoutMs = 3000;
  static constexpr int kVideoReceiveTimeoutMs = 5000;
  static constexpr int kAckTimeoutS = 3;
  // Frames kept while the consumer does not take them; a full ring drops its oldest frame.
  static constexpr std::int32_t kFrameRingCapacity = 60;
  // Largest picture side and pixel memory accepted from the camera.
  static constexpr int kMaxPictureSide = 4096;
  static constexpr std::size_t kMaxPictureBytes = 16u << 20;

  using FrameRing = RingBuffer<ImageWithSmr, kFrameRingCapacity>;

  // Keeps the sockets (broadcast, commands, video) and the Logger; opens nothing.
  CameraFirmwareCommunication(std::shared_ptr<common::SimpleBroadcastSocket> broadcast_socket,
                              std::shared_ptr<common::SimpleTCPClientSocket> command_socket,
                              std::shared_ptr<common::SimpleTCPClientSocket> video_socket,
                              std::shared_ptr<Logger> logger);
  // Disconnects when connected.
  ~CameraFirmwareCommunication() override;

  // Opens the command connection to the camera at address, or to the camera that answers the
  // discovery broadcast when address is empty. Success (also when already connected: nothing new
  // is opened), FailedToDiscoverIpAddress, FailedToConnectToFirmware. Lifts a reply limit.
  ErrorType Connect(const std::string& address);
  // Stops the video stream when it runs and closes the command connection. Always Success.
  ErrorType Disconnect();
  // From now until the next Connect, a command's acknowledgement is awaited until `deadline` at
  // most (never longer than kAckTimeoutS), also that of a command already waiting, whose turn on
  // the connection a closing command would otherwise wait out first; a command asked at or past it is written and not
  // awaited (CommunicationFailed; a stop of the video written so counts as done). The device's
  // closing sets it, so a camera that hangs with its tracker cannot hold the Disconnect up.
  // Thread: any.
  void LimitReplyWaits(std::chrono::steady_clock::time_point deadline);

  // Asks the camera to stream, connects the video connection and starts the receive thread.
  // Success (also when already streaming), CommunicationFailed, FailedToConnectToRealTimeDataPort
  // (the camera is then told to stop again, best effort).
  ErrorType StartVideoStream();
  // Ends the receive thread (within about 100 ms), closes the video connection and empties the
  // ring, then asks the camera to stop. Success, or CommunicationFailed when the camera did not
  // acknowledge the stop: the link then still counts as streaming and a later call asks again.
  ErrorType StopVideoStream();

  // Width and height of the frames: the acknowledgement must carry exactly two floats, else
  // CommunicationFailed with the outputs untouched.
  ErrorType GetDisplayResolution(float& width, float& height);
  // The camera's version text; an empty text in the acknowledgement leaves `version` as it was.
  ErrorType GetVersionNumber(std::string& version);
  // 1, 2, 3 and 4 become SingleSMR, MultiSMR, ManualSMR and TrackCalibration; others Idle.
  ErrorType SetOpMode(SeekcamOperationMode mode);
  // Moves a multi-SMR run to the next reflector: Success, MultiSmrMeasurementFinished (the camera
  // has none left), CommunicationFailed.
  ErrorType NextSMR();
  // A click at (x, y), fractions of the frame's width and height, sent as they are.
  ErrorType UserClick(float x, float y);
  // Nothing to do for this camera: Success.
  ErrorType SetReflectorType(const SeekcamReflectorType& type);

  // One exchange of `method`: false when it failed (logged). The forms take the acknowledgement's
  // floats (appended), its text (replacing `text` when not empty) or send an operation mode.
  bool ProcessCommand(TrackerCameraCommunication::MethodId method,
                      const std::vector<float>& parameters, std::vector<float>& results);
  bool ProcessCommand(TrackerCameraCommunication::MethodId method,
                      const std::vector<float>& parameters, std::string& text);
  bool ProcessCommand(TrackerCameraCommunication::MethodId method,
                      const std::vector<float>& parameters, SeekcamOperationMode mode);
  // True when the acknowledgement answers `expected` and says yes (each refusal logged).
  bool ProcessAck(const TrackerCameraCommunication::Acknowledgement& ack,
                  TrackerCameraCommunication::MethodId expected);

  // Decodes one VideoData and pushes the frame into the ring; false when it is dropped.
  bool ProcessVideoStream(const TrackerCameraCommunication::VideoData& video);
  // One frame as the video connection delivers it (4-byte length prefix, then VideoData bytes):
  // parsed and handed to ProcessVideoStream. False when it is dropped.
  bool HandleVideoFrame(const std::uint8_t* frame, std::size_t size);
  // Decodes a JPEG or PNG picture under the limits above into an 8-bit, 3-channel image in blue,
  // green, red order; false (image untouched) when it is neither, too large or does not decode.
  static bool DecodePicture(const std::string& bytes, cv::Mat& image);
  // The same into `picture`, whose pixels are reused when their size and type fit. The caller must
  // be their only holder (PictureBufferPool::IsSoleOwner); on failure `picture` is unspecified.
  static bool DecodePictureInto(const std::string& bytes, cv::Mat& picture);
  // Hands a published frame's picture back for the next frame to decode into; kept only when
  // nobody else holds its pixels. Thread: any (the consumer of the ring, after publishing).
  void RecyclePicture(cv::Mat&& picture) { spare_pictures_.Give(std::move(picture)); }

  // The ring the receive thread fills; CameraFrameProcessor's video thread empties it.
  FrameRing& FrameRingBuffer() { return *frame_ring_; }

  bool IsConnected() const { return connected_.load(); }
  bool IsStreaming() const { return streaming_.load(); }
  // True while the receive thread runs (it ends by itself when the video connection is lost).
  bool IsReceiving() const { return receive_active_.load(); }

 private:
  // The component's own logger, looked up for one operation.
  common::LoggerHandle Log() const;
  // kWritten: sent past the reply limit, not awaited.
  enum class ExchangeResult { kAcknowledged, kRefused, kFailed, kWritten };

  ExchangeResult Exchange(const TrackerCameraCommunication::Commands& request,
                          TrackerCameraCommunication::Acknowledgement& ack);
  ErrorType StopVideoStreamLocked();
  void DataProc();

  std::unique_ptr<FrameRing> frame_ring_;
  PictureBufferPool spare_pictures_;
  std::atomic<bool> streaming_{false};
  std::atomic<bool> receive_running_{false};
  std::atomic<bool> receive_active_{false};
  std::thread receive_thread_;
  std::atomic<bool> connected_{false};
  // LimitReplyWaits's deadline in steady-clock nanoseconds; kNoReplyLimit when none.
  static constexpr std::int64_t kNoReplyLimit = INT64_MAX;
  std::atomic<std::int64_t> reply_limit_ns_{kNoReplyLimit};
  std::string camera_address_;
  std::mutex state_mutex_;  // serialises Connect, Disconnect, StartVideoStream, StopVideoStream
  std::shared_ptr<Logger> logger_;
};

}  // namespace tovik::lt
