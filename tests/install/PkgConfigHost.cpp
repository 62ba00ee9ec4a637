// A host built with nothing but `pkg-config --cflags --libs beamhost`: it builds a device, reads
// the version text and the message of an error code, and checks that a task needs a connection.
#include <cstdio>
#include <cstring>

#include "ImageWithSmr.h"
#include "LaserTrackerDevice.h"

int main(int argc, char** argv) {
  const char* directory = argc > 1 ? argv[1] : nullptr;
  tovik::lt::LaserTrackerDevice device(directory);
  char version[8] = {};
  device.GetSdkVersionNumber(version);
  char message[tovik::lt::MAX_ERROR_STRING_LENGTH] = {};
  device.GetErrorMessage(tovik::lt::ErrorType::DeviceNotConnected, message);
  const bool guarded = device.Home(tovik::lt::SmrSize::OnePointFiveInch, 0.0f) ==
                       tovik::lt::ErrorType::DeviceNotConnected;
  tovik::lt::ImageWithSmr frame;  // the frame record builds from the installed headers
  std::printf("beamhost %s: %s\n", version, message);
  return std::strcmp(version, "7.7.0.0") == 0 && guarded && frame.image.empty() ? 0 : 1;
}
