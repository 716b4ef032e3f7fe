/*
 * Feeds photos to ImagePreparer by path and checks the upload image, the base64 thumbnail and the
 * EXIF date that come back. The inputs are made on the spot with libvips, libexif, hand-built
 * bytes or the tools heif-enc and jpegtran, which must be installed. Results are decoded again, so
 * that size, colour, metadata and encoder settings are judged from the bytes themselves. Files
 * that cannot be decoded mostly come back unchanged with a media type; some kinds are refused with
 * a Dutch reason instead.
 */
#include "imaging/image_preparer.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <libexif/exif-data.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>
#include "test_environment.hpp"

#include "heif_fixture.hpp"
#include "imaging/decode_budget.hpp"

namespace mirelune {
namespace {

namespace fs = std::filesystem;

// Fixtures are made here with libvips itself, in a fresh folder per test.
class ImagePreparerTest : public ::testing::Test {
 protected:
  // Runs once, before the first test: the helpers below call libvips directly and need it
  // initialised.
  static void SetUpTestSuite() { ASSERT_TRUE(ImagePreparer::init_codec("mirelune_unit_tests")); }

  void SetUp() override {
    // The process id and the test's name keep runs at the same time out of each other's folder;
    // what an earlier process with the same id left behind is removed first.
    dir = fs::temp_directory_path() /
          ("mirelune_imaging_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a failed clean-up cannot bring down the
    // test program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::string file(const std::string& name) const { return (dir / name).string(); }

  // A horizontal gradient over the given band values (0.8 to 1.0 of each), so resampling has
  // something to do. Computed on one row, then repeated: fixtures stay quick to make.
  static VipsImage* gradient(int w, int h, std::vector<double> colour) {
    // Band 0 of vips_xyz holds each pixel's x, which becomes the factor 0.8 + 0.2 * x / (w - 1).
    // At a width of 5 the factors are 0.8, 0.85, 0.9, 0.95 and 1.0, so a band of 200 runs from 160
    // to 200 with 180 in the middle. The max keeps a width of 1 from dividing by zero.
    VipsImage *xyz = nullptr, *x = nullptr, *ramp = nullptr, *base = nullptr, *bands = nullptr,
              *mult = nullptr, *row = nullptr, *out = nullptr;
    std::vector<double> zeros(colour.size(), 0.0);
    vips_xyz(&xyz, w, 1, nullptr);
    vips_extract_band(xyz, &x, 0, nullptr);
    vips_linear1(x, &ramp, 0.2 / std::max(1, w - 1), 0.8, nullptr);
    vips_black(&base, w, 1, "bands", int(colour.size()), nullptr);
    // Times zero plus the colour: each band becomes constant at its own value.
    vips_linear(base, &bands, zeros.data(), colour.data(), int(colour.size()), nullptr);
    vips_multiply(bands, ramp, &mult, nullptr);
    vips_cast(mult, &row, VIPS_FORMAT_UCHAR, nullptr);
    vips_replicate(row, &out, 1, h, nullptr);
    // libvips images hold references to the images they are computed from, so the steps can be
    // released while out still needs them. The caller owns out.
    for (VipsImage* i : {xyz, x, ramp, base, bands, mult, row}) g_object_unref(i);
    return out;
  }
  static VipsImage* solid(int w, int h, std::vector<double> colour,
                          VipsBandFormat format = VIPS_FORMAT_UCHAR) {
    // The same constant-colour step as in gradient, without the ramp. The format is a parameter so
    // that 16-bit values up to 65535 fit.
    VipsImage *base = nullptr, *lin = nullptr, *out = nullptr;
    std::vector<double> zeros(colour.size(), 0.0);
    vips_black(&base, w, h, "bands", int(colour.size()), nullptr);
    vips_linear(base, &lin, zeros.data(), colour.data(), int(colour.size()), nullptr);
    vips_cast(lin, &out, format, nullptr);
    g_object_unref(base);
    g_object_unref(lin);
    return out;
  }
  // Saves and releases img; the suffix chooses the format, [..] its options. libvips writes no
  // BMP of its own, so those go through gdk-pixbuf.
  static void save(VipsImage* img, const std::string& path_with_options) {
    if (path_with_options.ends_with(".bmp")) return save_bmp(img, path_with_options);
    // libvips splits the options off the name itself: "p.jpg[Q=95]" writes p.jpg. Later reads must
    // therefore use the name without the brackets.
    ASSERT_EQ(vips_image_write_to_file(img, path_with_options.c_str(), nullptr), 0)
        << vips_error_buffer();
    g_object_unref(img);
  }
  // Takes over img as save does. The pixels must be 8-bit with three or four bands, the layouts
  // GdkPixbuf knows; a fourth band is taken as alpha.
  static void save_bmp(VipsImage* img, const std::string& path) {
    size_t size = 0;
    void* mem = vips_image_write_to_memory(img, &size);
    ASSERT_NE(mem, nullptr);
    const int w = vips_image_get_width(img), h = vips_image_get_height(img);
    const int bands = vips_image_get_bands(img);
    // The rows from vips_image_write_to_memory lie close together, so the stride is w * bands. The
    // pixbuf borrows mem without copying it, hence mem is freed only after the pixbuf is gone.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(static_cast<guchar*>(mem), GDK_COLORSPACE_RGB,
                                                 bands == 4, 8, w, h, w * bands, nullptr, nullptr);
    GError* error = nullptr;
    EXPECT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "bmp", &error, nullptr))
        << (error ? error->message : "");
    if (error) g_error_free(error);
    g_object_unref(pixbuf);
    g_free(mem);
    g_object_unref(img);
  }
  void write_text(const std::string& name, const std::string& content) const {
    std::ofstream(file(name), std::ios::binary) << content;
  }
  static std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // What decode found in a JPEG. For bytes that are no JPEG the sizes stay 0 and centre stays
  // empty, so tests check centre's size before they index it.
  struct Decoded {
    int width = 0, height = 0, bands = 0;
    VipsBandFormat format = VIPS_FORMAT_NOTSET;
    bool has_exif = false, has_icc = false;
    std::vector<double> centre;
  };
  static Decoded decode(const std::string& bytes) {
    Decoded d;
    VipsImage* img = nullptr;
    // The loader reads from the caller's buffer without copying it, so img must not outlive bytes;
    // it is released before the return. The cast is needed because the C function takes a pointer
    // to non-const.
    if (vips_jpegload_buffer((void*)bytes.data(), bytes.size(), &img, nullptr) != 0) {
      ADD_FAILURE() << "not a JPEG: " << vips_error_buffer();
      vips_error_clear();
      return d;
    }
    d.width = vips_image_get_width(img);
    d.height = vips_image_get_height(img);
    d.bands = vips_image_get_bands(img);
    d.format = vips_image_get_format(img);
    d.has_exif = vips_image_get_typeof(img, VIPS_META_EXIF_NAME) != 0;
    d.has_icc = vips_image_get_typeof(img, VIPS_META_ICC_NAME) != 0;
    double* v = nullptr;
    int n = 0;
    // libvips allocates the array, one double per band, and the caller frees it. The point is the
    // middle pixel, where a gradient stands at about 0.9 of its colour.
    if (vips_getpoint(img, &v, &n, d.width / 2, d.height / 2, nullptr) == 0) {
      d.centre.assign(v, v + n);
      g_free(v);
    }
    g_object_unref(img);
    return d;
  }
  static std::string unbase64(const std::string& text) {
    // Larger than needed, since four characters give at most three bytes; the resize at the end
    // cuts it to the real length.
    std::string out(text.size(), '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    EXPECT_GE(n, 0);
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t pad = 0;
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
    // For "QQ==" the decoder reports 3 bytes and pad is 2, which leaves 1. A failed decode reports
    // -1, which counts as 0 here and gives an empty string instead of a huge size.
    out.resize(std::size_t(std::max(n, 0)) - std::min<std::size_t>(pad, std::max(n, 0)));
    return out;
  }

  // The parts of a JPEG's marker stream the encoder settings show in.
  struct JpegMarkers {
    bool baseline = false, progressive = false;
    int luma_dc_quant = -1;         // first entry of quantisation table 0
    bool standard_luma_dc = false;  // Huffman table DC 0 is the standard one
  };
  // Walks the segments that follow the two-byte start marker. Each has 0xFF, a type and a two-byte
  // length, high byte first, and stops mattering at the start of the scan, where compressed data
  // without lengths begins.
  static JpegMarkers markers(const std::string& jpeg) {
    static const unsigned char kStdDcBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    JpegMarkers m;
    std::size_t i = 2;
    while (i + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[i]) == 0xFF) {
      const unsigned char type = static_cast<unsigned char>(jpeg[i + 1]);
      // The length counts its own two bytes but not the marker's. A segment with length 67
      // therefore holds 65 bytes of content, and the next one starts 69 bytes further on.
      const std::size_t len =
          (static_cast<unsigned char>(jpeg[i + 2]) << 8) | static_cast<unsigned char>(jpeg[i + 3]);
      const char* seg = jpeg.data() + i + 4;
      if (type == 0xC0) m.baseline = true;
      if (type == 0xC2) m.progressive = true;
      // The low four bits of the first byte are the table's number, and the value after it is the
      // DC entry. The test for a negative value keeps the first table 0 found.
      if (type == 0xDB && m.luma_dc_quant < 0 && (seg[0] & 0x0F) == 0)
        m.luma_dc_quant = static_cast<unsigned char>(seg[1]);
      if (type == 0xC4) {
        // A DHT segment may hold several tables: class/id byte, 16 counts, the values.
        std::size_t p = 0;
        // len - 2 is the content's size, and a table needs at least its 17 leading bytes. The
        // standard DC table has 12 values, so it takes 17 + 12 = 29 bytes.
        while (p + 17 <= len - 2) {
          const unsigned char tc = static_cast<unsigned char>(seg[p]);
          int count = 0;
          for (int k = 0; k < 16; ++k) count += static_cast<unsigned char>(seg[p + 1 + k]);
          // Class 0 with id 0 is the first DC table. Only its 16 counts are compared, not the
          // values after them.
          if (tc == 0x00) m.standard_luma_dc = std::memcmp(seg + p + 1, kStdDcBits, 16) == 0;
          p += 17 + count;
        }
      }
      if (type == 0xDA) break;
      i += 2 + len;
    }
    return m;
  }

  fs::path dir;
  // The flag is the one difference between the two preparers: with false, available() is false and
  // files are passed on as they are. Both are made anew for each test.
  ImagePreparer imaging{mirelune::testing::disk(), true};
  ImagePreparer unavailable{mirelune::testing::disk(), false};
};

// The longest side becomes 1024 and the other follows in proportion, with halves going to the even
// number: 2048 x 1025 gives 512.5 and so 512, while 2048 x 1027 gives 513.5 and so 514. Smaller
// photos keep their size. The same rule must hold for each format, whatever reduction its decoder
// offers.
TEST_F(ImagePreparerTest, UploadSizesFollowTheRoundingRule) {
  struct Case {
    int w, h;
    const char* name;
    int ew, eh;
  } cases[] = {
      {4000, 3000, "a.jpg", 1024, 768},
      {3000, 4000, "b.jpg", 768, 1024},
      {2048, 1025, "c.jpg", 1024, 512},
      {2048, 1027, "d.jpg", 1024, 514},
      {2048, 1025, "c.png", 1024, 512},
      {2048, 1027, "d.webp", 1024, 514},
      {2048, 1025, "c.bmp", 1024, 512},
      {1024, 700, "e.jpg", 1024, 700},
      {800, 600, "f.png", 800, 600},
      {4001, 3001, "g.jpg", 1024, 768},
      {6000, 4000, "h.jpg", 1024, 683},
      {3000, 2000, "h.webp", 1024, 683},
      {1025, 1025, "i.jpg", 1024, 1024},
      {8200, 1031, "j.jpg", 1024, 129},
      {4101, 515, "j.webp", 1024, 129},
      {1001, 333, "l.bmp", 1001,
       333},  // padded rows  {3000, 1, "k.png", 1024, 0},  // becomes raw below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::string path = file(c.name);
    save(gradient(c.w, c.h, {200, 120, 60}), path);
    auto up = imaging.compress_image(path);
    ASSERT_TRUE(up.has_value()) << up.error();
    if (c.eh == 0) {
      EXPECT_EQ(up->media_type, "image/png");
      EXPECT_TRUE(up->bytes == read_all(path));
      continue;
    }
    EXPECT_EQ(up->media_type, "image/jpeg");
    EXPECT_TRUE(up->bytes != read_all(path));  // always re-encoded, small ones too
    Decoded d = decode(up->bytes);
    EXPECT_EQ(d.width, c.ew);
    EXPECT_EQ(d.height, c.eh);
    EXPECT_EQ(d.bands, 3);
    ASSERT_EQ(d.centre.size(), 3u);
    EXPECT_NEAR(d.centre[0], 180, 12);  // the gradient's middle: 0.9 of the colour
    EXPECT_NEAR(d.centre[1], 108, 12);
    EXPECT_NEAR(d.centre[2], 54, 12);
  }
}

TEST_F(ImagePreparerTest, UploadIsBaselineQ85WithOptimisedTablesAndThumbnailQ70Standard) {
  const std::string path = file("p.jpg");
  save(gradient(1600, 1200, {90, 160, 220}), path + "[Q=95]");
  auto up = imaging.compress_image(path);
  ASSERT_TRUE(up.has_value());
  // The settings are read from the marker stream, as the decoded pixels do not show which tables
  // were used.
  JpegMarkers u = markers(up->bytes);
  EXPECT_TRUE(u.baseline);
  EXPECT_FALSE(u.progressive);
  EXPECT_EQ(u.luma_dc_quant, 5);  // IJG scaling of 16 at quality 85
  // Optimised tables are fitted to the picture, so their counts differ from the standard ones. The
  // thumbnail below does use the standard table.
  EXPECT_FALSE(u.standard_luma_dc);

  auto thumb = imaging.thumbnail(path);
  ASSERT_TRUE(thumb.has_value());
  JpegMarkers t = markers(unbase64(*thumb));
  EXPECT_TRUE(t.baseline);
  EXPECT_FALSE(t.progressive);
  // The first entry is (16 * scale + 50) / 100 with scale 200 - 2 * quality. Quality 85 gives a
  // scale of 30 and so 5; quality 70 gives 60 and so 10.
  EXPECT_EQ(t.luma_dc_quant, 10);  // quality 70
  EXPECT_TRUE(t.standard_luma_dc);
}

TEST_F(ImagePreparerTest, EveryInputBecomesEightBitRgb) {
  VipsImage* grey16 = solid(300, 200, {40000}, VIPS_FORMAT_USHORT);
  vips_image_set_int(grey16, "interpretation", VIPS_INTERPRETATION_GREY16);
  // The interpretation tells libvips that the numbers are 16-bit grey, so that they are scaled as
  // such and not taken for 8-bit values.
  grey16->Type = VIPS_INTERPRETATION_GREY16;
  VipsImage* rgb16 = solid(1500, 1000, {65535, 32768, 0}, VIPS_FORMAT_USHORT);
  rgb16->Type = VIPS_INTERPRETATION_RGB16;
  // No cyan or black, full magenta and yellow: red.
  VipsImage* cmyk = solid(1500, 1000, {0, 255, 255, 0});
  cmyk->Type = VIPS_INTERPRETATION_CMYK;
  // Two bands, grey and an opaque alpha; the alpha must not end up as a colour.
  VipsImage* grey_alpha = solid(300, 200, {100, 255});
  grey_alpha->Type = VIPS_INTERPRETATION_B_W;

  save(solid(1500, 1000, {128}), file("grey.jpg"));
  save(solid(1500, 1000, {200, 40, 90}), file("progressive.jpg") + "[interlace]");
  save(grey16, file("grey16.png"));
  save(rgb16, file("rgb16.png"));
  save(cmyk, file("cmyk.jpg"));
  save(grey_alpha, file("greyalpha.png"));
  // The brackets are an option for the writer, so the file on disk is palette.png, the name used
  // in the table below.
  save(solid(300, 200, {30, 200, 90}), file("palette.png[palette]"));
  save(solid(300, 200, {30, 60, 250, 255}), file("rgba.webp"));
  struct Case {
    const char* name;
    // 16-bit values come down by a factor of about 257: 40000 becomes 156 and 32768 becomes 128.
    // Grey inputs are expected as three equal bands.
    std::vector<double> colour;  // expected, roughly
  } cases[] = {
      {"grey.jpg", {128, 128, 128}},   {"progressive.jpg", {200, 40, 90}},
      {"grey16.png", {156, 156, 156}}, {"rgb16.png", {255, 128, 0}},
      {"cmyk.jpg", {255, 0, 0}},       {"greyalpha.png", {100, 100, 100}},
      {"palette.png", {30, 200, 90}},  {"rgba.webp", {30, 60, 250}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto up = imaging.compress_image(file(c.name));
    ASSERT_TRUE(up.has_value());
    ASSERT_EQ(up->media_type, "image/jpeg");
    Decoded d = decode(up->bytes);
    EXPECT_EQ(d.bands, 3);
    EXPECT_EQ(d.format, VIPS_FORMAT_UCHAR);
    ASSERT_EQ(d.centre.size(), 3u);
    // CMYK goes through a colour profile; red comes out as a somewhat muted red.
    const double tolerance = std::string(c.name) == "cmyk.jpg" ? 60 : 6;
    for (int b = 0; b < 3; ++b) EXPECT_NEAR(d.centre[b], c.colour[b], tolerance) << "band " << b;
  }
}

TEST_F(ImagePreparerTest, AlphaIsDroppedNotBlended) {
  // Fully transparent pixels whose stored colour is a dark red.
  save(solid(400, 300, {150, 20, 30, 0}), file("clear.png"));
  // With an alpha of 0, blending would show nothing but the background, so finding the stored red
  // proves that the band was simply left out.
  auto up = imaging.compress_image(file("clear.png"));
  ASSERT_TRUE(up.has_value());
  Decoded d = decode(up->bytes);
  EXPECT_EQ(d.bands, 3);
  ASSERT_EQ(d.centre.size(), 3u);
  EXPECT_NEAR(d.centre[0], 150, 6);
  EXPECT_NEAR(d.centre[1], 20, 6);
  EXPECT_NEAR(d.centre[2], 30, 6);
}

// EXIF blocks built with libexif; libvips writes them into JPEG, PNG and WebP.
struct ExifBuilder {
  // Owned by the builder until its destructor. The setters return the builder, so that a whole
  // block can be written as one expression on a temporary.
  ExifData* data = exif_data_new();
  ExifBuilder() {
    exif_data_set_byte_order(data, EXIF_BYTE_ORDER_INTEL);
    // With this option on, libexif may add, correct or remove entries to suit the specification.
    // Off, the block holds just what a test put in.
    exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  }
  ~ExifBuilder() { exif_data_unref(data); }
  ExifBuilder& ascii(ExifIfd ifd, ExifTag tag, const std::string& value) {
    ExifEntry* e = exif_entry_new();
    e->tag = tag;
    e->format = EXIF_FORMAT_ASCII;
    // An ASCII value counts its closing NUL, so "N" has 2 components. The NUL itself comes from
    // calloc, as memcpy copies the text alone.
    e->components = value.size() + 1;
    e->size = e->components;
    // Allocated with calloc because the entry takes the memory over and libexif releases it with
    // free.
    e->data = static_cast<unsigned char*>(calloc(1, e->size));
    std::memcpy(e->data, value.data(), value.size());
    exif_content_add_entry(data->ifd[ifd], e);
    // The directory holds its own reference to the entry, so this one can go.
    exif_entry_unref(e);
    return *this;
  }
  ExifBuilder& orientation(int value) {
    ExifEntry* e = exif_entry_new();
    e->tag = EXIF_TAG_ORIENTATION;
    e->format = EXIF_FORMAT_SHORT;
    e->components = 1;
    e->size = 2;
    e->data = static_cast<unsigned char*>(calloc(1, 2));
    // The two bytes must be in the order that was set for the whole block in the constructor.
    exif_set_short(e->data, EXIF_BYTE_ORDER_INTEL, ExifShort(value));
    exif_content_add_entry(data->ifd[EXIF_IFD_0], e);
    exif_entry_unref(e);
    return *this;
  }
  void attach(VipsImage* img) {
    unsigned char* buf = nullptr;
    unsigned int size = 0;
    exif_data_save_data(data, &buf, &size);
    // libvips takes a copy, so buf, which libexif allocated, is freed right after, and the builder
    // may be gone before the image is saved.
    vips_image_set_blob_copy(img, VIPS_META_EXIF_NAME, buf, size);
    free(buf);
  }
};

TEST_F(ImagePreparerTest, UploadCarriesNoMetadataAndIsNotRotated) {
  VipsImage* img = gradient(1600, 800, {200, 100, 50});
  ExifBuilder()
      .ascii(EXIF_IFD_0, EXIF_TAG_DATE_TIME, "2023:07:15 10:20:30")
      .ascii(EXIF_IFD_GPS, ExifTag(EXIF_TAG_GPS_LATITUDE_REF), "N")
      .orientation(6)  // "rotate 90°": ignored, the pixels go as stored
      .attach(img);
  save(img, file("gps.jpg"));
  ASSERT_TRUE(imaging.exif_datetime(file("gps.jpg")).has_value());  // the fixture has EXIF

  auto up = imaging.compress_image(file("gps.jpg"));
  ASSERT_TRUE(up.has_value());
  Decoded d = decode(up->bytes);
  // Had the orientation been applied, 1600 x 800 would have come out as 512 x 1024.
  EXPECT_EQ(d.width, 1024);
  EXPECT_EQ(d.height, 512);
  EXPECT_FALSE(d.has_exif);
  EXPECT_FALSE(d.has_icc);
  // A search of the raw bytes as well, for a block that libvips might not report as EXIF.
  EXPECT_EQ(up->bytes.find("Exif"), std::string::npos);
}

// A 40 x 20 run-length encoded 8-bit BMP: the lower half red, the upper half blue.
std::string rle8_bmp() {
  auto le32 = [](unsigned v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  };
  auto le16 = [](unsigned v) { return std::string{char(v), char(v >> 8)}; };
  std::string rle;
  for (int row = 0; row < 20; ++row) {  // bottom row first
    // One run per row: 40 pixels of one palette index, 0 for the lower ten rows and 1 for the
    // upper ten.
    rle += std::string{char(40), char(row < 10 ? 0 : 1)};
    // A zero byte starts a code: 0 1 ends the bitmap and 0 0 ends a row. The length is given
    // because the text begins with a NUL.
    rle += row == 19 ? std::string("\0\1", 2) : std::string("\0\0", 2);
  }
  // Palette entries are stored as blue, green, red and a spare byte, so index 0 is red and index 1
  // is blue.
  std::string palette = std::string("\0\0\xff\0", 4) + std::string("\xff\0\0\0", 4);
  std::string info = le32(40) + le32(40) + le32(20) + le16(1) + le16(8) + le32(1) +
                     le32(rle.size()) + le32(2835) + le32(2835) + le32(2) + le32(0);
  // 14 + 40 + 8 = 62 bytes come before the pixels. The 20 rows take 4 bytes each, which makes a
  // file of 142 bytes.
  const unsigned offset = 14 + 40 + palette.size();
  return "BM" + le32(offset + rle.size()) + le32(0) + le32(offset) + info + palette + rle;
}

// A BMP header declaring 50,000 x 50,000 pixels of 24 bits, with almost no pixel data.
std::string bmp_bomb() {
  auto le32 = [](unsigned v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  };
  auto le16 = [](unsigned v) { return std::string{char(v), char(v >> 8)}; };
  std::string info = le32(40) + le32(50000) + le32(50000) + le16(1) + le16(24) + le32(0) + le32(0) +
                     le32(2835) + le32(2835) + le32(0) + le32(0);
  // The sizes of file and offset are true, 70 and 54 bytes. Only the dimensions are out of
  // proportion: the pixels they promise would take 150,000 bytes for each of 50,000 rows, or 7.5
  // GB.
  return "BM" + le32(54 + 16) + le32(0) + le32(54) + info + std::string(16, '\x7f');
}

// A one-bit BMP with 72 bytes after its header, which claims the given size and palette.
std::string bmp_claiming(unsigned width, unsigned height, unsigned colours) {
  auto le32 = [](unsigned v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  };
  auto le16 = [](unsigned v) { return std::string{char(v), char(v >> 8)}; };
  std::string info = le32(40) + le32(width) + le32(height) + le16(1) + le16(1) + le32(0) +
                     le32(64) + le32(0) + le32(0) + le32(colours) + le32(colours);
  // 62 is the offset after a palette of two colours, so the 72 bytes are 8 of palette and 64 of
  // pixels. That fits 16 x 16 exactly, at 4 bytes a row; a larger height or palette claims data
  // that is not there.
  return "BM" + le32(126) + le32(0) + le32(62) + info + std::string(72, '\xff');
}

TEST_F(ImagePreparerTest, RunLengthEncodedBmp) {
  write_text("rle.bmp", rle8_bmp());
  auto up = imaging.compress_image(file("rle.bmp"));
  ASSERT_TRUE(up.has_value());
  ASSERT_EQ(up->media_type, "image/jpeg");
  VipsImage* img = nullptr;
  ASSERT_EQ(vips_jpegload_buffer(up->bytes.data(), up->bytes.size(), &img, nullptr), 0);
  EXPECT_EQ(vips_image_get_width(img), 40);
  EXPECT_EQ(vips_image_get_height(img), 20);
  double* top = nullptr;
  double* bottom = nullptr;
  int n = 0;
  // Rows 2 and 17 lie well away from the border at row 10, where JPEG mixes the two colours. Blue
  // on top also shows that the rows, stored from the bottom up, were put the right way round.
  ASSERT_EQ(vips_getpoint(img, &top, &n, 20, 2, nullptr), 0);
  ASSERT_EQ(vips_getpoint(img, &bottom, &n, 20, 17, nullptr), 0);
  EXPECT_LT(top[0], 60);  // blue above
  EXPECT_GT(top[2], 190);
  EXPECT_GT(bottom[0], 190);  // red below
  EXPECT_LT(bottom[2], 60);
  g_free(top);
  g_free(bottom);
  g_object_unref(img);
  EXPECT_TRUE(imaging.thumbnail(file("rle.bmp")).has_value());
}

TEST_F(ImagePreparerTest, FirstFrameOfAnAnimation) {
  // Two 300x200 frames stacked: red then blue.
  VipsImage* red = solid(300, 200, {220, 0, 0});
  VipsImage* blue = solid(300, 200, {0, 0, 220});
  VipsImage* frames[2] = {red, blue};
  VipsImage* strip = nullptr;
  // One image across means that the second goes below the first: a strip of 300 x 400.
  ASSERT_EQ(vips_arrayjoin(frames, &strip, 2, "across", 1, nullptr), 0);
  g_object_unref(red);
  g_object_unref(blue);
  // Tells the writer that the strip is made of frames of 200 rows. Without it the file would hold
  // one picture of 300 x 400.
  vips_image_set_int(strip, VIPS_META_PAGE_HEIGHT, 200);
  save(strip, file("anim.webp"));

  auto up = imaging.compress_image(file("anim.webp"));
  ASSERT_TRUE(up.has_value());
  Decoded d = decode(up->bytes);
  EXPECT_EQ(d.width, 300);
  EXPECT_EQ(d.height, 200);
  ASSERT_EQ(d.centre.size(), 3u);
  // Blue here would mean the second frame, and a height of 400 above the whole strip.
  EXPECT_GT(d.centre[0], 180);
  EXPECT_LT(d.centre[2], 40);
}

// A PNG signature and IHDR declaring 50,000 x 50,000 pixels, then a few bytes of IDAT.
std::string png_bomb() {
  auto crc32 = [](const std::string& s) {
    unsigned long c = 0xFFFFFFFFul;
    for (unsigned char ch : s) {
      c ^= ch;
      // 0 - (c & 1) is all ones when the lowest bit is set and 0 otherwise, so the polynomial is
      // mixed in only for a set bit.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320ul & (0ul - (c & 1)));
    }
    return c ^ 0xFFFFFFFFul;
  };
  auto be32 = [](unsigned long v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& body) {
    // The length covers the body alone, the checksum the type and the body. With a right checksum
    // the header reads as valid, so that the declared size is what the preparer has to deal with.
    return be32(body.size()) + type + body + be32(crc32(type + body));
  };
  // Width and height, then 8 bits per sample in RGB. The explicit length keeps the NUL bytes.
  std::string ihdr = be32(50000) + be32(50000) + std::string("\x08\x02\x00\x00\x00", 5);
  std::string idat("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) +
         chunk("IEND", "");
}

// A small progressive JPEG whose frame header declares 12,000 x 12,000 pixels: decoding it would
// need 864 MB of coefficients.
std::string progressive_jpeg_bomb() {
  VipsImage* img = nullptr;
  vips_black(&img, 64, 64, "bands", 3, nullptr);
  void* buf = nullptr;
  size_t size = 0;
  // Without colour subsampling, three full planes of two-byte coefficients are needed: 12,000 x
  // 12,000 x 3 x 2 bytes is the 864 MB named above.
  vips_jpegsave_buffer(img, &buf, &size, "interlace", TRUE, "subsample_mode",
                       VIPS_FOREIGN_SUBSAMPLE_OFF, nullptr);
  g_object_unref(img);
  std::string jpeg(static_cast<const char*>(buf), size);
  g_free(buf);
  const auto sof = jpeg.find("\xff\xc2");
  if (sof == std::string::npos) return jpeg;
  // After the marker come two bytes of length and one of precision, so the height stands at 5 and
  // the width at 7. 12,000 is 0x2EE0 and is written as 2E E0, high byte first.
  for (std::size_t at : {sof + 5, sof + 7}) {
    jpeg[at] = char(12000 >> 8);
    jpeg[at + 1] = char(12000 & 0xff);
  }
  return jpeg;
}

TEST_F(ImagePreparerTest, UndecodableFilesGoRawWithTheirMediaType) {
  save(gradient(1600, 1200, {10, 20, 30}), file("whole.jpg"));
  const std::string whole = read_all(file("whole.jpg"));
  write_text("truncated.jpg", whole.substr(0, whole.size() / 2));
  save(gradient(1600, 1200, {10, 20, 30}), file("whole_progressive.jpg") + "[interlace]");
  const std::string progressive = read_all(file("whole_progressive.jpg"));
  write_text("truncated_progressive.jpg", progressive.substr(0, progressive.size() * 2 / 3));
  write_text("notes.jpg", "dit is geen foto\n");
  write_text("scan.PNG", "geen png");
  write_text("scan.tiff", "geen tiff");
  write_text("bomb.png", png_bomb());
  write_text("bomb.jpg", progressive_jpeg_bomb());
  write_text("bomb.bmp", bmp_bomb());
  write_text("plaatje.Webp", "RIFF\x10\x00\x00\x00WEBPVP8 rommel");
  write_text("kapot.bmp", "BM en verder niets bruikbaars");
  write_text("kleuren.bmp", bmp_claiming(16, 16, 0xffffffffu));  // four billion colours
  write_text("lang.bmp", bmp_claiming(16, 2000000, 0));          // 32 MP in 72 bytes
  write_text("archief.tar.BMP", "x");
  write_text(".png", "x");  // a leading dot starts no extension
  write_text("..jpeg.WEBP", "x");
  write_text("zonder", "x");
  // The height would become 2 * 1024 / 5000 = 0.4 and round to 0, so this readable picture has no
  // upload size and goes as the file itself.
  save(gradient(5000, 2, {1, 2, 3}), file("strip.webp"));

  struct Case {
    const char* name;
    // Follows from the extension, whatever its letter case; names without one, and the .tiff here,
    // fall back to image/jpeg.
    const char* media_type;
  } cases[] = {
      {"truncated.jpg", "image/jpeg"},  {"truncated_progressive.jpg", "image/jpeg"},
      {"notes.jpg", "image/jpeg"},      {"scan.PNG", "image/png"},
      {"scan.tiff", "image/jpeg"},      {"bomb.png", "image/png"},
      {"plaatje.Webp", "image/webp"},   {"kapot.bmp", "image/bmp"},
      {"archief.tar.BMP", "image/bmp"}, {".png", "image/jpeg"},
      {"..jpeg.WEBP", "image/webp"},    {"zonder", "image/jpeg"},
      {"strip.webp", "image/webp"},     {"kleuren.bmp", "image/bmp"},
      {"bomb.jpg", "image/jpeg"},       {"lang.bmp", "image/bmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto up = imaging.compress_image(file(c.name));
    ASSERT_TRUE(up.has_value()) << up.error();
    EXPECT_EQ(up->media_type, c.media_type);
    // Compared inside EXPECT_TRUE, so that a difference does not print two whole files.
    EXPECT_TRUE(up->bytes == read_all(file(c.name)));
    // 5000 x 2 still has a thumbnail: 120 x 1.
    EXPECT_EQ(imaging.thumbnail(file(c.name)).has_value(), std::string(c.name) == "strip.webp");
    // A real decode of the bombs would take minutes and gigabytes; the bound only has to
    // tell that apart on a slow, sanitised build.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

// In Dutch whatever the desktop's language: the text reaches the activity log as it is.
TEST_F(ImagePreparerTest, UnreadableFilesFailWithADutchReason) {
  fs::create_directory(file("map.jpg"));
  // Not an image, so it would go as the file itself, which the service refuses at this size.
  { std::ofstream(file("groot.jpg")).put('x'); }
  // Grown with zeros to 33 MB, just past the limit of 32.
  fs::resize_file(file("groot.jpg"), 33u * 1024 * 1024);
  // Sent, an empty file would only come back refused, as if the connection had failed.
  write_text("leeg.png", "");
  write_text("leeg.jpg", "");
  struct Case {
    std::string path;
    const char* text;
  } cases[] = {{file("weg.jpg"), "niet gevonden"},
               {file("map.jpg"), "is een map, geen bestand"},
               {file("groot.jpg"), "bestand te groot (meer dan 32 MB)"},
               {file("leeg.png"), "het bestand is leeg"},
               {file("leeg.jpg"), "het bestand is leeg"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto up = imaging.compress_image(c.path);
    ASSERT_FALSE(up.has_value());
    EXPECT_EQ(up.error(), c.text);
    EXPECT_FALSE(imaging.thumbnail(c.path).has_value());
    EXPECT_FALSE(imaging.exif_datetime(c.path).has_value());
    // The same reasons with imaging off: these checks may not depend on a decoder being there.
    auto raw = unavailable.compress_image(c.path);
    ASSERT_FALSE(raw.has_value());
    EXPECT_EQ(raw.error(), c.text);
  }
}

TEST_F(ImagePreparerTest, FileWithoutReadPermission) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  // Mode 0 on the file does not hinder TearDown, since removing a file needs write permission on
  // its folder.
  save(gradient(200, 100, {1, 2, 3}), file("dicht.jpg"));
  ::chmod(file("dicht.jpg").c_str(), 0);
  auto up = imaging.compress_image(file("dicht.jpg"));
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error(), "geen toestemming");
  EXPECT_FALSE(imaging.thumbnail(file("dicht.jpg")).has_value());
}

TEST_F(ImagePreparerTest, ImagingUnavailableSendsRawFilesAndMakesNoThumbnails) {
  VipsImage* img = gradient(2000, 1000, {50, 60, 70});
  ExifBuilder().ascii(EXIF_IFD_0, EXIF_TAG_DATE_TIME, "2023:07:15 10:20:30").attach(img);
  save(img, file("a.jpg"));
  save(gradient(300, 200, {50, 60, 70}), file("b.png"));
  for (auto [name, type] : {std::pair{"a.jpg", "image/jpeg"}, std::pair{"b.png", "image/png"}}) {
    SCOPED_TRACE(name);
    auto up = unavailable.compress_image(file(name));
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->media_type, type);
    EXPECT_EQ(up->bytes, read_all(file(name)));
    EXPECT_FALSE(unavailable.thumbnail(file(name)).has_value());
  }
  // The file does carry a date, so the empty answer comes from imaging being off.
  EXPECT_FALSE(unavailable.exif_datetime(file("a.jpg")).has_value());
  EXPECT_FALSE(unavailable.available());
}

TEST_F(ImagePreparerTest, ThumbnailsFitTheBoxWithoutEnlarging) {
  struct Case {
    int w, h;
    const char* name;
    int ew, eh;
  } cases[] = {
      {1200, 600, "a.jpg", 120, 60},  {600, 1200, "b.png", 60, 120}, {100, 50, "c.jpg", 100, 50},
      {4000, 3000, "d.jpg", 120, 90}, {1200, 600, "e.bmp", 120, 60}, {1000, 5, "f.webp", 120, 1},
      {2000, 7, "g.png", 120, 1},  // 0.42 rounds to 0: at least one pixel
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save(gradient(c.w, c.h, {20, 140, 230}), file(c.name));
    auto thumb = imaging.thumbnail(file(c.name));
    ASSERT_TRUE(thumb.has_value());
    // Plain base64 on one line. The next check finds "data:" at the very start only, so any result
    // but 0 means there is no such prefix.
    EXPECT_EQ(thumb->find_first_of("\n\r"), std::string::npos);
    EXPECT_NE(thumb->rfind("data:", 0), 0u);
    Decoded d = decode(unbase64(*thumb));
    EXPECT_EQ(d.width, c.ew);
    EXPECT_EQ(d.height, c.eh);
    EXPECT_EQ(d.bands, 3);
  }
}

// A larger box for the grid's tiles follows the same rule at its own side; the default stays
// the list's 120, and a side outside the bounds gives nothing rather than a costly decode.
TEST_F(ImagePreparerTest, ThumbnailsFitTheBoxAskedFor) {
  struct Case {
    int w, h;
    const char* name;
    // The side of the square box, then the expected size. At 480 the 1000 x 5 strip becomes 2.4
    // rows high and so 2.
    int box, ew, eh;
  } cases[] = {
      {1200, 600, "a.jpg", 240, 240, 120},  {600, 1200, "b.png", 480, 240, 480},
      {4000, 3000, "c.jpg", 360, 360, 270},  // read at 1/8 first: 500 x 375 still covers it
      {1200, 600, "d.bmp", 240, 240, 120},  {1000, 5, "e.webp", 480, 480, 2},
      {200, 100, "f.jpg", 240, 200, 100},  // smaller than the box: as it is, not enlarged
      {240, 90, "g.png", 240, 240, 90},    // exactly the box's width: unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save(gradient(c.w, c.h, {20, 140, 230}), file(c.name));
    auto thumb = imaging.thumbnail(file(c.name), c.box);
    ASSERT_TRUE(thumb.has_value());
    Decoded d = decode(unbase64(*thumb));
    EXPECT_EQ(d.width, c.ew);
    EXPECT_EQ(d.height, c.eh);
    EXPECT_EQ(imaging.thumbnail(file(c.name)), imaging.thumbnail(file(c.name), 120));
    // Each photo here is wider or higher than 121, so one pixel more in the box must change the
    // picture. This shows that the box is really used and that 120 is not applied regardless.
    EXPECT_NE(imaging.thumbnail(file(c.name)), imaging.thumbnail(file(c.name), 121));
  }
  // 119 and 481 lie just outside the bounds; 480 is accepted in the table above, and 120 in the
  // comparison with the default.
  for (int box : {0, -1, 119, 481, 100000, std::numeric_limits<int>::min()}) {
    SCOPED_TRACE(box);
    EXPECT_FALSE(imaging.thumbnail(file("a.jpg"), box).has_value());
  }
}

// A progressive photo holds the same coefficients as its baseline twin (jpegtran changes only
// their order), so its thumbnail must be the same bytes, whether the DC is whole after the first
// few scans or only in the last one, and also when the photo is too small to be read at 1/8. So
// must its upload image, also when its coefficients go into a block an earlier decode left full.
TEST_F(ImagePreparerTest, ProgressiveThumbnailsAndUploadsEqualTheirBaselineTwins) {
  const DecodeBudget::KeepBlocks keep(DecodeBudget::shared());
  // The first scan sends the DC values without their lowest bit, the next three the AC values of
  // one component each, and the last scan the missing DC bit. Until that scan the DC is therefore
  // incomplete.
  write_text("dc_last.scans",
             "0,1,2: 0-0, 0, 1;\n0: 1-63, 0, 0;\n1: 1-63, 0, 0;\n2: 1-63, 0, 0;\n"
             "0,1,2: 0-0, 1, 0;\n");
  // 4100 px is decoded at 1/4 for its upload, where the decoder keeps only the coefficients the
  // reduced inverse DCT reads; 4:4:4 keeps the colour at 1/4 too, 4:2:0 decodes it at 1/2.
  struct Size {
    int w, h;
    const char* save;
  };
  // At 1/8 the 2000-pixel photo is still 250 wide and covers the thumbnail's 120, while 700
  // becomes 87 and does not. 4100 at 1/4 is 1025, just enough for an upload of 1024.
  for (const auto& [w, h, options] :
       {Size{2000, 1400, "[Q=90]"}, Size{700, 500, "[Q=90]"}, Size{4100, 700, "[Q=90]"},
        Size{4100, 700, "[Q=90,subsample-mode=off]"}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + options);
    // Noise over the colours, so that every scan carries something.
    VipsImage *noise = nullptr, *sum = nullptr, *photo = nullptr;
    VipsImage* colours = gradient(w, h, {40, 150, 220});
    // The noise has one band, which vips_add spreads over the three colours. The cast then cuts
    // the sums off at 0 and 255.
    ASSERT_EQ(vips_gaussnoise(&noise, w, h, "sigma", 25.0, "mean", 0.0, nullptr), 0);
    vips_add(colours, noise, &sum, nullptr);
    vips_cast(sum, &photo, VIPS_FORMAT_UCHAR, nullptr);
    for (VipsImage* i : {noise, sum, colours}) g_object_unref(i);
    save(photo, file("baseline.jpg") + options);
    // The twins are made from this saved file and not from the image in memory, so the three files
    // share the same coefficients.
    const std::string in = file("baseline.jpg");
    ASSERT_EQ(
        std::system(("jpegtran -copy none -progressive -outfile " + file("standard.jpg") + " " + in)
                        .c_str()),
        0);
    ASSERT_EQ(std::system(("jpegtran -copy none -scans " + file("dc_last.scans") + " -outfile " +
                           file("dc_last.jpg") + " " + in)
                              .c_str()),
              0);
    const auto twin = imaging.thumbnail(in);
    ASSERT_TRUE(twin.has_value());
    const auto upload_twin = imaging.compress_image(in);
    ASSERT_TRUE(upload_twin.has_value());
    // The standard file comes round a second time so that it is also decoded after another photo
    // has been.
    for (const char* name : {"standard.jpg", "dc_last.jpg", "standard.jpg"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(imaging.thumbnail(file(name)), twin);
      const auto upload = imaging.compress_image(file(name));
      ASSERT_TRUE(upload.has_value());
      EXPECT_TRUE(upload->bytes == upload_twin->bytes);
    }
  }
}

TEST_F(ImagePreparerTest, ExifDateTimeComesFromIfd0InEveryFormat) {
  for (const char* name : {"a.jpg", "b.png", "c.webp"}) {
    SCOPED_TRACE(name);
    VipsImage* img = gradient(64, 48, {1, 2, 3});
    // Both dates are present and differ, so the answer shows which directory was read.
    ExifBuilder()
        .ascii(EXIF_IFD_0, EXIF_TAG_DATE_TIME, "2023:07:15 10:20:30")
        .ascii(EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, "1999:01:02 03:04:05")
        .attach(img);
    save(img, file(name));
    EXPECT_EQ(imaging.exif_datetime(file(name)), "2023:07:15 10:20:30");

    // Only the Exif sub-directory's date: not consulted.
    const std::string other = std::string("orig_") + name;
    VipsImage* img2 = gradient(64, 48, {1, 2, 3});
    ExifBuilder()
        .ascii(EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, "1999:01:02 03:04:05")
        .attach(img2);
    save(img2, file(other));
    EXPECT_EQ(imaging.exif_datetime(file(other)), std::nullopt);
  }
  save(gradient(64, 48, {1, 2, 3}), file("plain.jpg"));
  save(gradient(64, 48, {1, 2, 3}), file("d.bmp"));  // BMP carries no EXIF
  write_text("notes.jpg", "geen foto");
  for (const char* name : {"plain.jpg", "d.bmp", "notes.jpg"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(imaging.exif_datetime(file(name)), std::nullopt);
  }
}

TEST_F(ImagePreparerTest, CaptureMomentComesBeforeTheTimeOfTheEdit) {
  struct Case {
    const char* name;
    const char* original;
    const char* digitized;
    const char* datetime;
    // The first call leaves the capture moment out, so a photo that has nothing but an original
    // date gives no date there. The second prefers the original or digitized date and falls back
    // to DateTime.
    std::optional<std::string> plain;    // IFD0 DateTime alone
    std::optional<std::string> capture;  // with the capture moment first
  };
  const Case cases[] = {
      {"original.jpg", "2020:01:02 03:04:05", nullptr, nullptr, std::nullopt,
       "2020:01:02 03:04:05"},
      {"edit.jpg", nullptr, nullptr, "2024:06:07 08:09:10", "2024:06:07 08:09:10",
       "2024:06:07 08:09:10"},
      {"both.jpg", "2020:01:02 03:04:05", nullptr, "2024:06:07 08:09:10", "2024:06:07 08:09:10",
       "2020:01:02 03:04:05"},
      {"digitized.png", nullptr, "2019:11:12 13:14:15", "2024:06:07 08:09:10",
       "2024:06:07 08:09:10", "2019:11:12 13:14:15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VipsImage* img = gradient(64, 48, {1, 2, 3});
    ExifBuilder exif;
    // A null in the table leaves that tag out of the block altogether.
    if (c.original) exif.ascii(EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, c.original);
    if (c.digitized) exif.ascii(EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_DIGITIZED, c.digitized);
    if (c.datetime) exif.ascii(EXIF_IFD_0, EXIF_TAG_DATE_TIME, c.datetime);
    exif.attach(img);
    save(img, file(c.name));
    EXPECT_EQ(imaging.exif_datetime(file(c.name)), c.plain);
    EXPECT_EQ(imaging.exif_datetime(file(c.name), true), c.capture);
  }
}

// HEIF as phones write it, made by libheif's own encoder from a JPEG that carries the dates.
TEST_F(ImagePreparerTest, HeicPhotosBecomeJpegUploadsAndKeepTheirDates) {
  VipsImage* img = gradient(1600, 1200, {200, 120, 40});
  ExifBuilder()
      .ascii(EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, "2021:05:06 07:08:09")
      .ascii(EXIF_IFD_0, EXIF_TAG_DATE_TIME, "2022:01:01 00:00:00")
      .attach(img);
  save(img, file("in.jpg"));
  // The shell runs this line, and its result is 0 only when the encoder was found and succeeded.
  ASSERT_EQ(std::system(("heif-enc -q 70 -o " + file("IMG_0001.HEIC") + " " + file("in.jpg") +
                         " >/dev/null 2>&1")
                            .c_str()),
            0)
      << "heif-enc (libheif-examples) is needed";
  const auto upload = imaging.compress_image(file("IMG_0001.HEIC"));
  ASSERT_TRUE(upload.has_value()) << upload.error();
  EXPECT_EQ(upload->media_type, "image/jpeg");
  const Decoded d = decode(upload->bytes);
  EXPECT_EQ(d.width, 1024);
  EXPECT_EQ(d.height, 768);
  EXPECT_FALSE(d.has_exif);
  EXPECT_TRUE(imaging.thumbnail(file("IMG_0001.HEIC")).has_value());
  // The two dates differ, so each call shows which one it took from the HEIF file.
  EXPECT_EQ(imaging.exif_datetime(file("IMG_0001.HEIC")), "2022:01:01 00:00:00");
  EXPECT_EQ(imaging.exif_datetime(file("IMG_0001.HEIC"), true), "2021:05:06 07:08:09");
}

// PSNR in dB between two JPEGs of the same size.
double psnr(const std::string& a, const std::string& b) {
  VipsImage *ia = nullptr, *ib = nullptr, *diff = nullptr, *square = nullptr;
  // A JPEG that cannot be read gives 0, which fails the caller's lower bound.
  if (vips_jpegload_buffer((void*)a.data(), a.size(), &ia, nullptr) != 0 ||
      vips_jpegload_buffer((void*)b.data(), b.size(), &ib, nullptr) != 0)
    return 0;
  double mean = 0;
  // Subtracting 8-bit images gives signed 16-bit numbers and multiplying those gives 32-bit ones,
  // so neither negative differences nor their squares are cut off.
  vips_subtract(ia, ib, &diff, nullptr);
  vips_multiply(diff, diff, &square, nullptr);
  vips_avg(square, &mean, nullptr);
  for (VipsImage* i : {ia, ib, diff, square}) g_object_unref(i);
  // Equal images have a mean of 0, which would divide by zero; 99 stands for them. A mean squared
  // error of 10 gives 10 * log10(6502.5), about 38.1 dB.
  return mean <= 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mean);
}

// What libheif's own decoder shows of each kind of HEIF, made by its encoder: the upload is the
// PNG's upload to within HEVC's loss, whichever way the photo is decoded (planes, or libheif's
// RGB for 10 bits), whether a stored thumbnail serves (it must cover the size) and for grey.
TEST_F(ImagePreparerTest, HeicUploadsShowThePhoto) {
  struct Case {
    const char* what;
    std::vector<double> colour;
    bool deep;
    const char* options;
    int width, height;
  } cases[] = {
      {"8-bit colour", {200, 120, 40}, false, "-q 90", 1024, 768},
      {"10-bit colour", {40, 200, 120}, true, "-q 90 -b 10", 1024, 768},
      {"a thumbnail too small to serve", {30, 60, 220}, false, "-q 90 -t 320", 1024, 768},
      {"a thumbnail that covers the upload", {30, 60, 220}, false, "-q 90 -t 1100", 1024, 768},
      {"grey", {150}, false, "-q 90", 1024, 768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VipsImage* img = gradient(1600, 1200, c.colour);
    if (c.deep) {
      VipsImage *wide = nullptr, *deep = nullptr;
      // 257 stretches 8 bits over 16, as 255 * 257 = 65535. The PNG then has 16 bits per sample,
      // enough depth for the encoder to make a 10-bit photo from.
      ASSERT_EQ(vips_linear1(img, &wide, 257.0, 0.0, nullptr), 0);
      ASSERT_EQ(vips_cast(wide, &deep, VIPS_FORMAT_USHORT, nullptr), 0);
      g_object_unref(img);
      g_object_unref(wide);
      img = deep;
    }
    save(img, file("source.png"));
    const std::string heic = file("IMG.HEIC");
    // Each case uses the same name; removing the last photo keeps a failed encode from being
    // judged by it.
    fs::remove(heic);
    ASSERT_EQ(std::system(("heif-enc " + std::string(c.options) + " -o " + heic + " " +
                           file("source.png") + " >/dev/null 2>&1")
                              .c_str()),
              0)
        << "heif-enc (libheif-examples) is needed";
    const auto upload = imaging.compress_image(heic);
    // The same pixels by way of the PNG, sized and encoded by the same preparer, so what differs
    // is mainly the loss of the HEIF encoding.
    const auto reference = imaging.compress_image(file("source.png"));
    ASSERT_TRUE(upload.has_value()) << upload.error();
    ASSERT_TRUE(reference.has_value()) << reference.error();
    EXPECT_EQ(upload->media_type, "image/jpeg");
    const Decoded d = decode(upload->bytes);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    EXPECT_GT(psnr(upload->bytes, reference->bytes), 38.0);
    const auto thumb = imaging.thumbnail(heic);
    ASSERT_TRUE(thumb.has_value());
    EXPECT_EQ(decode(unbase64(*thumb)).width, 120);
  }
}

// The service reads neither HEIF nor TIFF, so one that cannot be decoded is not sent at all.
TEST_F(ImagePreparerTest, HeifAndTiffThatCannotBeDecodedAreNotSent) {
  save(gradient(640, 480, {90, 30, 10}), file("whole.png"));
  ASSERT_EQ(std::system(("heif-enc -q 50 -o " + file("whole.heic") + " " + file("whole.png") +
                         " >/dev/null 2>&1")
                            .c_str()),
            0);
  const std::string whole = read_all(file("whole.heic"));
  // The start of the file stays whole, so it can still be recognised as HEIF although a third of
  // it is missing.
  write_text("cut.heic", whole.substr(0, whole.size() * 2 / 3));
  write_text("no-image.heic", testing::heif(testing::heif_be32(0) + "II*\0"));
  // Begins with the signature of a little-endian TIFF, whose fourth byte is a NUL, hence the
  // explicit length. The text in scan.tiff of an earlier test lacks this signature, and that file
  // is sent as it is.
  write_text("scan.tif", std::string("II*\0", 4) + "rommel");
  for (const char* name : {"cut.heic", "no-image.heic", "scan.tif"}) {
    SCOPED_TRACE(name);
    const auto upload = imaging.compress_image(file(name));
    ASSERT_FALSE(upload.has_value());
    EXPECT_EQ(upload.error(), "geen leesbare foto");
    EXPECT_FALSE(imaging.thumbnail(file(name)).has_value());
  }
}

TEST_F(ImagePreparerTest, TiffFilesBecomeJpegUploads) {
  save(gradient(300, 200, {10, 200, 90}), file("scan.tif"));
  const auto upload = imaging.compress_image(file("scan.tif"));
  ASSERT_TRUE(upload.has_value()) << upload.error();
  EXPECT_EQ(upload->media_type, "image/jpeg");
  // Below 1024, so the width stays as it was.
  EXPECT_EQ(decode(upload->bytes).width, 300);
}

// At start, that is: a HEIF photo loads its module later, so the check runs in a process of its
// own (the death-test child re-runs this test alone), whatever ran before it here.
TEST_F(ImagePreparerTest, OptionalFormatModulesAreNotLoadedAtStart) {
  // The fast style would fork this process, which may already have libheif loaded by an earlier
  // test; threadsafe starts the program afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // jpegload has to be found, so that missing loaders cannot simply mean that libvips knows none.
  // The verdict leaves the child as its exit code, and _Exit skips the destructors on the way out.
  EXPECT_EXIT(
      {
        bool clean = vips_type_find("VipsOperation", "jpegload") != 0;
        for (const char* loader : {"heifload", "jxlload", "pdfload", "magickload", "openslideload"})
          clean = clean && vips_type_find("VipsOperation", loader) == 0;
        // libheif (and the encoders it brings) comes in at the first HEIF photo only.
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);)
          clean = clean && line.find("libheif") == std::string::npos;
        std::_Exit(clean ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ImagePreparerTest, IndependentImagesOnFourThreads) {
  for (int i = 0; i < 4; ++i)
    save(gradient(2400 + i, 1800, {100, 150, 200}), file("p" + std::to_string(i) + ".jpg"));
  // Sized before the threads start, and each thread writes its own element, so no lock is needed.
  // The inner scope joins them before the results are read.
  std::vector<std::string> results(8);
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 8; ++t)
      workers.emplace_back([&, t] {
        // Eight threads share four files: threads 1 and 5 both read p1.jpg, at the same time if it
        // so falls out.
        auto up = imaging.compress_image(file("p" + std::to_string(t % 4) + ".jpg"));
        if (up) results[t] = up->bytes;
      });
  }
  for (int t = 0; t < 8; ++t) {
    SCOPED_TRACE(t);
    ASSERT_FALSE(results[t].empty());
    // Result 5 is compared with result 1. For the first four this compares a result with itself,
    // so the last four carry the check.
    EXPECT_EQ(results[t], results[t % 4]);  // the same file gives the same bytes
    EXPECT_EQ(decode(results[t]).width, 1024);
  }
}

}  // namespace
}  // namespace mirelune
