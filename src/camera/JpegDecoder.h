// Decoding one JPEG picture held in memory with libjpeg's classic interface, for both cameras.
#pragma once

#include <cstddef>

namespace tovik::lt {

// Which colour the first of each pixel's three 8-bit samples holds.
enum class JpegChannelOrder { RedFirst, BlueFirst };

// What one caller accepts; each camera link sets its own.
struct JpegLimits {
  int max_side = 0;           // widest and tallest picture; 0: no limit of its own
  std::size_t max_bytes = 0;  // width x height x 3
  int max_scans = 0;          // progressive scans
  long max_memory = 0;        // libjpeg's own allocations; 0: libjpeg's default
  bool colour_only = false;   // refuse single-component pictures
};

// Asked once, after the header was read and passed the limits: where the width x height x 3 bytes
// of rows go, one after the other. nullptr refuses the picture.
using JpegOutput = unsigned char* (*)(void* context, int width, int height);

// Decodes `size` bytes of one JPEG picture through `output`.
//
// Refused (false, nothing promised about the output) before anything is decompressed: data that
// do not begin with FF D8, a header that does not read, a picture outside `limits`, or one
// `output` refuses. Refused while decoding: corrupt data that libjpeg cannot get past, more than
// max_scans scans, more than max_memory of libjpeg memory. Data that end early still decode (the
// end is replaced by an end-of-image marker). libjpeg's warnings and messages are not printed.
//
// Thread: any; calls share no state.
bool DecodeJpeg(const unsigned char* data, std::size_t size, JpegChannelOrder order,
                const JpegLimits& limits, JpegOutput output, void* context);

}  // namespace tovik::lt
