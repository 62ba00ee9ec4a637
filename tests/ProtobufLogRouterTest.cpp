// Tests that protobuf's own log lines reach the library's log, once per connection, and never the
// host's stderr.
#include "core/ProtobufLogRouter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LaserTrackerCommunication.pb.h"
#include "LaserTrackerDevice.h"
#include "core/Logger.h"
#include "support/ScratchDirectory.h"

namespace {

using tovik::common::ProtobufLogRouter;
using tovik::testing::ScratchDirectory;

// A Response whose text field holds invalid UTF-8: protobuf refuses it and logs why.
bool ParseMalformedResponse() {
  const std::uint8_t bytes[] = {0x22, 0x02, 0xC3, 0x28};
  LaserTrackerCommunication::Response response;
  return response.ParseFromArray(bytes, sizeof bytes);
}

std::size_t CountLines(const std::filesystem::path& file, const std::string& text) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

TEST(ProtobufLogRouterTest, LinesGoToTheLogOncePerConnectionAndNeverToStderr) {
  const ScratchDirectory device_directory("beamhost-protobuf-device");
  const ScratchDirectory link_directory("beamhost-protobuf-link");
  const std::string marker = "protobuf: String field";
  ::testing::internal::CaptureStderr();
  {
    // Building the device installs the handler.
    tovik::lt::LaserTrackerDevice device(device_directory.Path().string().c_str());
    tovik::lt::Logger link_logger(link_directory.Path().string().c_str());
    // Outside any connection: a repeated message is logged once, to the device's log.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(ParseMalformedResponse());
    // Two connections' reader threads: once each.
    for (int connection = 0; connection < 2; ++connection) {
      std::thread reader([&] {
        const ProtobufLogRouter::Scope scope(link_logger.GetHwCommLoggerName());
        for (int i = 0; i < 5; ++i) EXPECT_FALSE(ParseMalformedResponse());
      });
      reader.join();
    }
  }
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stderr_text.find("protobuf"), std::string::npos) << stderr_text;
  EXPECT_EQ(stderr_text.find("UTF-8"), std::string::npos) << stderr_text;
  EXPECT_EQ(CountLines(device_directory.Path() / "LaserTrackerLogging.log", marker), 1u);
  EXPECT_EQ(CountLines(link_directory.Path() / "LaserTrackerLogging.log", marker), 2u);
}

}  // namespace
