// The firmware camera link against the simulated camera: discovery, commands and the video stream.
#include "camera/CameraFirmwareCommunication.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "camera_sim/CameraSimulator.h"
#include "core/SimpleBroadcastSocket.h"
#include "core/SimpleTCPClientSocket.h"
#include "support/WaitUntil.h"
#include "support/DeviceFixture.h"
#include "support/TrackerLinkFixture.h"

namespace {

namespace tcc = TrackerCameraCommunication;
using tovik::lt::CameraFirmwareCommunication;
using tovik::lt::ErrorType;
using tovik::lt::ImageWithSmr;
using tovik::lt::SeekcamOperationMode;
using tovik::sim::CameraMethodBehaviour;
using tovik::sim::CameraSimulator;
using tovik::sim::CameraSimulatorOptions;
using tovik::sim::ScriptedSmr;
using tovik::sim::VideoFault;
using Clock = std::chrono::steady_clock;

std::vector<ScriptedSmr> ThreeSmrs() {
  return {{0, 0, 0, 0.25f, 0.5f}, {0, 0, 0, 0.5f, 0.25f}, {0, 0, 0, 0.75f, 0.75f}};
}

// Fixture for the link tests: every test starts with a simulated camera on default options,
// scripted with ThreeSmrs, and the link is built lazily by Link(), so a test can restart the
// camera with other options before the link first reaches it.
class CameraLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { StartCamera(CameraSimulatorOptions{}); }

  // Restarts the simulator with `options` and the same three scripted reflectors; the script is
  // set before Start, so the first frames already carry them.
  void StartCamera(CameraSimulatorOptions options) {
    // The old simulator is released before the new one is made, so the two never exist at the same
    // time.
    camera_.reset();
    camera_ = std::make_unique<CameraSimulator>(options);
    // Reflectors are scripted before Start so no frame goes out without them.
    camera_->SetScript(ThreeSmrs());
    ASSERT_TRUE(camera_->Start());
  }

  // Built on first use with one broadcast socket, which discovery uses when Connect gets an empty
  // address, and two TCP client sockets; the same link then serves the rest of the test.
  CameraFirmwareCommunication& Link() {
    if (!link_) {
      link_ = std::make_unique<CameraFirmwareCommunication>(
          std::make_shared<tovik::common::SimpleBroadcastSocket>(),
          std::make_shared<tovik::common::SimpleTCPClientSocket>(),
          std::make_shared<tovik::common::SimpleTCPClientSocket>(),
          tovik::testing::MakeTestLogger());
    }
    return *link_;
  }

  // Takes the next frame from the ring, waiting up to `limit`.
  bool NextFrame(ImageWithSmr& frame, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // Pop's limit is an int of milliseconds, so a limit of zero takes only a frame already
    // waiting; the ring test relies on that.
    return Link().FrameRingBuffer().Pop(frame, static_cast<int>(limit.count()));
  }

  // A frame as the camera draws it: its size, three positions, a blue background.
  static void ExpectGoodFrame(const ImageWithSmr& frame) {
    // The layout is asserted before at<cv::Vec3b> reads pixels, and the list sizes before index 1
    // is read, so a bad frame stops this check instead of reading outside the data.
    ASSERT_EQ(frame.image.type(), CV_8UC3);
    EXPECT_EQ(frame.image.cols, 320);
    EXPECT_EQ(frame.image.rows, 240);
    ASSERT_EQ(frame.smr.x.size(), 3u);
    ASSERT_EQ(frame.smr.y.size(), 3u);
    EXPECT_FLOAT_EQ(frame.smr.x[1], 0.5f);
    EXPECT_FLOAT_EQ(frame.smr.y[1], 0.25f);
    // Blue first: the background is blue 200, green 60, red 20.
    const cv::Vec3b corner = frame.image.at<cv::Vec3b>(5, 5);
    EXPECT_NEAR(corner[0], 200, 12);
    EXPECT_NEAR(corner[1], 60, 12);
    EXPECT_NEAR(corner[2], 20, 12);
    // The spot of the second reflector is drawn where its position says.
    const cv::Vec3b spot = frame.image.at<cv::Vec3b>(60, 160);
    EXPECT_GT(spot[0], 220);
    EXPECT_GT(spot[2], 220);
  }

  // Connects straight to the loopback address, skipping discovery, then asks for video.
  void StartStreaming() {
    ASSERT_EQ(Link().Connect("127.0.0.1"), ErrorType::Success);
    ASSERT_EQ(Link().StartVideoStream(), ErrorType::Success);
  }

  std::unique_ptr<CameraSimulator> camera_;
  // Declared after camera_, so it is destroyed first: the link closes its connections while the
  // simulator still runs.
  std::unique_ptr<CameraFirmwareCommunication> link_;
};

// A second Connect on a connected link succeeds without a new connection, so the simulator still
// counts one command client.
TEST_F(CameraLinkTest, ConnectWhileConnectedOpensNothingNew) {
  ASSERT_EQ(Link().Connect("127.0.0.1"), ErrorType::Success);
  ASSERT_TRUE(camera_->WaitForCommandClient(true, std::chrono::seconds(5)));
  EXPECT_EQ(Link().Connect("127.0.0.1"), ErrorType::Success);
  EXPECT_EQ(camera_->CommandConnections(), 1u);
  EXPECT_EQ(Link().Disconnect(), ErrorType::Success);
  EXPECT_TRUE(camera_->WaitForCommandClient(false, std::chrono::seconds(5)));
}

// The empty address makes the link discover the camera by broadcast; at least one discovery
// request must reach the simulator before video connects and a good frame arrives.
TEST_F(CameraLinkTest, DiscoveryConnectsToTheReplierAndItsVideoPort) {
  ASSERT_EQ(Link().Connect(""), ErrorType::Success);
  EXPECT_GE(camera_->DiscoveryRequests(), 1u);
  ASSERT_EQ(Link().StartVideoStream(), ErrorType::Success);
  EXPECT_TRUE(camera_->WaitForVideoClient(true, std::chrono::seconds(5)));
  ImageWithSmr frame;
  ASSERT_TRUE(NextFrame(frame));
  ExpectGoodFrame(frame);
}

struct DiscoveryCase {
  const char* name;
  CameraMethodBehaviour behaviour;
};

void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

class DiscoveryRefusal : public CameraLinkTest,
                         public ::testing::WithParamInterface<DiscoveryCase> {};

// Whether the discovery reply is missing, refused or names another method, the link stays
// disconnected and never opens a command connection.
TEST_P(DiscoveryRefusal, GivesFailedToDiscoverIpAddress) {
  camera_->SetBehaviour(tcc::BroadcastCamera, GetParam().behaviour);
  EXPECT_EQ(Link().Connect(""), ErrorType::FailedToDiscoverIpAddress);
  EXPECT_FALSE(Link().IsConnected());
  EXPECT_EQ(camera_->CommandConnections(), 0u);
}

// Each helper sets one field of a default behaviour, so a case changes only the one thing it
// names.
CameraMethodBehaviour Silent() {
  CameraMethodBehaviour b;
  b.silent = true;
  return b;
}
CameraMethodBehaviour Refusing() {
  CameraMethodBehaviour b;
  b.refuse = true;
  return b;
}
CameraMethodBehaviour NamingMethod(tcc::MethodId method) {
  CameraMethodBehaviour b;
  b.reply_method = method;
  return b;
}
CameraMethodBehaviour Late(std::chrono::milliseconds delay) {
  CameraMethodBehaviour b;
  b.delay = delay;
  return b;
}
CameraMethodBehaviour WithFloats(std::vector<float> floats) {
  CameraMethodBehaviour b;
  b.floats = std::move(floats);
  return b;
}

// The other_method case answers discovery with a reply naming StartVideo, which the link must not
// take for a discovery answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryRefusal,
    ::testing::Values(DiscoveryCase{"silent", Silent()}, DiscoveryCase{"refused", Refusing()},
                      DiscoveryCase{"other_method", NamingMethod(tcc::StartVideo)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CameraLinkTest, CommandsSendAndTakeWhatTheCameraDefines) {
  camera_->SetDisplayResolution(1280.0f, 960.0f);
  camera_->SetVersion("3.2.1");
  ASSERT_EQ(Link().Connect("127.0.0.1"), ErrorType::Success);

  float width = 0.0f, height = 0.0f;
  // The simulator was given 1280 by 960, so both floats come back as set.
  EXPECT_EQ(Link().GetDisplayResolution(width, height), ErrorType::Success);
  EXPECT_EQ(width, 1280.0f);
  EXPECT_EQ(height, 960.0f);

  std::string version = "old";
  EXPECT_EQ(Link().GetVersionNumber(version), ErrorType::Success);
  EXPECT_EQ(version, "3.2.1");
  camera_->SetVersion("");
  EXPECT_EQ(Link().GetVersionNumber(version), ErrorType::Success);
  EXPECT_EQ(version, "3.2.1");  // an empty text leaves the caller's

  // The click's two fractions must reach the camera as exactly two parameters, in order.
  EXPECT_EQ(Link().UserClick(0.5f, 0.25f), ErrorType::Success);
  const auto clicks = camera_->RequestsFor(tcc::UserClick);
  ASSERT_EQ(clicks.size(), 1u);
  ASSERT_EQ(clicks[0].parameters_size(), 2);
  EXPECT_EQ(clicks[0].parameters(0), 0.5f);
  EXPECT_EQ(clicks[0].parameters(1), 0.25f);

  // Each host mode is paired with the camera mode it must go out as; the cast value 9, not among
  // the listed modes, is expected to go out as Idle.
  const std::pair<SeekcamOperationMode, tcc::SeekcamOpMode> modes[] = {
      {SeekcamOperationMode::VideoOnly, tcc::Idle},
      {SeekcamOperationMode::SingleSmr, tcc::SingleSMR},
      {SeekcamOperationMode::MultiSmr, tcc::MultiSMR},
      {SeekcamOperationMode::ManualSelectSmr, tcc::ManualSMR},
      {SeekcamOperationMode::TrackCalibration, tcc::TrackCalibration},
      {static_cast<SeekcamOperationMode>(9), tcc::Idle},
  };
  for (const auto& [mode, wire] : modes) {
    // Requests are cleared each round, so exactly one SetOpMode is seen per mode, and it must
    // carry no parameters.
    camera_->ClearRequests();
    EXPECT_EQ(Link().SetOpMode(mode), ErrorType::Success);
    const auto sent = camera_->RequestsFor(tcc::SetOpMode);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].opmode(), wire) << static_cast<int>(mode);
    EXPECT_EQ(sent[0].parameters_size(), 0);
  }
  EXPECT_EQ(Link().SetReflectorType(tovik::lt::SeekcamReflectorType::NormalTarget),
            ErrorType::Success);
}

struct FrameSize {
  const char* name;
  int width, height;
};

void PrintTo(const FrameSize& c, std::ostream* os) { *os << c.name; }

class DisplayResolution : public CameraLinkTest, public ::testing::WithParamInterface<FrameSize> {};

// The reported display resolution is the size of the frames the camera streams, so a click's
// fractions and the pictures agree.
TEST_P(DisplayResolution, IsTheSizeOfTheStreamedFrames) {
  CameraSimulatorOptions options;
  // A width of zero keeps the simulator's default frame size, so the default case checks that size
  // too.
  if (GetParam().width > 0) {
    options.frame_width = GetParam().width;
    options.frame_height = GetParam().height;
  }
  StartCamera(options);
  StartStreaming();
  ImageWithSmr frame;
  ASSERT_TRUE(NextFrame(frame));
  float width = 0.0f, height = 0.0f;
  ASSERT_EQ(Link().GetDisplayResolution(width, height), ErrorType::Success);
  EXPECT_EQ(width, static_cast<float>(frame.image.cols));
  EXPECT_EQ(height, static_cast<float>(frame.image.rows));
}

INSTANTIATE_TEST_SUITE_P(Sizes, DisplayResolution,
                         ::testing::Values(FrameSize{"default", 0, 0},
                                           FrameSize{"w640_h480", 640, 480},
                                           FrameSize{"w1280_h960", 1280, 960}),
                         [](const auto& info) { return std::string(info.param.name); });

// With three scripted reflectors, two NextSMR calls move the simulator's index from 0 to 2; a
// third reports the measurement finished; a silent camera then gives CommunicationFailed instead.
TEST_F(CameraLinkTest, NextSmrWalksTheScriptThenReportsTheEnd) {
  ASSERT_EQ(Link().Connect("127.0.0.1"), ErrorType::Success);
  EXPECT_EQ(Link().NextSMR(), ErrorType::Success);
  EXPECT_EQ(Link().NextSMR(), ErrorType::Success);
  EXPECT_EQ(camera_->CurrentSmrIndex(), 2u);
  EXPECT_EQ(Link().NextSMR(), ErrorType::MultiSmrMeasurementFinished);
  camera_->SetBehaviour(tcc::NextSMR, Silent());
  EXPECT_EQ(Link().NextSMR(), ErrorType::CommunicationFailed);
}

struct CommandFault {
  const char* name;
  tcc::MethodId method;
  CameraMethodBehaviour behaviour;
};

void PrintTo(const CommandFault& c, std::ostream* os) { *os << c.name; }

class CommandFaults : public CameraLinkTest, public ::testing::WithParamInterface<CommandFault> {};

// Each misbehaviour of the camera gives CommunicationFailed and leaves outputs as they were.
TEST_P(CommandFaults, GiveCommunicationFailed) {
  ASSERT_EQ(Link().Connect("127.0.0.1"), ErrorType::Success);
  camera_->SetBehaviour(GetParam().method, GetParam().behaviour);
  // The elapsed time is bounded at 10 s, which also covers the case whose reply is delayed by 6 s.
  const auto start = Clock::now();
  ErrorType result = ErrorType::Success;
  // Outputs start at sentinels, so any write by a failed command shows.
  float width = -1.0f, height = -1.0f;
  std::string version = "kept";
  switch (GetParam().method) {
    case tcc::GetDisplayResolution: result = Link().GetDisplayResolution(width, height); break;
    case tcc::GetVersionNumber: result = Link().GetVersionNumber(version); break;
    case tcc::SetOpMode: result = Link().SetOpMode(SeekcamOperationMode::MultiSmr); break;
    case tcc::UserClick: result = Link().UserClick(0.1f, 0.2f); break;
    case tcc::StartVideo: result = Link().StartVideoStream(); break;
    // A case whose method has no call here fails the test instead of passing silently.
    default: FAIL();
  }
  EXPECT_EQ(result, ErrorType::CommunicationFailed);
  EXPECT_EQ(width, -1.0f);
  EXPECT_EQ(height, -1.0f);
  EXPECT_EQ(version, "kept");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  // The link is usable afterwards (a late acknowledgement is not taken for the next command).
  camera_->ClearBehaviours();
  if (GetParam().behaviour.delay.count() > 0)
    std::this_thread::sleep_for(GetParam().behaviour.delay);
  EXPECT_EQ(Link().UserClick(0.3f, 0.4f), ErrorType::Success);
}

// The resolution must come as exactly two floats: one or three fail. A SetOpMode reply 6 s late
// must count as none and end the command within 10 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandFaults,
    ::testing::Values(
        CommandFault{"resolution_one_float", tcc::GetDisplayResolution, WithFloats({1280.0f})},
        CommandFault{"resolution_three_floats", tcc::GetDisplayResolution,
                     WithFloats({1.0f, 2.0f, 3.0f})},
        CommandFault{"resolution_silent", tcc::GetDisplayResolution, Silent()},
        CommandFault{"version_refused", tcc::GetVersionNumber, Refusing()},
        CommandFault{"version_other_method", tcc::GetVersionNumber,
                     NamingMethod(tcc::GetDisplayResolution)},
        CommandFault{"opmode_late", tcc::SetOpMode, Late(std::chrono::milliseconds(6000))},
        CommandFault{"click_refused", tcc::UserClick, Refusing()},
        CommandFault{"start_refused", tcc::StartVideo, Refusing()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CameraLinkTest, UndecodableFramesAreDroppedAndTheStreamGoesOn) {
  // Video is paused so all four faults queue ahead of the frames that follow; after the pause
  // ends, the four frames popped must each be whole and good.
  camera_->PauseVideo(true);
  StartStreaming();
  for (VideoFault fault :
       {VideoFault::kHugeDimensions, VideoFault::kMismatchedLists,
        VideoFault::kZeroLength, VideoFault::kGarbage}) {
    camera_->InjectVideoFault(fault);
  }
  camera_->PauseVideo(false);
  // The good frames behind the faults all arrive whole; none of the broken ones does.
  for (int i = 0; i < 4; ++i) {
    ImageWithSmr frame;
    ASSERT_TRUE(NextFrame(frame)) << i;
    ExpectGoodFrame(frame);
  }
  // Dropped frames do not end the receive thread.
  EXPECT_TRUE(Link().IsReceiving());
  EXPECT_EQ(Link().StopVideoStream(), ErrorType::Success);
}

// A camera streaming PNG pictures: each frame arrives with its picture, exact (PNG is lossless).
TEST_F(CameraLinkTest, PngFramesArriveWithTheirPicture) {
  CameraSimulatorOptions options;
  options.png = true;
  StartCamera(options);
  StartStreaming();
  for (int i = 0; i < 3; ++i) {
    ImageWithSmr frame;
    ASSERT_TRUE(NextFrame(frame)) << i;
    ExpectGoodFrame(frame);
    EXPECT_EQ(frame.image.at<cv::Vec3b>(5, 5), cv::Vec3b(200, 60, 20));
    EXPECT_EQ(frame.image.at<cv::Vec3b>(60, 160), cv::Vec3b(255, 255, 255));
  }
  EXPECT_EQ(Link().StopVideoStream(), ErrorType::Success);
}

// Encodes a picture with OpenCV and returns its bytes as a string; a failed encode fails the test.
std::string Encoded(const char* extension, const cv::Mat& picture) {
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(cv::imencode(extension, picture, bytes));
  return std::string(bytes.begin(), bytes.end());
}

// A PNG whose header claims `width` x `height` (its checksum no longer fits).
std::string WithPngSize(std::string png, std::uint32_t width, std::uint32_t height) {
  // In a PNG, the width is the big-endian 32-bit value at bytes 16 to 19 and the height at 20 to
  // 23; 5000 is written as bytes 00 00 13 88. The chunk's CRC is left as it was.
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<char>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<char>(height >> (24 - 8 * i));
  }
  return png;
}

struct PictureCase {
  const char* name;
  std::string bytes;
  bool decodes;
  cv::Vec3b pixel;  // at (1, 2), blue first, when it decodes
  int tolerance = 0;  // JPEG is lossy
};

void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

class PictureForms : public ::testing::TestWithParam<PictureCase> {};

TEST_P(PictureForms, DecodeToBlueGreenRedOrAreRefusedUntouched) {
  // The output starts as a 2 by 2 single-channel picture filled with 7, so a refused decode can be
  // seen to leave both its type and its pixels alone.
  cv::Mat image(2, 2, CV_8UC1, cv::Scalar(7));
  const bool decoded = CameraFirmwareCommunication::DecodePicture(GetParam().bytes, image);
  ASSERT_EQ(decoded, GetParam().decodes);
  if (!decoded) {
    EXPECT_EQ(image.type(), CV_8UC1);
    EXPECT_EQ(image.at<std::uint8_t>(1, 1), 7);
    return;
  }
  // Colour() and the other sources are 3 rows by 4 columns, so a decoded picture must have 4
  // columns and 3 rows.
  ASSERT_EQ(image.type(), CV_8UC3);
  EXPECT_EQ(image.cols, 4);
  EXPECT_EQ(image.rows, 3);
  // Each channel of the pixel at row 1, column 2 is compared, within the case's tolerance.
  for (int channel = 0; channel < 3; ++channel) {
    EXPECT_NEAR(image.at<cv::Vec3b>(1, 2)[channel], GetParam().pixel[channel],
                GetParam().tolerance)
        << channel;
  }
}

cv::Mat Colour() { return cv::Mat(3, 4, CV_8UC3, cv::Scalar(200, 60, 20)); }

// 16-bit channels hold 256 times the expected value, so the 8-bit result must be the high byte
// (256 times 200 gives 200); grey must spread to three equal channels, and alpha must be dropped,
// so (1, 2, 3, 4) gives (1, 2, 3).
INSTANTIATE_TEST_SUITE_P(
    Cases, PictureForms,
    ::testing::Values(
        PictureCase{"png_colour", Encoded(".png", Colour()), true, {200, 60, 20}},
        PictureCase{"png_grey", Encoded(".png", cv::Mat(3, 4, CV_8UC1, cv::Scalar(90))), true,
                    {90, 90, 90}},
        PictureCase{"png_with_alpha", Encoded(".png", cv::Mat(3, 4, CV_8UC4, cv::Scalar(1, 2, 3, 4))),
                    true, {1, 2, 3}},
        PictureCase{"png_16_bit",
                    Encoded(".png", cv::Mat(3, 4, CV_16UC3, cv::Scalar(256 * 200, 256 * 60, 256 * 20))),
                    true, {200, 60, 20}},
        PictureCase{"jpeg", Encoded(".jpg", Colour()), true, {200, 60, 20}, 3},
        PictureCase{"png_claiming_5000_pixels_wide",
                    WithPngSize(Encoded(".png", Colour()), 5000, 3), false, {}},
        PictureCase{"png_claiming_zero_rows", WithPngSize(Encoded(".png", Colour()), 4, 0), false,
                    {}},
        PictureCase{"png_cut_short", Encoded(".png", Colour()).substr(0, 40), false, {}},
        PictureCase{"png_signature_only", Encoded(".png", Colour()).substr(0, 8), false, {}},
        PictureCase{"bitmap", Encoded(".bmp", Colour()), false, {}},
        PictureCase{"empty", std::string(), false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct StreamEnd {
  const char* name;
  VideoFault fault;
  bool connection_ends;  // else the link waits on a stalled stream
};

void PrintTo(const StreamEnd& c, std::ostream* os) { *os << c.name; }

class StreamEnds : public CameraLinkTest, public ::testing::WithParamInterface<StreamEnd> {};

// A broken stream ends the receive thread (once, no spin) or leaves it waiting; either way a stop
// is prompt, closes the video connection, and the next start streams again.
TEST_P(StreamEnds, StopIsPromptAndTheNextStartStreams) {
  // One frame is taken first, so the stream is known to be running when the fault goes in.
  StartStreaming();
  ImageWithSmr frame;
  ASSERT_TRUE(NextFrame(frame));
  camera_->InjectVideoFault(GetParam().fault);
  if (GetParam().connection_ends) {
    // IsReceiving is polled every 5 ms for up to 10 s, so the thread must end on its own after the
    // broken data.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Link().IsReceiving() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(Link().IsReceiving());
  } else {
    // A stalled half frame leaves the receive thread waiting, so after 300 ms it must still report
    // receiving.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(Link().IsReceiving());
  }
  // The stop must take under 2 s even with the receive thread blocked mid-frame, and must leave
  // the ring empty and the video connection closed.
  const auto start = Clock::now();
  EXPECT_EQ(Link().StopVideoStream(), ErrorType::Success);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(Link().IsStreaming());
  EXPECT_TRUE(camera_->WaitForVideoClient(false, std::chrono::seconds(5)));
  EXPECT_TRUE(Link().FrameRingBuffer().IsEmpty());

  // The next start must stream good frames again.
  ASSERT_EQ(Link().StartVideoStream(), ErrorType::Success);
  ASSERT_TRUE(NextFrame(frame));
  ExpectGoodFrame(frame);
}

// The first two cases end the video connection; the stall keeps it open.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamEnds,
    ::testing::Values(StreamEnd{"length_0x7FFFFFFF", VideoFault::kOversizedLength, true},
                      StreamEnd{"closed", VideoFault::kClose, true},
                      StreamEnd{"half_frame_stall", VideoFault::kHalfFrameStall, false}),
    [](const auto& info) { return std::string(info.param.name); });

// When the StopVideo acknowledgement never comes, the stop fails and the link still counts as
// streaming, yet it has stopped receiving and closed the video connection; a later stop sends
// StopVideo again, making two requests, and clears streaming.
TEST_F(CameraLinkTest, UnacknowledgedStopFailsAndALaterStopAsksAgain) {
  StartStreaming();
  camera_->SetBehaviour(tcc::StopVideo, Silent());
  EXPECT_EQ(Link().StopVideoStream(), ErrorType::CommunicationFailed);
  EXPECT_TRUE(Link().IsStreaming());
  EXPECT_FALSE(Link().IsReceiving());
  EXPECT_TRUE(camera_->WaitForVideoClient(false, std::chrono::seconds(5)));
  camera_->ClearBehaviours();
  EXPECT_EQ(Link().StopVideoStream(), ErrorType::Success);
  EXPECT_EQ(camera_->RequestsFor(tcc::StopVideo).size(), 2u);
  EXPECT_FALSE(Link().IsStreaming());
}

// When the video port refuses the connection, the start fails with
// FailedToConnectToRealTimeDataPort and the link sends one StopVideo, so the camera no longer
// streams.
TEST_F(CameraLinkTest, AVideoPortThatRefusesGetsTheCameraToldToStop) {
  CameraSimulatorOptions options;
  options.video_port = 4579;  // nothing listens on 4578
  StartCamera(options);
  ASSERT_EQ(Link().Connect("127.0.0.1"), ErrorType::Success);
  EXPECT_EQ(Link().StartVideoStream(), ErrorType::FailedToConnectToRealTimeDataPort);
  EXPECT_FALSE(Link().IsStreaming());
  EXPECT_EQ(camera_->RequestsFor(tcc::StopVideo).size(), 1u);
  EXPECT_FALSE(camera_->IsStreamingRequested());
}

// A reflector a few metres away is a small bright dot in the camera's picture, well inside the
// 10-pixel circle a viewer draws around it (with room for the circle's edge).
TEST(CameraSimulatorPicture, ReflectorsAreSmallDotsInsideAViewersMark) {
  CameraSimulatorOptions options;
  options.frame_width = 1280;
  options.frame_height = 960;
  // The simulator is never started: its picture is read directly.
  CameraSimulator camera(options);
  camera.SetScript(ThreeSmrs());
  const std::vector<std::uint8_t> jpeg = camera.CurrentPicture();
  const cv::Mat picture = cv::imdecode(jpeg, cv::IMREAD_COLOR);
  ASSERT_EQ(picture.cols, 1280);
  for (const ScriptedSmr& smr : ThreeSmrs()) {
    // Each centre is its fraction times the frame size; the first reflector is at 0.25 times 1280
    // and 0.5 times 960, pixel (320, 480).
    const int cx = static_cast<int>(smr.u * 1280.0f);
    const int cy = static_cast<int>(smr.v * 960.0f);
    int bright = 0;
    // A 41 by 41 window around each centre is scanned; a pixel counts as bright when the integer
    // mean of its three channels exceeds 200.
    for (int y = cy - 20; y <= cy + 20; ++y) {
      for (int x = cx - 20; x <= cx + 20; ++x) {
        const cv::Vec3b pixel = picture.at<cv::Vec3b>(y, x);
        bright += (pixel[0] + pixel[1] + pixel[2]) / 3 > 200;
      }
    }
    SCOPED_TRACE(std::to_string(cx) + "," + std::to_string(cy));
    // The bound of 201 is about pi times 8 squared, about 201.06.
    EXPECT_GT(bright, 0);
    // The area of a disc of radius 8.
    EXPECT_LT(bright, 201);
  }
}

TEST_F(CameraLinkTest, AFullRingKeepsTheNewestSixtyFrames) {
  // 61 messages, tagged 0 to 60 in their first x, go to ProcessVideoStream directly, with no
  // connection. The ring holds 60, so tag 0 is dropped and the pops, none waiting, must give tags
  // 1 to 60 in order.
  const auto picture = camera_->CurrentPicture();
  for (int i = 0; i < 61; ++i) {
    tcc::VideoData video;
    video.set_image(picture.data(), picture.size());
    video.mutable_smr()->add_x(static_cast<float>(i));
    video.mutable_smr()->add_y(0.0f);
    ASSERT_TRUE(Link().ProcessVideoStream(video));
  }
  for (int i = 1; i <= 60; ++i) {
    ImageWithSmr frame;
    ASSERT_TRUE(NextFrame(frame, std::chrono::milliseconds(0)));
    EXPECT_EQ(frame.smr.x.at(0), static_cast<float>(i));
  }
  ImageWithSmr none;
  // The 61st pop finds the ring empty.
  EXPECT_FALSE(NextFrame(none, std::chrono::milliseconds(0)));
}

TEST_F(CameraLinkTest, StreamingCyclesLeaveNoThreadOrDescriptor) {
  // One cycle first, so lazily made resources (logger files, thread pools) exist before counting.
  StartStreaming();
  Link().Disconnect();
  // The simulator closes its end of each connection when it sees the hang-up, a moment later.
  const auto simulator_let_go = [&] {
    return camera_->WaitForCommandClient(false, std::chrono::seconds(5)) &&
           camera_->WaitForVideoClient(false, std::chrono::seconds(5));
  };
  ASSERT_TRUE(simulator_let_go());
  // Counts are taken after the warm-up cycle and after the simulator has let go of its
  // connections, so they are the baseline for the cycles below.
  const std::size_t threads = tovik::testing::ThreadCount();
  const std::size_t descriptors = tovik::testing::DescriptorCount();
  // Each cycle discovers the camera, streams one frame and must disconnect in under 1.5 s.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Link().Connect(""), ErrorType::Success);
    ASSERT_EQ(Link().StartVideoStream(), ErrorType::Success);
    ImageWithSmr frame;
    ASSERT_TRUE(NextFrame(frame));
    const auto start = Clock::now();
    EXPECT_EQ(Link().Disconnect(), ErrorType::Success);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  }
  EXPECT_TRUE(simulator_let_go());
  // Its flag drops just before the close itself.
  tovik::testing::WaitUntil([&] { return tovik::testing::DescriptorCount() == descriptors; },
                            std::chrono::seconds(5));
  // Threads are compared straight away, while descriptors get up to 5 s to return to the baseline
  // before the check.
  EXPECT_EQ(tovik::testing::ThreadCount(), threads);
  EXPECT_EQ(tovik::testing::DescriptorCount(), descriptors);
}

}  // namespace
