// Test support: what a process hosting the legacy camera needs, set up for a test and put back.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "camera/CameraFrameProcessor.h"
#include "support/ScratchDirectory.h"

namespace tovik::testing {

// The camera's image server reads its settings from the current directory: the test works in a
// folder of its own whose settings listen on loopback. The camera's initialisation pauses are long
// enough for the command writer to reach the camera and for the
// camera to answer on a loaded machine, short enough to keep each connect and reflector step brief.
// Both are put back when the object goes.
class LegacyCameraHost {
 public:
  LegacyCameraHost() {
    directory_ = std::make_unique<ScratchDirectory>("beamhost-cwd");
    if (directory_->Path().empty()) return;
    current_.emplace(directory_->Path());
    std::ofstream("server_setting.txt") << "-i 127.0.0.1\n";
    using namespace std::chrono_literals;
    lt::CameraFrameProcessor::LegacyTiming timing;
    timing.after_monitor = 800ms;
    timing.after_callback = 50ms;
    timing.after_version_query = 2s;
    timing.next_smr_wait = 1200ms;
    timing.mode_pause = 100ms;
    lt::CameraFrameProcessor::SetLegacyTiming(timing);
  }
  ~LegacyCameraHost() { lt::CameraFrameProcessor::SetLegacyTiming({}); }
  LegacyCameraHost(const LegacyCameraHost&) = delete;
  LegacyCameraHost& operator=(const LegacyCameraHost&) = delete;

  bool Ok() const { return !directory_->Path().empty(); }
  std::string Error() const { return directory_->Error(); }
  const std::filesystem::path& Path() const { return directory_->Path(); }

 private:
  std::unique_ptr<ScratchDirectory> directory_;
  // After directory_, so the working directory is put back before the folder goes.
  std::optional<CurrentDirectory> current_;
};

}  // namespace tovik::testing
