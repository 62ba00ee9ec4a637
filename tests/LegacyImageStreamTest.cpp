// The legacy camera's image stream against the simulated camera: frames match what was drawn,
// faulty pictures are dropped, the ring keeps the newest five, the server's address and restarts;
// the simulated camera's pause.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "camera/legacy/JpegMemoryDecoder.h"
#include "camera/legacy/SeekcamShow.h"
#include "camera_frames/SyntheticFrames.h"
#include "legacy_camera_sim/LegacyCameraSim.h"
#include "support/TestNamespace.h"

namespace {

using namespace std::chrono_literals;
using tovik::tools::FrameLegacyPicture;
using tovik::tools::LegacyCameraSim;
using tovik::tools::LegacyCameraSimOptions;
using tovik::tools::LegacyPictureFault;
using tovik::tools::SyntheticFrameSettings;
using Bytes = std::vector<std::uint8_t>;

// Runs the image server in-process against the simulated camera over loopback. Each fixture test
// moves into a temporary current directory whose server_setting.txt names 127.0.0.1. It then
// starts the simulator without discovery, starts the server on kPort and connects the image stream
// to it, and TearDown stops both. Decoded frames land in a ring shared by the whole process and
// read with GetNextFrame, so SetUp, TearDown and the ring test drain it first to keep one test's
// frames out of another's expectations. Frame numbers drawn into each synthetic picture let a test
// tell which picture a frame came from.
constexpr std::uint16_t kPort = 5001;

// Draws the default spots with the frame number embedded, so that ReadFrameNumber can recover
// number from the decoded frame.
Bytes Picture(std::int64_t number, int noise = 0) {
  SyntheticFrameSettings settings;
  settings.spots = tovik::tools::DefaultSpots();
  settings.frame_number = number;
  settings.noise_amplitude = noise;
  return tovik::tools::MakeSyntheticJpeg(settings);
}

// Polls GetNextFrame without sleeping until a frame arrives or the timeout passes, which works
// because GetNextFrame returns at once on an empty ring.
bool NextFrame(cv::Mat& frame, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (GetNextFrame(frame)) return true;
  }
  return false;
}

void DrainFrames() {
  cv::Mat frame;
  while (GetNextFrame(frame)) {
  }
}

class LegacyImageStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.Ok());
    ASSERT_TRUE(directory_.WriteFile("server_setting.txt", "-i 127.0.0.1\n"));
    LegacyCameraSimOptions options;
    options.join_discovery = false;
    sim_ = std::make_unique<LegacyCameraSim>(options);
    ASSERT_TRUE(sim_->Start());
    ASSERT_TRUE(SeekcamShowStart(kPort));
    ASSERT_TRUE(sim_->ConnectImageStream("127.0.0.1", kPort));
    // Clears anything already decoded before the test starts, because the ring outlives each test.
    DrainFrames();
  }
  void TearDown() override {
    sim_->Stop();
    SeekcamShowStop();
    DrainFrames();
  }

  tovik::test::TemporaryCurrentDirectory directory_;
  std::unique_ptr<LegacyCameraSim> sim_;
};

TEST_F(LegacyImageStreamTest, DecodedFrameMatchesWhatWasDrawn) {
  // About 100 KB, arriving in reads of at most 40,960 bytes.
  const Bytes jpeg = Picture(42, 6);
  // A picture of this size needs at least two 40,960-byte reads, so the server must assemble it
  // from several pieces.
  ASSERT_GT(jpeg.size(), 70000U);
  ASSERT_TRUE(sim_->SendImageBytes(FrameLegacyPicture(jpeg), 40960, 20ms));
  cv::Mat frame;
  ASSERT_TRUE(NextFrame(frame));
  ASSERT_EQ(frame.cols, 1280);
  ASSERT_EQ(frame.rows, 960);
  ASSERT_EQ(frame.type(), CV_8UC3);
  EXPECT_EQ(tovik::tools::ReadFrameNumber(frame), 42);
  for (const auto& spot : tovik::tools::DefaultSpots()) {
    float x = 0.0F;
    float y = 0.0F;
    // Each spot's centroid is searched within its radius plus 4 pixels and must land within half a
    // pixel of where it was drawn.
    ASSERT_TRUE(tovik::tools::FindSpotCentroid(frame, spot, spot.radius + 4.0F, &x, &y));
    EXPECT_NEAR(x, spot.x, 0.5F);
    EXPECT_NEAR(y, spot.y, 0.5F);
  }
  // Red first: the background was drawn with red 200 and blue 20.
  const cv::Vec3b background = frame.at<cv::Vec3b>(50, 700);
  EXPECT_NEAR(background[0], 200, 15);
  EXPECT_NEAR(background[2], 20, 15);
  // One picture gives exactly one frame.
  EXPECT_FALSE(GetNextFrame(frame));
}

struct FaultCase {
  const char* name;
  LegacyPictureFault fault;
  bool yields_frame;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class LegacyImageFaultTest : public LegacyImageStreamTest,
                             public ::testing::WithParamInterface<FaultCase> {};

TEST_P(LegacyImageFaultTest, FaultyPictureIsDroppedAndTheStreamGoesOn) {
  const FaultCase& c = GetParam();
  // The faulty picture is framed and sent ahead of a good picture numbered 7, so the test sees
  // whether the stream survives the fault.
  const Bytes stream = [&] {
    Bytes all = FrameLegacyPicture(tovik::tools::MakeLegacyFaultyPicture(c.fault));
    const Bytes good = FrameLegacyPicture(Picture(7));
    all.insert(all.end(), good.begin(), good.end());
    return all;
  }();
  ASSERT_TRUE(sim_->SendImageBytes(stream, 40960));
  cv::Mat frame;
  ASSERT_TRUE(NextFrame(frame));
  // A truncated picture still decodes to a full-width frame, so frame 7 is the second frame; for
  // every other fault the first frame must already be 7.
  if (c.yields_frame) {
    EXPECT_EQ(frame.cols, 1280);
    ASSERT_TRUE(NextFrame(frame));
  }
  EXPECT_EQ(tovik::tools::ReadFrameNumber(frame), 7);
  // No further frame arrives within 300 ms, so the faulty picture gave nothing beyond what
  // yields_frame allows.
  EXPECT_FALSE(NextFrame(frame, 300ms));
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, LegacyImageFaultTest,
    ::testing::Values(FaultCase{"Corrupt", LegacyPictureFault::Corrupt, false},
                      FaultCase{"Truncated", LegacyPictureFault::Truncated, true},
                      FaultCase{"TooLarge", LegacyPictureFault::TooLarge, false},
                      FaultCase{"NotJpeg", LegacyPictureFault::NotJpeg, false},
                      FaultCase{"Grayscale", LegacyPictureFault::Grayscale, false},
                      FaultCase{"HugeProgressive", LegacyPictureFault::HugeProgressive, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LegacyImageStreamTest, CameraReconnectsAfterClosingMidPicture) {
  const Bytes framed = FrameLegacyPicture(Picture(3));
  // Only the first 5,000 bytes of picture 3 are sent, and the pause gives the server time to take
  // them in before the connection closes.
  ASSERT_TRUE(sim_->SendImageBytes(Bytes(framed.begin(), framed.begin() + 5000)));
  std::this_thread::sleep_for(100ms);
  sim_->CloseImageStream();
  ASSERT_TRUE(sim_->ConnectImageStream("127.0.0.1", kPort));
  ASSERT_TRUE(sim_->SendImageBytes(FrameLegacyPicture(Picture(4))));
  cv::Mat frame;
  ASSERT_TRUE(NextFrame(frame));
  // Picture 4 decodes intact, so the bytes left from the cut picture were not joined to it.
  EXPECT_EQ(tovik::tools::ReadFrameNumber(frame), 4);
}

TEST_F(LegacyImageStreamTest, StopThenStartServesAgainOnTheSamePort) {
  // Restarting after 200 ms and then at once, both times on kPort, shows that the port can be
  // taken again without waiting.
  for (const auto pause : {200ms, 0ms}) {
    sim_->CloseImageStream();
    EXPECT_TRUE(SeekcamShowStop());
    std::this_thread::sleep_for(pause);
    ASSERT_TRUE(SeekcamShowStart(kPort));
    ASSERT_TRUE(sim_->ConnectImageStream("127.0.0.1", kPort));
    ASSERT_TRUE(sim_->SendImageBytes(FrameLegacyPicture(Picture(9))));
    cv::Mat frame;
    ASSERT_TRUE(NextFrame(frame));
    EXPECT_EQ(tovik::tools::ReadFrameNumber(frame), 9);
  }
}

// The benchmarks pause the simulated camera between their slices: a paused stream sends nothing,
// resumes with whole pictures in order and stops without being resumed.
TEST_F(LegacyImageStreamTest, PausedCameraSendsNothingUntilResumed) {
  std::vector<Bytes> pictures;
  for (int i = 0; i < 3; ++i) pictures.push_back(FrameLegacyPicture(Picture(i)));
  sim_->PauseStreaming(true);
  sim_->StartStreaming(pictures, 50.0);
  cv::Mat frame;
  EXPECT_FALSE(NextFrame(frame, 300ms));
  EXPECT_EQ(sim_->PicturesStreamed(), 0U);
  sim_->PauseStreaming(false);
  // Only frames 0 and 1 are checked, in order, so the test does not depend on the third picture
  // being sent before the stream is paused again.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(NextFrame(frame));
    EXPECT_EQ(tovik::tools::ReadFrameNumber(frame), i);
  }
  sim_->PauseStreaming(true);
  sim_->StopStreaming();
}

TEST(LegacyFrameRingTest, SixFramesLeaveTheNewestFiveAndAnEmptyRingAnswersAtOnce) {
  // This test has no fixture, so it drains the process-wide ring itself.
  DrainFrames();
  for (int number = 1; number <= 6; ++number) {
    const Bytes jpeg = Picture(number);
    // Decodes straight into the ring without going through the network.
    ASSERT_TRUE(DecodeLegacyFrame(jpeg.data(), jpeg.size()));
  }
  cv::Mat frame;
  // The sixth frame pushed out frame 1, which leaves 2 to 6, oldest first.
  for (int number = 2; number <= 6; ++number) {
    ASSERT_TRUE(GetNextFrame(frame));
    EXPECT_EQ(tovik::tools::ReadFrameNumber(frame), number);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(GetNextFrame(frame));
  // An empty ring must answer well within 200 ms instead of waiting for a frame.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
}

// ru_maxrss is a peak, reported in kilobytes on Linux, so the difference between two readings
// shows only growth of that peak.
long MaxResidentKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(LegacyJpegDecoderTest, HostileHeadersAreRefusedWithoutALargeAllocation) {
  // 1280 × 960 × 3 = 3,686,400 bytes, room for one three-channel frame of the size the stream
  // tests expect.
  std::vector<unsigned char> output(1280 * 960 * 3);
  const long before = MaxResidentKb();
  for (const auto fault : {LegacyPictureFault::HugeProgressive, LegacyPictureFault::Grayscale,
                           LegacyPictureFault::NotJpeg, LegacyPictureFault::Corrupt}) {
    const Bytes jpeg = tovik::tools::MakeLegacyFaultyPicture(fault);
    // capacity goes in as the output's size and, on success, comes back as the number of bytes
    // written, as the 320 × 240 test below shows with 230,400.
    std::size_t capacity = output.size();
    int width = 0;
    int height = 0;
    EXPECT_FALSE(
        JpegMemoryDecoder(jpeg.data(), jpeg.size(), output.data(), &capacity, &width, &height));
  }
  // Across all four refusals, the peak may grow by less than 64 × 1024 KB, that is 64 MiB.
  EXPECT_LT(MaxResidentKb() - before, 64 * 1024);
  // A picture larger than the output is refused too, and an empty one.
  SyntheticFrameSettings settings;
  // With the default height of 960, one column more than 1280 needs more bytes than the output
  // holds.
  settings.width = 1281;
  const Bytes wide = tovik::tools::MakeSyntheticJpeg(settings);
  std::size_t capacity = output.size();
  int width = 0;
  int height = 0;
  EXPECT_FALSE(
      JpegMemoryDecoder(wide.data(), wide.size(), output.data(), &capacity, &width, &height));
  // Holds only the JPEG start-of-image marker, with no image data after it.
  const unsigned char start_only[2] = {0xFF, 0xD8};
  EXPECT_FALSE(JpegMemoryDecoder(start_only, 2, output.data(), &capacity, &width, &height));
}

TEST(LegacyJpegDecoderTest, SmallerPictureDecodesToItsOwnSize) {
  SyntheticFrameSettings settings;
  settings.width = 320;
  settings.height = 240;
  const Bytes jpeg = tovik::tools::MakeSyntheticJpeg(settings);
  std::vector<unsigned char> output(1280 * 960 * 3);
  std::size_t capacity = output.size();
  int width = 0;
  int height = 0;
  ASSERT_TRUE(
      JpegMemoryDecoder(jpeg.data(), jpeg.size(), output.data(), &capacity, &width, &height));
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 240);
  EXPECT_EQ(capacity, 320U * 240U * 3U);
}

TEST(LegacyImageServerAddressTest, CameraNetworkAddressOrTheDefault) {
  // This fresh directory has no server_setting.txt, unlike the fixture's, so the address is chosen
  // from the local interfaces.
  tovik::test::TemporaryCurrentDirectory directory;
  ASSERT_TRUE(directory.Ok());
  const tovik::test::LoopbackAddress elsewhere("10.1.1.1");
  ASSERT_TRUE(elsewhere.Ok());
  EXPECT_EQ(SelectLocalCameraAddress(), "192.168.0.111");
  // The default address is not local here: the server cannot listen and says so.
  EXPECT_FALSE(SeekcamShowStart(kPort));
  const tovik::test::LoopbackAddress camera_network("192.168.0.5");
  ASSERT_TRUE(camera_network.Ok());
  EXPECT_EQ(SelectLocalCameraAddress(), "192.168.0.5");
  ASSERT_TRUE(SeekcamShowStart(kPort));
  EXPECT_EQ(SeekcamShowEndpoint(), "192.168.0.5:5001");
  EXPECT_TRUE(SeekcamShowStop());
  // Stopping clears the endpoint to an empty string.
  EXPECT_EQ(SeekcamShowEndpoint(), "");
}

}  // namespace
