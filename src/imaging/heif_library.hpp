#pragma once
// libheif and libde265, opened at the first HEIF photo rather than linked: libheif brings its
// encoders (x265, aom, dav1d) along, which would cost every start of the program time and
// memory for photos most people never have.
#include <libde265/de265.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

namespace mirelune {

#define MIRELUNE_HEIF_FUNCTIONS(X)               \
  X(heif_context_alloc)                          \
  X(heif_context_free)                           \
  X(heif_context_read_from_file)                 \
  X(heif_context_get_primary_image_handle)       \
  X(heif_context_set_max_decoding_threads)       \
  X(heif_register_decoder)                       \
  X(heif_image_handle_release)                   \
  X(heif_image_handle_get_width)                 \
  X(heif_image_handle_get_height)                \
  X(heif_image_handle_get_luma_bits_per_pixel)   \
  X(heif_image_handle_get_list_of_thumbnail_IDs) \
  X(heif_image_handle_get_thumbnail)             \
  X(heif_decoding_options_alloc)                 \
  X(heif_decoding_options_free)                  \
  X(heif_decode_image)                           \
  X(heif_image_release)                          \
  X(heif_image_create)                           \
  X(heif_image_add_plane)                        \
  X(heif_image_get_plane)                        \
  X(heif_image_get_plane_readonly)               \
  X(heif_image_get_width)                        \
  X(heif_image_get_height)                       \
  X(heif_image_get_bits_per_pixel)               \
  X(heif_image_get_colorspace)                   \
  X(heif_image_get_chroma_format)

#define MIRELUNE_DE265_FUNCTIONS(X) \
  X(de265_new_decoder)              \
  X(de265_start_worker_threads)     \
  X(de265_free_decoder)             \
  X(de265_push_NAL)                 \
  X(de265_flush_data)               \
  X(de265_decode)                   \
  X(de265_get_next_picture)         \
  X(de265_release_next_picture)     \
  X(de265_get_image_width)          \
  X(de265_get_image_height)         \
  X(de265_get_image_plane)          \
  X(de265_get_chroma_format)        \
  X(de265_get_bits_per_pixel)

// The functions used, each by the name it has in the libraries' headers.
struct HeifLibrary {
// NOLINTNEXTLINE(bugprone-macro-parentheses): a name, not an expression
#define MIRELUNE_HEIF_POINTER(name) decltype(&::name) name = nullptr;
  MIRELUNE_HEIF_FUNCTIONS(MIRELUNE_HEIF_POINTER)
  MIRELUNE_DE265_FUNCTIONS(MIRELUNE_HEIF_POINTER)
#undef MIRELUNE_HEIF_POINTER
};

// Opened once, for the rest of the process; nothing when either library or one of its functions
// is missing.
const HeifLibrary* heif_library();

}  // namespace mirelune
