// What the simulated legacy tracker passes on to its camera: camera modes and green LED states.
#include "LegacyCameraFeed.h"

#include <algorithm>

namespace tovik::tools {

namespace {

constexpr std::uint8_t kCameraModeClass = 0x9A;
constexpr std::uint8_t kCameraModeMethod = 184;
constexpr std::uint8_t kLedClass = 0x9E;
constexpr std::uint8_t kGreenLedMethod = 1;

std::uint32_t WordOf(const std::vector<std::uint8_t>& fields) {
  if (fields.size() < 4) return 0xFFFFFFFF;
  return static_cast<std::uint32_t>(fields[0]) | (static_cast<std::uint32_t>(fields[1]) << 8) |
         (static_cast<std::uint32_t>(fields[2]) << 16) |
         (static_cast<std::uint32_t>(fields[3]) << 24);
}

// Hands on each command of one kind after the first `seen`, counting them.
void ReadOn(const LegacyTrackerSim& tracker, std::uint8_t packet_class, std::uint8_t method,
            std::size_t& seen, const std::function<void(std::uint32_t)>& on_word) {
  seen = std::min(seen, tracker.CountCommands(packet_class, method));
  LegacySimCommand command;
  while (tracker.WaitForCommand(packet_class, method, std::chrono::milliseconds(0), &command,
                                seen)) {
    ++seen;
    if (on_word) on_word(WordOf(command.fields));
  }
}

}  // namespace

void LegacyCameraFeed::Poll(const std::function<void(std::uint32_t)>& on_camera_mode,
                            const std::function<void(std::uint32_t)>& on_green_led) {
  ReadOn(tracker_, kCameraModeClass, kCameraModeMethod, modes_seen_, on_camera_mode);
  ReadOn(tracker_, kLedClass, kGreenLedMethod, leds_seen_, on_green_led);
}

lt::RawData LostTargetSample(lt::RawData sample) {
  sample.tracker.operation_mode = lt::TrackerOperationMode::TrackIdle;
  sample.tracker.system_status &= static_cast<std::uint8_t>(~0x02u);  // distance not valid
  return sample;
}

}  // namespace tovik::tools
