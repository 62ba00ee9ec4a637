// Decoding one JPEG picture held in memory with libjpeg's classic interface.
#pragma once

#include <cstddef>
#include <cstdint>

// Limits of what the decoder accepts from the camera.
constexpr std::size_t kJpegMaxMemoryBytes = 64u * 1024u * 1024u;  // libjpeg's own allocations
constexpr int kJpegMaxScans = 500;                                // progressive scans

// Decodes `size` bytes of one JPEG picture into `output`, rows one after the other, three 8-bit
// samples per pixel in red, green, blue order. `capacity`: in, the output's size in bytes; out, the
// bytes written. width, height: out, the picture's size.
//
// Refused (false, nothing promised about the output) before anything is decompressed: data that
// do not begin with FF D8, a header that does not read, a picture that is not three-component or
// whose width x height x 3 exceeds the capacity. Refused while decoding: corrupt data that libjpeg
// cannot get past, more than kJpegMaxScans scans, more than kJpegMaxMemoryBytes of libjpeg memory.
// Data that end early still decode (the end is replaced by an end-of-image marker). libjpeg's
// warnings and messages are not printed.
//
// Thread: any; calls share no state.
bool JpegMemoryDecoder(const unsigned char* data, std::size_t size, unsigned char* output,
                       std::size_t* capacity, int* width, int* height);
