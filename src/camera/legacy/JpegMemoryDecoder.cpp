// Decoding one JPEG picture held in memory with libjpeg's classic interface.
#include "camera/legacy/JpegMemoryDecoder.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>
#include <jerror.h>

namespace {

// Everything the decoder keeps between setjmp and longjmp is plain data: no destructor is skipped
// when libjpeg's error exit jumps back.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

struct MemorySource {
  jpeg_source_mgr base;
  const JOCTET* data;
  std::size_t size;
  bool at_start;
  bool ended;
};

const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

void ErrorExit(j_common_ptr cinfo) {
  ErrorManager* manager = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->output_message)(cinfo);
  std::longjmp(manager->jump, 1);
}

// A library must not write to its host's standard error.
void OutputNothing(j_common_ptr) {}

void InitSource(j_decompress_ptr cinfo) {
  MemorySource* source = reinterpret_cast<MemorySource*>(cinfo->src);
  source->at_start = true;
}

// The whole picture is handed out at once; asked for more, the source ends the picture with an
// end-of-image marker (an empty picture is an error).
boolean FillInputBuffer(j_decompress_ptr cinfo) {
  MemorySource* source = reinterpret_cast<MemorySource*>(cinfo->src);
  if (!source->ended && source->size > 0) {
    source->base.next_input_byte = source->data;
    source->base.bytes_in_buffer = source->size;
    source->ended = true;
  } else {
    if (source->at_start) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    WARNMS(cinfo, JWRN_JPEG_EOF);
    source->base.next_input_byte = kEndOfImage;
    source->base.bytes_in_buffer = sizeof(kEndOfImage);
  }
  source->at_start = false;
  return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* source = cinfo->src;
  std::size_t left = static_cast<std::size_t>(count);
  while (left > source->bytes_in_buffer) {
    left -= source->bytes_in_buffer;
    (*source->fill_input_buffer)(cinfo);
  }
  source->next_input_byte += left;
  source->bytes_in_buffer -= left;
}

void TermSource(j_decompress_ptr) {}

// Progressive pictures can carry any number of scans, each a pass over the whole picture.
void LimitScans(j_common_ptr cinfo) {
  if (cinfo->is_decompressor) {
    j_decompress_ptr decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (decompress->input_scan_number > kJpegMaxScans) {
      ERREXIT1(cinfo, JERR_NOT_COMPILED, decompress->input_scan_number);
    }
  }
}

struct Decoder {
  jpeg_decompress_struct cinfo;
  ErrorManager error;
  MemorySource source;
  jpeg_progress_mgr progress;
};

}  // namespace

bool JpegMemoryDecoder(const unsigned char* data, std::size_t size, unsigned char* output,
                       std::size_t* capacity, int* width, int* height) {
  if (data == nullptr || output == nullptr || capacity == nullptr || width == nullptr ||
      height == nullptr || size < 2 || data[0] != 0xFF || data[1] != 0xD8) {
    return false;
  }
  const std::size_t room = *capacity;
  Decoder decoder;
  std::memset(&decoder, 0, sizeof(decoder));
  jpeg_decompress_struct* const cinfo = &decoder.cinfo;
  cinfo->err = jpeg_std_error(&decoder.error.base);
  decoder.error.base.error_exit = ErrorExit;
  decoder.error.base.output_message = OutputNothing;
  if (setjmp(decoder.error.jump) != 0) {
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  jpeg_create_decompress(cinfo);
  cinfo->mem->max_memory_to_use = static_cast<long>(kJpegMaxMemoryBytes);
  decoder.progress.progress_monitor = LimitScans;
  cinfo->progress = &decoder.progress;

  decoder.source.base.init_source = InitSource;
  decoder.source.base.fill_input_buffer = FillInputBuffer;
  decoder.source.base.skip_input_data = SkipInputData;
  decoder.source.base.resync_to_restart = jpeg_resync_to_restart;
  decoder.source.base.term_source = TermSource;
  decoder.source.data = data;
  decoder.source.size = size;
  cinfo->src = &decoder.source.base;

  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  jpeg_calc_output_dimensions(cinfo);
  const std::size_t row_size =
      static_cast<std::size_t>(cinfo->output_width) * static_cast<std::size_t>(3);
  // The size test comes before decompression starts, so a header that claims a huge picture
  // never gets its buffers.
  if (cinfo->num_components != 3 || cinfo->output_components != 3 || cinfo->output_width == 0 ||
      cinfo->output_height == 0 || row_size * cinfo->output_height > room) {
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  jpeg_start_decompress(cinfo);
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = output + row_size * cinfo->output_scanline;
    if (jpeg_read_scanlines(cinfo, &row, 1) != 1) break;
  }
  *capacity = row_size * cinfo->output_scanline;
  *width = static_cast<int>(cinfo->output_width);
  *height = static_cast<int>(cinfo->output_height);
  jpeg_finish_decompress(cinfo);
  jpeg_destroy_decompress(cinfo);
  return true;
}
