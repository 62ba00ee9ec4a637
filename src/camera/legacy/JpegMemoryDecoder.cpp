// Decoding one JPEG picture held in memory for the legacy camera: red first, into the caller's
// buffer.
#include "camera/legacy/JpegMemoryDecoder.h"

#include "camera/JpegDecoder.h"

namespace {

struct Target {
  unsigned char* pixels;
  int width;
  int height;
};

// Only records the size the decoder reports and returns the caller's buffer unchanged; this
// function itself makes no size check against the capacity.
unsigned char* IntoTarget(void* context, int width, int height) {
  Target* target = static_cast<Target*>(context);
  target->width = width;
  target->height = height;
  return target->pixels;
}

}  // namespace

// The caller's buffer is handed to the decoder through Target; IntoTarget fills in the size. On a
// refusal the caller's width, height and capacity stay as they were.
bool JpegMemoryDecoder(const unsigned char* data, std::size_t size, unsigned char* output,
                       std::size_t* capacity, int* width, int* height) {
  if (output == nullptr || capacity == nullptr || width == nullptr || height == nullptr) {
    return false;
  }
  tovik::lt::JpegLimits limits;
  // The capacity passed in becomes the decoder's byte bound.
  limits.max_bytes = *capacity;
  limits.max_scans = kJpegMaxScans;
  limits.max_memory = static_cast<long>(kJpegMaxMemoryBytes);
  limits.colour_only = true;
  Target target{output, 0, 0};
  if (!tovik::lt::DecodeJpeg(data, size, tovik::lt::JpegChannelOrder::RedFirst, limits, IntoTarget,
                             &target)) {
    return false;
  }
  *width = target.width;
  *height = target.height;
  *capacity = static_cast<std::size_t>(target.width) * static_cast<std::size_t>(target.height) * 3u;
  return true;
}
