#include "imaging/jpeg_codec.hpp"

#include <array>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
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

// libjpeg keeps a progressive image's coefficients, every DCT block of every component, in
// "virtual arrays" that its memory manager allocates afresh for each image: 88 MB for a
// 5120 x 2880 photo in 4:4:4, whose pages the kernel faults in and zeroes every time, a fifth of
// such a decode. Here the arrays come from one block of the decode budget instead, which a run
// keeps from one decode to the next, and the budget counts exactly what the decoder holds. A
// baseline image has no such arrays.
//
// A component decoded at 1/4 or 1/8 of its size is stored compact: its reduced inverse DCT reads
// 25 of a block's 64 coefficients (1 at 1/8), so only those are kept as values, and of the others
// one bit says whether it is nonzero, which is all the refinement scans of later passes ask of
// them. libjpeg works on whole blocks in a window of the rows it asks for (a scan only in the
// coefficients of its band), written back to the compact store when it asks for other rows.
constexpr std::uint8_t kDropped = 0xff;

struct CoefficientArray {
  JDIMENSION blocks_per_row;
  JDIMENSION rows;
  JDIMENSION max_access;
  boolean pre_zero;
  JBLOCKARRAY row_pointers;  // into the block, once realized; in compact form the window's
  // Compact form (kept > 0): per block a 64-bit mask of nonzero positions, then the kept values.
  int kept;
  // Per natural position: its index among the kept, or kDropped.
  std::array<std::uint8_t, DCTSIZE2> slot;
  std::size_t stride;  // bytes per block in the store
  unsigned char* store;
  JBLOCK* window;  // max_access rows of whole blocks
  JDIMENSION window_start;
  JDIMENSION window_rows;
  bool window_dirty;
  int band_first, band_last;  // the zigzag positions the window holds
};

struct CoefficientArrays {
  void (*realize_others)(j_common_ptr) = nullptr;  // libjpeg's own, for any sample arrays
  std::array<CoefficientArray*, MAX_COMPONENTS> list{};
  int count = 0;
  DecodeBudget::Block block;  // given back once the decompressor is gone
};

// What the decode below works on; lives in the caller's frame, outside the setjmp.
struct DecodeJob {
  const std::function<PixelSize(int, int)>* size_rule;
  ResampleKernel kernel;
  double max_pixels;
  Pixels* out;
  std::optional<RowResampler>* resampler;
  CoefficientArrays coefficients;
};

// Zigzag order to natural (row-major) position, as the JPEG standard numbers them.
constexpr std::array<int, DCTSIZE2> kNatural = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

CoefficientArrays& coefficients_of(j_common_ptr cinfo) {
  return static_cast<DecodeJob*>(cinfo->client_data)->coefficients;
}

// The coefficients libjpeg-turbo's inverse DCT reads at a scaled block size: at 2 (1/4) the rows
// and columns 0, 1, 3, 5 and 7, at 1 (1/8) the DC alone; at other sizes all (no compact form).
int keep_for_scaled_size(int size, std::array<std::uint8_t, DCTSIZE2>& slot) {
  slot.fill(kDropped);
  if (size == 1) {
    slot[0] = 0;
    return 1;
  }
  if (size != 2) return 0;
  int kept = 0;
  for (std::size_t r : {0, 1, 3, 5, 7})
    for (std::size_t c : {0, 1, 3, 5, 7}) slot[r * DCTSIZE + c] = std::uint8_t(kept++);
  return kept;
}

jvirt_barray_ptr request_coefficients(j_common_ptr cinfo, int pool_id, boolean pre_zero,
                                      JDIMENSION blocks_per_row, JDIMENSION rows,
                                      JDIMENSION max_access) {
  CoefficientArrays& arrays = coefficients_of(cinfo);
  if (pool_id != JPOOL_IMAGE) ERREXIT1(cinfo, JERR_BAD_POOL_ID, pool_id);
  if (arrays.count == MAX_COMPONENTS) ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
  auto* array = static_cast<CoefficientArray*>(
      (*cinfo->mem->alloc_small)(cinfo, JPOOL_IMAGE, sizeof(CoefficientArray)));
  *array = {};
  array->blocks_per_row = blocks_per_row;
  array->rows = rows;
  array->max_access = max_access;
  array->pre_zero = pre_zero;
  // The arrays are asked for in component order.
  const auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (!cinfo->is_decompressor || arrays.count >= decompress->num_components)
    ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
  array->kept =
      keep_for_scaled_size(decompress->comp_info[arrays.count].DCT_scaled_size, array->slot);
  const std::size_t bytes = sizeof(std::uint64_t) + std::size_t(array->kept) * sizeof(JCOEF);
  array->stride = (bytes + 7) / 8 * 8;
  arrays.list[arrays.count++] = array;
  return reinterpret_cast<jvirt_barray_ptr>(array);
}

std::size_t store_bytes(const CoefficientArray& array) {
  const std::size_t blocks = std::size_t(array.rows) * array.blocks_per_row;
  return array.kept > 0 ? blocks * array.stride : blocks * sizeof(JBLOCK);
}

void realize_coefficients(j_common_ptr cinfo) {
  CoefficientArrays& arrays = coefficients_of(cinfo);
  arrays.realize_others(cinfo);
  std::size_t bytes = 0, blocks = 0;
  bool compact = false;
  for (int i = 0; i < arrays.count; ++i) {
    bytes += store_bytes(*arrays.list[i]);
    blocks += std::size_t(arrays.list[i]->rows) * arrays.list[i]->blocks_per_row;
    compact = compact || arrays.list[i]->kept > 0;
  }
  if (bytes == 0) return;
  // The decoder's limit holds for these arrays too, as if they were whole: a small file declaring
  // a huge progressive image is refused before anything is allocated.
  if (blocks > std::size_t(kMaxDecoderMemory) / sizeof(JBLOCK))
    ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
  // Smoothing guesses missing coefficients of an incomplete image from ones a compact store
  // drops; a complete image is never smoothed.
  if (compact) reinterpret_cast<j_decompress_ptr>(cinfo)->do_block_smoothing = FALSE;
  auto block = DecodeBudget::shared().take_block(bytes);
  if (!block) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 11);
  arrays.block = *block;
  auto* next = static_cast<unsigned char*>(block->data);
  for (int i = 0; i < arrays.count; ++i) {
    CoefficientArray& array = *arrays.list[i];
    const std::size_t size = store_bytes(array);
    if (array.pre_zero) std::memset(next, 0, size);
    const JDIMENSION pointer_rows = array.kept > 0 ? array.max_access : array.rows;
    array.row_pointers = static_cast<JBLOCKARRAY>(
        (*cinfo->mem->alloc_small)(cinfo, JPOOL_IMAGE, pointer_rows * sizeof(JBLOCKROW)));
    JBLOCK* rows = reinterpret_cast<JBLOCK*>(next);
    if (array.kept > 0) {
      array.store = next;
      rows = array.window = static_cast<JBLOCK*>((*cinfo->mem->alloc_large)(
          cinfo, JPOOL_IMAGE,
          std::size_t(array.max_access) * array.blocks_per_row * sizeof(JBLOCK)));
    }
    for (JDIMENSION r = 0; r < pointer_rows; ++r)
      array.row_pointers[r] = rows + std::size_t(r) * array.blocks_per_row;
    next += size;
  }
}

// Moves the zigzag positions first..last of the window's blocks to the store, or back.
// Bit p set where coefficient p (natural order) of the block is nonzero.
std::uint64_t nonzero_positions(const JCOEF* coef) {
#if defined(__SSE2__)
  std::uint64_t zero = 0;
  const __m128i nothing = _mm_setzero_si128();
  for (std::size_t i = 0; i < 4; ++i) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + 16 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + 16 * i + 8));
    const __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(a, nothing), _mm_cmpeq_epi16(b, nothing));
    zero |= std::uint64_t(std::uint16_t(_mm_movemask_epi8(zeros))) << (16 * i);
  }
  return ~zero;
#else
  std::uint64_t nonzero = 0;
  for (int p = 0; p < DCTSIZE2; ++p) nonzero |= std::uint64_t(coef[p] != 0) << p;
  return nonzero;
#endif
}

#if defined(__SSE2__)
// At 1/4 a block keeps columns 0, 1, 3, 5 and 7 of rows 0, 1, 3, 5 and 7, stored row after row:
// each row goes in and out whole by two shuffles, all 25 values whatever the band (the window
// then holds the stored values outside the band too, so writing them back changes nothing).
constexpr int kQuarterKept = 25;
constexpr std::array<int, 5> kQuarterRows = {0, 1, 3, 5, 7};

bool moves_whole_rows(const CoefficientArray& array) {
  // The last row's 16-byte load and store reach three values past the 25th.
  return array.kept == kQuarterKept &&
         array.stride >= sizeof(std::uint64_t) + (kQuarterKept + 3) * sizeof(JCOEF);
}

// Words set to all ones where bit i of `bits` (the low 8) is set.
__m128i bit_words(unsigned bits) {
  const __m128i each = _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128);
  return _mm_cmpeq_epi16(_mm_and_si128(_mm_set1_epi16(short(bits)), each), each);
}

// The window's blocks to the store: all kept values, and the nonzero bits of the band's dropped
// positions (`band_mask`).
void store_whole_rows(CoefficientArray& array, JDIMENSION start, JDIMENSION count,
                      std::uint64_t band_mask) {
  const __m128i low3 = _mm_setr_epi16(-1, -1, -1, 0, 0, 0, 0, 0);
  const __m128i next2 = _mm_setr_epi16(0, 0, 0, -1, -1, 0, 0, 0);
  const std::size_t blocks = std::size_t(count) * array.blocks_per_row;
  unsigned char* stored = array.store + std::size_t(start) * array.blocks_per_row * array.stride;
  for (std::size_t b = 0; b < blocks; ++b, stored += array.stride) {
    const JCOEF* coef = array.window[b];
    auto* values = stored + sizeof(std::uint64_t);
    for (std::size_t i = 0; i < kQuarterRows.size(); ++i) {
      const __m128i row = _mm_loadu_si128(
          reinterpret_cast<const __m128i*>(coef + std::ptrdiff_t{DCTSIZE} * kQuarterRows[i]));
      // Columns 0, 1, 3 into words 0..2, columns 5 and 7 into words 3 and 4.
      const __m128i front = _mm_shufflelo_epi16(row, _MM_SHUFFLE(3, 3, 1, 0));
      const __m128i back = _mm_srli_si128(_mm_shufflehi_epi16(row, _MM_SHUFFLE(3, 3, 1, 1)), 4);
      const __m128i packed = _mm_or_si128(_mm_and_si128(front, low3), _mm_and_si128(back, next2));
      // Overlapping: the next row overwrites the three words past these five.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(values + 5 * i * sizeof(JCOEF)), packed);
    }
    std::uint64_t mask = 0;
    std::memcpy(&mask, stored, sizeof mask);
    mask = (mask & ~band_mask) | (nonzero_positions(coef) & band_mask);
    std::memcpy(stored, &mask, sizeof mask);
  }
}

// The store's blocks to the window, every position written: the kept values, and the dropped
// ones as 1 where nonzero with `dropped_too`, else 0.
template <bool dropped_too>
void load_whole_rows(CoefficientArray& array, JDIMENSION start, JDIMENSION count) {
  const __m128i kept_columns = _mm_setr_epi16(-1, -1, 0, -1, 0, -1, 0, -1);
  const __m128i front_columns = _mm_setr_epi16(-1, -1, 0, -1, 0, 0, 0, 0);
  const __m128i back_columns = _mm_setr_epi16(0, 0, 0, 0, 0, -1, 0, -1);
  const std::size_t blocks = std::size_t(count) * array.blocks_per_row;
  const unsigned char* stored =
      array.store + std::size_t(start) * array.blocks_per_row * array.stride;
  for (std::size_t b = 0; b < blocks; ++b, stored += array.stride) {
    JCOEF* coef = array.window[b];
    const auto* values = stored + sizeof(std::uint64_t);
    std::uint64_t mask = 0;
    if constexpr (dropped_too) std::memcpy(&mask, stored, sizeof mask);
    // 0 or 1 per dropped position of row r.
    const auto dropped = [&](std::size_t r) {
      if constexpr (dropped_too)
        return _mm_srli_epi16(bit_words(unsigned(mask >> (DCTSIZE * r)) & 0xff), 15);
      else
        return _mm_setzero_si128();
    };
    const auto put = [&](std::size_t r, __m128i row) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(coef + DCTSIZE * r), row);
    };
    // Kept row i (words 5i..5i+4 of the values) out to columns 0, 1, 3, 5, 7 of row r.
    const auto put_kept = [&](std::size_t i, std::size_t r) {
      const __m128i x =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 5 * i * sizeof(JCOEF)));
      const __m128i front = _mm_shufflelo_epi16(x, _MM_SHUFFLE(2, 1, 1, 0));
      const __m128i back = _mm_shufflehi_epi16(_mm_slli_si128(x, 4), _MM_SHUFFLE(2, 1, 1, 0));
      const __m128i kept =
          _mm_or_si128(_mm_and_si128(front, front_columns), _mm_and_si128(back, back_columns));
      if constexpr (dropped_too)
        put(r, _mm_or_si128(_mm_andnot_si128(kept_columns, dropped(r)), kept));
      else
        put(r, kept);
    };
    put_kept(0, 0);
    put_kept(1, 1);
    put(2, dropped(2));
    put_kept(2, 3);
    put(4, dropped(4));
    put_kept(3, 5);
    put(6, dropped(6));
    put_kept(4, 7);
  }
}
#else
bool moves_whole_rows(const CoefficientArray&) {
  return false;
}
#endif

// Back from the store, the dropped positions come as 1 where they are nonzero (what a refinement
// scan asks) only with `dropped_too`; the window is zeroed before that.
void move_band(CoefficientArray& array, JDIMENSION start, JDIMENSION count, int first, int last,
               bool to_store, bool dropped_too = true) {
  // The band's kept positions with their slots, and its dropped ones, apart: two plain loops.
  std::array<std::pair<int, int>, DCTSIZE2> kept{};
  std::array<int, DCTSIZE2> dropped{};
  int kept_count = 0, dropped_count = 0;
  std::uint64_t band_mask = 0;
  for (int k = first; k <= last; ++k) {
    const int pos = kNatural[std::size_t(k)];
    if (const int slot = array.slot[std::size_t(pos)]; slot != kDropped) {
      kept[std::size_t(kept_count++)] = {pos, slot};
    } else if (to_store || dropped_too) {
      dropped[std::size_t(dropped_count++)] = pos;
      band_mask |= std::uint64_t{1} << pos;
    }
  }
#if defined(__SSE2__)
  if (moves_whole_rows(array)) {
    if (to_store)
      store_whole_rows(array, start, count, band_mask);
    else if (dropped_too)
      load_whole_rows<true>(array, start, count);
    else
      load_whole_rows<false>(array, start, count);
    return;
  }
#endif
  const std::size_t blocks = std::size_t(count) * array.blocks_per_row;
  unsigned char* stored = array.store + std::size_t(start) * array.blocks_per_row * array.stride;
  for (std::size_t b = 0; b < blocks; ++b, stored += array.stride) {
    JCOEF* coef = array.window[b];
    auto* values = reinterpret_cast<JCOEF*>(stored + sizeof(std::uint64_t));
    std::uint64_t mask = 0;
    std::memcpy(&mask, stored, sizeof mask);
    if (to_store) {
      for (int i = 0; i < kept_count; ++i)
        values[kept[std::size_t(i)].second] = coef[kept[std::size_t(i)].first];
      mask = (mask & ~band_mask) | (nonzero_positions(coef) & band_mask);
      std::memcpy(stored, &mask, sizeof mask);
    } else {
      for (int i = 0; i < kept_count; ++i)
        coef[kept[std::size_t(i)].first] = values[kept[std::size_t(i)].second];
      for (int i = 0; i < dropped_count; ++i) {
        const int pos = dropped[std::size_t(i)];
        coef[pos] = JCOEF((mask >> pos) & 1);
      }
    }
  }
}

JBLOCKARRAY access_coefficients(j_common_ptr cinfo, jvirt_barray_ptr ptr, JDIMENSION start_row,
                                JDIMENSION num_rows, boolean writable) {
  auto* array = reinterpret_cast<CoefficientArray*>(ptr);
  if (array->row_pointers == nullptr || num_rows > array->max_access || start_row > array->rows ||
      num_rows > array->rows - start_row)
    ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
  if (array->kept == 0) return array->row_pointers + start_row;
  if (array->window_dirty)
    move_band(*array, array->window_start, array->window_rows, array->band_first, array->band_last,
              true);
  // A scan reads and writes only the coefficients of its band, and a band's first scan only
  // writes (it starts from zeros); the output reads the kept coefficients, the rest as zeros.
  const auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
  const int first = writable ? decompress->Ss : 0;
  const int last = writable ? decompress->Se : DCTSIZE2 - 1;
  if (first < 0 || last >= DCTSIZE2 || first > last) ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
  const bool refining = writable && decompress->Ah != 0;
  // Whole rows write every position of the window, and must load the kept values outside the
  // band too, since they go back whole.
  const bool whole = moves_whole_rows(*array);
  if (!refining && !whole)
    std::memset(array->window, 0, std::size_t(num_rows) * array->blocks_per_row * sizeof(JBLOCK));
  if (whole || !writable || refining)
    move_band(*array, start_row, num_rows, first, last, false, refining);
  array->window_start = start_row;
  array->window_rows = num_rows;
  array->window_dirty = writable != FALSE;
  array->band_first = first;
  array->band_last = last;
  return array->row_pointers;
}

void use_budget_coefficients(j_decompress_ptr cinfo, DecodeJob* job) {
  cinfo->client_data = job;
  job->coefficients.realize_others = cinfo->mem->realize_virt_arrays;
  cinfo->mem->request_virt_barray = request_coefficients;
  cinfo->mem->realize_virt_arrays = realize_coefficients;
  cinfo->mem->access_virt_barray = access_coefficients;
}

void give_back_coefficients(DecodeJob* job) {
  DecodeBudget::shared().give_back(job->coefficients.block);
  job->coefficients.block = {};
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
    give_back_coefficients(job);
    return JpegDecode::kFailed;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = kMaxDecoderMemory;
  use_budget_coefficients(&cinfo, job);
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

  const bool dc_only = start_decompress(cinfo);
  read_rows(cinfo, *job, target, bands);
  if (dc_only)
    jpeg_finish_output(&cinfo);  // the scans left unread are dropped with the decompressor
  else
    jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  give_back_coefficients(job);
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
  DecodeJob job{&size_rule, kernel, max_decoded_pixels, &out, &resampler, {}};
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
