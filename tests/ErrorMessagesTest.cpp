// Tests of the message table of ErrorType and the copy into a host's buffer.
#include "core/ErrorMessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using tovik::lt::ErrorMessages;
using tovik::lt::ErrorType;
using tovik::lt::MAX_ERROR_STRING_LENGTH;

// A host buffer pre-filled with a marker, so a test sees exactly which characters were written.
struct HostBuffer {
  std::array<char, MAX_ERROR_STRING_LENGTH> chars;
  HostBuffer() { chars.fill('#'); }
  std::size_t Written() const {
    return static_cast<std::size_t>(std::find(chars.begin(), chars.end(), '#') - chars.begin());
  }
};

TEST(ErrorMessagesTest, CodesWithoutTextWriteOnlyTheZero) {
  ErrorMessages::BuildTable();
  for (const int code : {0, 45, 46, 99, -1}) {
    SCOPED_TRACE(code);
    HostBuffer buffer;
    ErrorMessages::CopyMessage(static_cast<ErrorType>(code), buffer.chars.data());
    EXPECT_EQ(buffer.chars[0], '\0');
    EXPECT_EQ(buffer.Written(), 1u);
  }
  // Looking up unknown codes must not add them to the table.
  EXPECT_EQ(ErrorMessages::Count(), 44u);
  EXPECT_TRUE(ErrorMessages::Message(static_cast<ErrorType>(99)).empty());
}

TEST(ErrorMessagesTest, CopiesTextAndZero) {
  ErrorMessages::BuildTable();
  HostBuffer buffer;
  ErrorMessages::CopyMessage(ErrorType::DeviceNotConnected, buffer.chars.data());
  EXPECT_STREQ(buffer.chars.data(),
               "Device is not connected, cannot perform the requested operation");
  EXPECT_EQ(buffer.Written(), 64u);

  HostBuffer other;
  ErrorMessages::CopyMessage(ErrorType::OtherTaskOnGoing, other.chars.data());
  EXPECT_STREQ(other.chars.data(),
               "Other task is already running. Please abort the current task to start the new one");

  ErrorMessages::CopyMessage(ErrorType::Success, nullptr);  // a null buffer is left alone
}

TEST(ErrorMessagesTest, EveryCodeOneToFortyFourHasAFittingText) {
  std::size_t longest = 0;
  for (int code = 1; code <= 44; ++code) {
    const auto text = ErrorMessages::Message(static_cast<ErrorType>(code));
    EXPECT_FALSE(text.empty()) << code;
    longest = std::max(longest, text.size());
  }
  EXPECT_EQ(longest, 193u);
  EXPECT_LT(longest, MAX_ERROR_STRING_LENGTH - 1);
  EXPECT_EQ(ErrorMessages::Message(ErrorType::TargetIsNotStable),
            "Target is not stable during DREL measurement");
  EXPECT_EQ(ErrorMessages::Message(ErrorType::FTPManagerCommInitializationFailed),
            "Cannot initiliaze FTP Protocol communication");
}

// Devices built on several threads build the table while others read it; every reader must see
// the complete, unchanging texts.
TEST(ErrorMessagesTest, BuildingAgainWhileReadingIsSafe) {
  std::vector<std::thread> threads;
  std::vector<std::string> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([i, &seen] {
      for (int round = 0; round < 200; ++round) {
        if (i % 2 == 0) ErrorMessages::BuildTable();
        HostBuffer buffer;
        ErrorMessages::CopyMessage(ErrorType::InternalError, buffer.chars.data());
        seen[i] = buffer.chars.data();
        if (seen[i] != "Internal error occurred") return;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& text : seen) EXPECT_EQ(text, "Internal error occurred");
  EXPECT_EQ(ErrorMessages::Count(), 44u);
}

}  // namespace
