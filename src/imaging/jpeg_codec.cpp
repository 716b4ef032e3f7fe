#include "imaging/jpeg_codec.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
// jpeglib.h needs size_t and FILE first.
#include <jerror.h>
#include <jpeglib.h>

#include "imaging/decode_budget.hpp"
#include "platform/file_system.hpp"

namespace mirelune {

namespace {

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back to
// the setjmp of the call below. Nothing with a destructor lives between the two.
struct ErrorJump {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void jump_on_error(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->jump, 1);
}

// Warnings stay quiet, except a file that ends early: a truncated photo is not decodable
// rather than half grey.
void on_message(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF)
    std::longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->jump, 1);
}

// What libjpeg may allocate for one image: a progressive 100-megapixel photo in 4:2:0 needs
// 300 MB. Beyond it libjpeg refuses instead of allocating, so a file of a few hundred bytes that
// declares a progressive 12,000 x 12,000 image cannot make it zero close to a gigabyte.
constexpr long kMaxDecoderMemory = 384L * 1024 * 1024;

// The file in 64 KB reads through the file seam straight into libjpeg's buffer (its stdio source
// copies 4 KB at a time out of a second buffer, and opens by a narrow name, which Windows reads
// in its ANSI code page). At the end of the file, or on a read error, it warns and ends the
// image, as libjpeg's own source does, which the message handler above turns into a failure.
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

struct FileSource {
  jpeg_source_mgr manager;
  ReadableFile* file;
  JOCTET* buffer;
  bool at_start;
};

void source_init(j_decompress_ptr) {}
void source_term(j_decompress_ptr) {}

boolean source_fill(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<FileSource*>(cinfo->src);
  std::size_t n = 0;
  if (src->file->read(reinterpret_cast<char*>(src->buffer), kReadChunk, n) != FileError::none)
    n = 0;
  if (n == 0) {
    if (src->at_start) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    n = 2;
  }
  src->at_start = false;
  src->manager.next_input_byte = src->buffer;
  src->manager.bytes_in_buffer = n;
  return TRUE;
}

void source_skip(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<FileSource*>(cinfo->src);
  if (count <= 0) return;
  while (std::size_t(count) > src->manager.bytes_in_buffer) {
    count -= long(src->manager.bytes_in_buffer);
    source_fill(cinfo);
  }
  src->manager.next_input_byte += count;
  src->manager.bytes_in_buffer -= std::size_t(count);
}

void use_file_source(j_decompress_ptr cinfo, ReadableFile* file) {
  auto* src = static_cast<FileSource*>((*cinfo->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(FileSource)));
  src->buffer = static_cast<JOCTET*>((*cinfo->mem->alloc_large)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, kReadChunk));
  src->file = file;
  src->at_start = true;
  src->manager.init_source = source_init;
  src->manager.fill_input_buffer = source_fill;
  src->manager.skip_input_data = source_skip;
  src->manager.resync_to_restart = jpeg_resync_to_restart;
  src->manager.term_source = source_term;
  src->manager.bytes_in_buffer = 0;
  src->manager.next_input_byte = nullptr;
  cinfo->src = &src->manager;
}

// What the decode below works on; lives in the caller's frame, outside the setjmp.
struct DecodeJob {
  const std::function<PixelSize(int, int)>* size_rule;
  ResampleKernel kernel;
  double max_pixels;
  Pixels* out;
  std::optional<RowResampler>* resampler;
  std::size_t budget_held = 0;
};

// The coefficient buffer libjpeg keeps for a progressive (multi-scan) image: every DCT block of
// every component, 128 bytes each. A baseline image needs a few rows only.
std::size_t coefficient_bytes(const jpeg_decompress_struct& cinfo) {
  if (!jpeg_has_multiple_scans(const_cast<j_decompress_ptr>(&cinfo))) return 0;
  std::size_t blocks = 0;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    const std::size_t w = (std::size_t(cinfo.image_width) * comp.h_samp_factor +
                           8 * std::size_t(cinfo.max_h_samp_factor) - 1) /
                          (8 * std::size_t(cinfo.max_h_samp_factor));
    const std::size_t h = (std::size_t(cinfo.image_height) * comp.v_samp_factor +
                           8 * std::size_t(cinfo.max_v_samp_factor) - 1) /
                          (8 * std::size_t(cinfo.max_v_samp_factor));
    blocks += (w + comp.h_samp_factor) * (h + comp.v_samp_factor);
  }
  return blocks * sizeof(JBLOCK);
}

// The helpers below run under run_decode's setjmp: libjpeg may jump out of any of them, so
// none holds anything with a destructor.

// Plain 8-bit grey or YCbCr/RGB: the bands the output gets (1 or 3); 0 for anything else.
int choose_output(jpeg_decompress_struct& cinfo) {
  if (cinfo.data_precision != 8) return 0;
  if (cinfo.jpeg_color_space == JCS_GRAYSCALE) {
    cinfo.out_color_space = JCS_GRAYSCALE;
    return 1;
  }
  if (cinfo.jpeg_color_space == JCS_YCbCr || cinfo.jpeg_color_space == JCS_RGB) {
    cinfo.out_color_space = JCS_RGB;
    return 3;
  }
  return 0;
}

// The smallest scale M/8 that leaves both sides at least the target; false when even the full
// size is smaller or the scaled image is beyond max_pixels.
bool choose_scale(jpeg_decompress_struct& cinfo, PixelSize target, double max_pixels) {
  for (unsigned m = 1; m <= 8; ++m) {
    cinfo.scale_num = m;
    cinfo.scale_denom = 8;
    jpeg_calc_output_dimensions(&cinfo);
    if (int(cinfo.output_width) >= target.width && int(cinfo.output_height) >= target.height) break;
  }
  return double(cinfo.output_width) * double(cinfo.output_height) <= max_pixels &&
         int(cinfo.output_width) >= target.width && int(cinfo.output_height) >= target.height;
}

// At 1/8 each block becomes one pixel from its DC coefficient alone, so a progressive photo
// (a thumbnail) needs its scans only until the DC is whole: the AC refinements after that,
// most of the file, cannot change a single pixel. Starts the decompressor either way.
bool start_decompress(jpeg_decompress_struct& cinfo) {
  const bool dc_only = cinfo.progressive_mode && cinfo.scale_num == 1 && cinfo.scale_denom == 8;
  if (dc_only) {
    cinfo.buffered_image = TRUE;
    cinfo.do_block_smoothing = FALSE;  // it guesses AC coefficients, which 1/8 does not use
  }
  jpeg_start_decompress(&cinfo);
  if (!dc_only) return false;
  auto dc_whole = [&] {
    for (int c = 0; c < cinfo.num_components; ++c)
      if (cinfo.coef_bits[c][0] != 0) return false;
    return true;
  };
  for (;;) {
    const int got = jpeg_consume_input(&cinfo);
    if (got == JPEG_REACHED_EOI || got == JPEG_SUSPENDED) break;
    if (got == JPEG_SCAN_COMPLETED && dc_whole()) break;
  }
  jpeg_start_output(&cinfo, cinfo.input_scan_number);
  return true;
}

// The output rows, into the job's pixels or through its resampler to the target.
void read_rows(jpeg_decompress_struct& cinfo, DecodeJob& job, PixelSize target, int bands) {
  const int width = int(cinfo.output_width), height = int(cinfo.output_height);
  const bool resize = width != target.width || height != target.height;
  Pixels& out = *job.out;
  if (resize) {
    job.resampler->emplace(width, height, target.width, target.height, bands, job.kernel);
  } else {
    out.width = width;
    out.height = height;
    out.bands = bands;
    out.data.resize(std::size_t(width) * std::size_t(height) * std::size_t(bands));
  }
  // Freed with the decompressor, also when an error jumps out.
  JSAMPARRAY rows = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                               JDIMENSION(width * bands), 1);
  while (cinfo.output_scanline < cinfo.output_height) {
    if (resize) {
      jpeg_read_scanlines(&cinfo, rows, 1);
      (*job.resampler)->push_row(rows[0]);
    } else {
      JSAMPROW dest = out.row(int(cinfo.output_scanline));
      jpeg_read_scanlines(&cinfo, &dest, 1);
    }
  }
}

JpegDecode run_decode(ReadableFile* file, DecodeJob* job) {
  jpeg_decompress_struct cinfo;
  ErrorJump err;
  cinfo.err = jpeg_std_error(&err.manager);
  err.manager.error_exit = jump_on_error;
  err.manager.emit_message = on_message;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    if (job->budget_held) DecodeBudget::shared().release(job->budget_held);
    job->budget_held = 0;
    return JpegDecode::kFailed;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = kMaxDecoderMemory;
  use_file_source(&cinfo, file);
  jpeg_read_header(&cinfo, TRUE);

  const int bands = choose_output(cinfo);
  if (bands == 0) {
    jpeg_destroy_decompress(&cinfo);
    return JpegDecode::kNotPlain;
  }
  const PixelSize target = (*job->size_rule)(int(cinfo.image_width), int(cinfo.image_height));
  if (target.width <= 0 || target.height <= 0 || !choose_scale(cinfo, target, job->max_pixels)) {
    jpeg_destroy_decompress(&cinfo);
    return JpegDecode::kFailed;
  }

  const std::size_t budget = coefficient_bytes(cinfo);
  DecodeBudget::shared().acquire(budget);
  job->budget_held = budget;
  const bool dc_only = start_decompress(cinfo);
  read_rows(cinfo, *job, target, bands);
  if (dc_only)
    jpeg_finish_output(&cinfo);  // the scans left unread are dropped with the decompressor
  else
    jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  DecodeBudget::shared().release(budget);
  job->budget_held = 0;
  return JpegDecode::kDone;
}

struct EncodeJob {
  const Pixels* pixels;
  int quality;
  bool optimize;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  std::vector<std::uint8_t>* rgb_row;
};

bool run_encode(EncodeJob* job) {
  jpeg_compress_struct cinfo;
  ErrorJump err;
  cinfo.err = jpeg_std_error(&err.manager);
  err.manager.error_exit = jump_on_error;
  err.manager.emit_message = [](j_common_ptr, int) {};
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &job->buffer, &job->size);
  const Pixels& px = *job->pixels;
  cinfo.image_width = JDIMENSION(px.width);
  cinfo.image_height = JDIMENSION(px.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, job->quality, TRUE);
  cinfo.optimize_coding = job->optimize ? TRUE : FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    const std::uint8_t* src = px.row(int(cinfo.next_scanline));
    JSAMPROW row;
    if (px.bands == 3) {
      row = const_cast<JSAMPROW>(src);
    } else {
      // Grey stays one band until here.
      std::uint8_t* rgb = job->rgb_row->data();
      for (std::size_t x = 0; x < std::size_t(px.width); ++x)
        rgb[3 * x] = rgb[3 * x + 1] = rgb[3 * x + 2] = src[x];
      row = rgb;
    }
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

JpegDecode decode_jpeg(FileSystem& fs, const std::string& path,
                       const std::function<PixelSize(int, int)>& size_rule, ResampleKernel kernel,
                       double max_decoded_pixels, Pixels& out) {
  std::unique_ptr<ReadableFile> file;
  if (fs.open_read(path, file) != FileError::none) return JpegDecode::kFailed;
  std::optional<RowResampler> resampler;
  DecodeJob job{&size_rule, kernel, max_decoded_pixels, &out, &resampler};
  const JpegDecode result = run_decode(file.get(), &job);
  if (result == JpegDecode::kDone && resampler) out = resampler->take();
  return result;
}

std::optional<std::string> encode_jpeg(const Pixels& pixels, int quality, bool optimize_coding) {
  if (pixels.width <= 0 || pixels.height <= 0 || (pixels.bands != 1 && pixels.bands != 3))
    return std::nullopt;
  std::vector<std::uint8_t> rgb_row(pixels.bands == 1 ? std::size_t(pixels.width) * 3 : 0);
  EncodeJob job{&pixels, quality, optimize_coding, nullptr, 0, &rgb_row};
  const bool ok = run_encode(&job);
  std::optional<std::string> bytes;
  if (ok && job.buffer) bytes.emplace(reinterpret_cast<const char*>(job.buffer), job.size);
  std::free(job.buffer);
  return bytes;
}

}  // namespace mirelune
