// Decoding one JPEG picture held in memory with libjpeg's classic interface, for both cameras.
#include "camera/JpegDecoder.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

namespace tovik::lt {

namespace {

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back into
// DecodeJpeg. Everything kept between setjmp and longjmp is plain data, and only libjpeg's own C
// frames lie between, so no destructor is skipped.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void ErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// A library must not write to its host's standard error, and warnings about damaged data are not
// worth a log line per frame.
void OutputNothing(j_common_ptr) {}

struct Decoder {
  jpeg_decompress_struct cinfo;
  ErrorManager error;
  jpeg_progress_mgr progress;
  int max_scans;
};

// Progressive pictures can carry any number of scans, each a pass over the whole picture.
void LimitScans(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  const Decoder* decoder = reinterpret_cast<const Decoder*>(cinfo);
  if (decoder->cinfo.input_scan_number > decoder->max_scans) ErrorExit(cinfo);
}

}  // namespace

bool DecodeJpeg(const unsigned char* data, std::size_t size, JpegChannelOrder order,
                const JpegLimits& limits, JpegOutput output, void* context) {
  if (data == nullptr || output == nullptr || size < 2 || data[0] != 0xFF || data[1] != 0xD8) {
    return false;
  }
  Decoder decoder;
  std::memset(&decoder, 0, sizeof(decoder));
  decoder.max_scans = limits.max_scans;
  jpeg_decompress_struct* const cinfo = &decoder.cinfo;
  cinfo->err = jpeg_std_error(&decoder.error.base);
  decoder.error.base.error_exit = ErrorExit;
  decoder.error.base.output_message = OutputNothing;
  // A zeroed object destroys safely even when creating it failed.
  if (setjmp(decoder.error.jump) != 0) {
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  jpeg_create_decompress(cinfo);
  if (limits.max_memory > 0) cinfo->mem->max_memory_to_use = limits.max_memory;
  decoder.progress.progress_monitor = LimitScans;
  cinfo->progress = &decoder.progress;
  // A source that runs out inserts an end-of-image marker, so a picture cut short still decodes.
  jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  cinfo->out_color_space = order == JpegChannelOrder::RedFirst ? JCS_RGB : JCS_EXT_BGR;
  jpeg_calc_output_dimensions(cinfo);
  const std::size_t width = cinfo->output_width;
  const std::size_t height = cinfo->output_height;
  const std::size_t side = static_cast<std::size_t>(limits.max_side);
  // The limits are tested before decompression starts, so a header that claims a huge picture
  // never gets its buffers.
  unsigned char* pixels = nullptr;
  if ((!limits.colour_only || cinfo->num_components == 3) && cinfo->output_components == 3 &&
      width >= 1 && height >= 1 && (side == 0 || (width <= side && height <= side)) &&
      width * height * 3 <= limits.max_bytes) {
    pixels = output(context, static_cast<int>(width), static_cast<int>(height));
  }
  if (pixels == nullptr) {
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  jpeg_start_decompress(cinfo);
  // Several rows per call: libjpeg hands out as many as one pass of its upsampler makes, instead
  // of keeping the rest back for the next call.
  constexpr std::size_t kRowsPerCall = 16;
  JSAMPROW rows[kRowsPerCall];
  while (cinfo->output_scanline < cinfo->output_height) {
    const std::size_t first = cinfo->output_scanline;
    const std::size_t count = std::min<std::size_t>(kRowsPerCall, height - first);
    for (std::size_t i = 0; i < count; ++i) rows[i] = pixels + width * 3 * (first + i);
    // The memory source never suspends; no row read would only loop.
    if (jpeg_read_scanlines(cinfo, rows, static_cast<JDIMENSION>(count)) == 0) break;
  }
  jpeg_finish_decompress(cinfo);
  jpeg_destroy_decompress(cinfo);
  return true;
}

}  // namespace tovik::lt
