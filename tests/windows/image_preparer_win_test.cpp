// Upload images and thumbnails on the Windows Imaging Component. The fixtures are made here
// with WIC's own encoders (PNG, BMP, JPEG) and the results read back with its decoder.
#include <objbase.h>
#include <wincodec.h>
#include <wincrypt.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "heif_fixture.hpp"
#include "imaging/image_preparer.hpp"
#include "platform/file_moves.hpp"
#include "platform/file_system.hpp"
#include "platform/win_path.hpp"
#include "platform/win_text.hpp"
#include "temp_dir.hpp"
#include "test_environment.hpp"

namespace mirelune {
namespace {

// Keeps COM initialised on the thread that builds it for as long as the object lives. The WIC
// calls of the helpers below depend on it.
struct ComThread {
  ComThread() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComThread() { CoUninitialize(); }
};

// Owns one COM reference and releases it at the end of the scope, so an early return from an
// ASSERT leaks nothing. out() hands over the bare pointer to be filled without releasing what it
// held, so it is meant for a Ref that is still empty.
template <typename T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  T** out() { return &p; }
};

// One factory serves the whole process, made at the first call, which therefore needs COM to be
// initialised already. If creation fails the pointer stays null for every later call too.
IWICImagingFactory* factory() {
  static IWICImagingFactory* f = [] {
    IWICImagingFactory* made = nullptr;
    CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&made));
    return made;
  }();
  return f;
}

// A picture: rows of `bands` bytes per pixel in the pixel format given.
struct Picture {
  // Rows follow each other without padding: one row is width * bands bytes, and data holds height
  // of them. save() passes that same stride to WIC.
  int width, height, bands;
  WICPixelFormatGUID format;
  std::vector<BYTE> data;
};

// A horizontal ramp over the colour, from 0.8 to 1.0 of each band; alpha, when there, as given.
Picture ramp(int w, int h, std::vector<double> colour, int alpha = -1) {
  // Alpha 0 is a real value, fully transparent, so only a negative one means no alpha channel. One
  // colour gives grey, three give RGB, and three with alpha give four bands and RGBA.
  const int bands = int(colour.size()) + (alpha >= 0 ? 1 : 0);
  Picture p{w, h, bands,
            bands == 1   ? GUID_WICPixelFormat8bppGray
            : bands == 3 ? GUID_WICPixelFormat24bppRGB
                         : GUID_WICPixelFormat32bppRGBA,
            std::vector<BYTE>(std::size_t(w) * h * bands)};
  // The value depends on x alone, so one row is worked out and copied to every line.
  std::vector<BYTE> row(std::size_t(w) * bands);
  for (int x = 0; x < w; ++x) {
    // For a colour of 200 the row runs from 160 to 200, with about 180 in the middle, which is the
    // pixel the tests look at. The max keeps a picture one pixel wide from dividing by zero.
    const double f = 0.8 + 0.2 * x / std::max(1, w - 1);
    for (std::size_t b = 0; b < colour.size(); ++b)
      row[std::size_t(x) * bands + b] = BYTE(std::lround(colour[b] * f));
    if (alpha >= 0) row[std::size_t(x) * bands + bands - 1] = BYTE(alpha);
  }
  for (int y = 0; y < h; ++y)
    std::memcpy(&p.data[std::size_t(y) * row.size()], row.data(), row.size());
  return p;
}

// The picture in the container, written by WIC (which converts to what the encoder takes).
void save(const Picture& p, const GUID& container, const std::string& path) {
  // Released in reverse order, the stream last. That closes the file before save returns, so the
  // code under test can open it straight away.
  Ref<IWICStream> stream;
  Ref<IWICBitmapEncoder> encoder;
  Ref<IWICBitmapFrameEncode> frame;
  Ref<IWICBitmap> bitmap;
  ASSERT_HRESULT_SUCCEEDED(factory()->CreateStream(stream.out()));
  std::wstring wide;
  // Turns the path into the absolute form that may pass 260 characters, which the deep folder in
  // the size test needs.
  ASSERT_EQ(win_path(path, wide), FileError::none);
  ASSERT_HRESULT_SUCCEEDED(stream->InitializeFromFilename(wide.c_str(), GENERIC_WRITE));
  ASSERT_HRESULT_SUCCEEDED(factory()->CreateEncoder(container, nullptr, encoder.out()));
  // WIC wants this order: the encoder gets its stream before a frame is made, and the frame is
  // initialised before its size and pixels are set.
  ASSERT_HRESULT_SUCCEEDED(encoder->Initialize(stream.p, WICBitmapEncoderNoCache));
  ASSERT_HRESULT_SUCCEEDED(encoder->CreateNewFrame(frame.out(), nullptr));
  ASSERT_HRESULT_SUCCEEDED(frame->Initialize(nullptr));
  ASSERT_HRESULT_SUCCEEDED(frame->SetSize(UINT(p.width), UINT(p.height)));
  // The bitmap takes its own copy of the pixels, so the const_cast only satisfies the signature
  // and the picture is not changed.
  ASSERT_HRESULT_SUCCEEDED(factory()->CreateBitmapFromMemory(
      UINT(p.width), UINT(p.height), p.format, UINT(p.width * p.bands), UINT(p.data.size()),
      const_cast<BYTE*>(p.data.data()), bitmap.out()));
  ASSERT_HRESULT_SUCCEEDED(frame->WriteSource(bitmap.p, nullptr));
  // The frame is committed first and then the encoder; without both the file is not finished.
  ASSERT_HRESULT_SUCCEEDED(frame->Commit());
  ASSERT_HRESULT_SUCCEEDED(encoder->Commit());
}

// What a JPEG the program made holds: its size, its components, its centre pixel, and the
// parts of its marker stream the encoder settings show in.
struct Jpeg {
  // The defaults mean "not found": luma_dc_quant stays -1 without a luminance table, and centre
  // stays empty when the picture cannot be decoded, which the callers check before indexing it.
  int width = 0, height = 0, components = 0;
  bool baseline = false, progressive = false, has_app1 = false;
  int luma_dc_quant = -1;
  std::vector<int> centre;
};
// Works in two passes. The first walks the marker segments by hand, for settings a decoder does
// not report; the second decodes the picture with WIC for its size and centre pixel. If decoding
// fails the test is marked failed and the marker findings are still returned.
Jpeg read_jpeg(const std::string& bytes) {
  Jpeg j;
  // Skips the two-byte start-of-image marker, which has no length field.
  std::size_t i = 2;
  while (i + 4 <= bytes.size() && BYTE(bytes[i]) == 0xFF) {
    const BYTE type = BYTE(bytes[i + 1]);
    // The length is big-endian and counts its own two bytes but not the marker. A segment with
    // length 00 43 is 67 bytes long, so the next marker lies 2 + 67 = 69 bytes on.
    const std::size_t len = std::size_t(BYTE(bytes[i + 2])) << 8 | BYTE(bytes[i + 3]);
    const char* seg = bytes.data() + i + 4;
    if (type == 0xC0 || type == 0xC2) {
      (type == 0xC0 ? j.baseline : j.progressive) = true;
      // In a frame header one byte of precision and two each of height and width come before the
      // component count.
      j.components = BYTE(seg[5]);
    }
    if (type == 0xE1) j.has_app1 = true;
    // The low four bits of the first byte are the table's number, and 0 is the luminance table
    // here. The byte after it is the DC entry, since the table is stored in zigzag order. Only the
    // first such table counts.
    if (type == 0xDB && j.luma_dc_quant < 0 && (seg[0] & 0x0F) == 0) j.luma_dc_quant = BYTE(seg[1]);
    // After the start of scan comes compressed data that cannot be stepped over by length, so the
    // walk ends here.
    if (type == 0xDA) break;
    i += 2 + len;
  }
  Ref<IWICStream> stream;
  Ref<IWICBitmapDecoder> decoder;
  Ref<IWICBitmapFrameDecode> frame;
  Ref<IWICFormatConverter> rgb;
  // The chain stops at the first step that fails, so no later call uses a pointer that was not
  // filled. The stream reads the caller's bytes in place, so they must outlive it. Converting to
  // 24-bit RGB makes a grey JPEG give three values as well.
  if (FAILED(factory()->CreateStream(stream.out())) ||
      FAILED(stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                          DWORD(bytes.size()))) ||
      FAILED(factory()->CreateDecoder(GUID_ContainerFormatJpeg, nullptr, decoder.out())) ||
      FAILED(decoder->Initialize(stream.p, WICDecodeMetadataCacheOnDemand)) ||
      FAILED(decoder->GetFrame(0, frame.out())) ||
      FAILED(factory()->CreateFormatConverter(rgb.out())) ||
      FAILED(rgb->Initialize(frame.p, GUID_WICPixelFormat24bppRGB, WICBitmapDitherTypeNone, nullptr,
                             0, WICBitmapPaletteTypeCustom))) {
    ADD_FAILURE() << "not a JPEG";
    return j;
  }
  UINT w = 0, h = 0;
  frame->GetSize(&w, &h);
  j.width = int(w);
  j.height = int(h);
  BYTE px[3] = {};
  // A rectangle of one pixel, so three bytes are both the stride and the whole buffer. For 1024 x
  // 768 it is the pixel at (512, 384).
  const WICRect centre{int(w / 2), int(h / 2), 1, 1};
  if (SUCCEEDED(rgb->CopyPixels(&centre, 3, 3, px))) j.centre = {px[0], px[1], px[2]};
  return j;
}

// Decodes in two calls: the first, without a buffer, only asks for the size, and the second fills
// the string. The second call also sets n to the bytes really written, which the final resize
// follows.
std::string unbase64(const std::string& text) {
  DWORD n = 0;
  CryptStringToBinaryA(text.c_str(), DWORD(text.size()), CRYPT_STRING_BASE64, nullptr, &n, nullptr,
                       nullptr);
  std::string out(n, '\0');
  CryptStringToBinaryA(text.c_str(), DWORD(text.size()), CRYPT_STRING_BASE64,
                       reinterpret_cast<BYTE*>(out.data()), &n, nullptr, nullptr);
  out.resize(n);
  return out;
}

// Reads at most 64 MiB. A failure gives a marker text instead of an error, so a comparison with
// real image bytes fails visibly.
std::string read_all(const std::string& path) {
  auto bytes = read_whole_file(*system_file_system(), path, 64u << 20);
  return bytes ? *bytes : std::string("<niet te lezen>");
}

class ImagePreparerWin : public ::testing::Test {
 protected:
  // Runs once, before the first fixture and its ImagePreparer are built.
  static void SetUpTestSuite() { ASSERT_TRUE(ImagePreparer::init_codec(nullptr)); }
  std::string at(const std::string& name) const { return dir.path() + "\\" + name; }
  // Picks the encoder by the end of the name, in lower case only; any other name is written as
  // JPEG. The references are to WIC's own constants, so they stay valid.
  static const GUID& container(const std::string& name) {
    if (name.ends_with(".png")) return GUID_ContainerFormatPng;
    if (name.ends_with(".bmp")) return GUID_ContainerFormatBmp;
    return GUID_ContainerFormatJpeg;
  }

  // The order of these members matters: they are destroyed in reverse, so the preparer goes first,
  // then the folder with the files it read, and COM is shut down last.
  ComThread com;
  testing::TempDir dir;
  ImagePreparer imaging{mirelune::testing::disk(), true};
};

TEST_F(ImagePreparerWin, UploadsAreJpegsOfTheRuledSize) {
  // Past the 260 characters of a plain Windows path.
  std::string deep;
  // Five folders of 60 characters and a separator add 305 characters to the scratch path.
  for (char c : std::string("abcde")) deep += std::string(60, c) + "\\";
  ASSERT_TRUE(make_dirs(*system_file_system(), at(deep)));
  // The long side is brought down to 1024 and the other side follows, with exact halves going to
  // the even number: 1025 / 2 = 512.5 becomes 512, and 1027 / 2 = 513.5 becomes 514. For 1500 x
  // 900 the height is 614.4, so 614. Pictures that already fit keep their size.
  struct Case {
    int w, h;
    std::string name;
    int ew, eh;
  } cases[] = {
      {4000, 3000, "a.jpg", 1024, 768},         {3000, 4000, "b.jpg", 768, 1024},
      {2048, 1025, "c.png", 1024, 512},         {2048, 1027, "d.bmp", 1024, 514},
      {1024, 700, "e.png", 1024, 700},          {800, 600, "f.png", 800, 600},
      {1001, 333, "g.bmp", 1001, 333},  // padded rows
      {1500, 900, "zo\xC3\xAB.jpg", 1024, 614}, {900, 600, deep + "lang.png", 900, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    save(ramp(c.w, c.h, {200, 120, 60}), container(c.name), at(c.name));
    auto up = imaging.compress_image(at(c.name));
    ASSERT_TRUE(up.has_value()) << up.error();
    EXPECT_EQ(up->media_type, "image/jpeg");
    // Compared inside EXPECT_TRUE so that a failure does not print both files in full.
    EXPECT_TRUE(up->bytes != read_all(at(c.name)));  // always re-encoded, small ones too
    const Jpeg j = read_jpeg(up->bytes);
    EXPECT_EQ(j.width, c.ew);
    EXPECT_EQ(j.height, c.eh);
    EXPECT_EQ(j.components, 3);
    EXPECT_FALSE(j.has_app1);  // no metadata
    ASSERT_EQ(j.centre.size(), 3u);
    EXPECT_NEAR(j.centre[0], 180, 12);  // the ramp's middle: 0.9 of the colour
    EXPECT_NEAR(j.centre[1], 108, 12);
    EXPECT_NEAR(j.centre[2], 54, 12);
  }
}

// Wine's encoder keeps the quality it is given but writes at its fixed 75 (a first luminance
// entry of 8), whatever is asked; Windows' own honours it.
bool under_wine() {
  // Only wine's ntdll exports this function, so finding it tells wine from Windows.
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST_F(ImagePreparerWin, BaselineAtTheirQualities) {
  save(ramp(1600, 1200, {90, 160, 220}), GUID_ContainerFormatPng, at("p.png"));
  auto up = imaging.compress_image(at("p.png"));
  ASSERT_TRUE(up.has_value());
  const Jpeg u = read_jpeg(up->bytes);
  EXPECT_TRUE(u.baseline);
  EXPECT_FALSE(u.progressive);
  // On the IJG scale, quality q from 50 up scales the base entry 16 by (200 - 2q) percent. Quality
  // 85 gives 30 percent, 4.8, rounded to 5; quality 70 gives 60 percent, 9.6, rounded to 10;
  // wine's 75 gives 50 percent, 8.
  EXPECT_EQ(u.luma_dc_quant, under_wine() ? 8 : 5);  // quality 85 on the IJG scale
  auto thumb = imaging.thumbnail(at("p.png"));
  ASSERT_TRUE(thumb.has_value());
  const Jpeg t = read_jpeg(unbase64(*thumb));
  EXPECT_TRUE(t.baseline);
  EXPECT_EQ(t.luma_dc_quant, under_wine() ? 8 : 10);  // quality 70
}

TEST_F(ImagePreparerWin, GreyAndTransparentBecomeRgbAsStored) {
  save(ramp(300, 200, {128}), GUID_ContainerFormatPng, at("grey.png"));
  save(ramp(300, 200, {128}), GUID_ContainerFormatJpeg, at("grey.jpg"));
  // Fully transparent pixels whose stored colour is a dark red: dropped, not blended.
  save(ramp(400, 300, {150, 20, 30}, 0), GUID_ContainerFormatPng, at("clear.png"));
  // The expected colours are 0.9 of the stored ones: 128 gives 115, and 150, 20, 30 give 135, 18,
  // 27. Blending the transparent picture with a background would give the background's colour
  // instead.
  struct Case {
    const char* name;
    std::vector<int> colour;
  } cases[] = {
      {"grey.png", {115, 115, 115}}, {"grey.jpg", {115, 115, 115}}, {"clear.png", {135, 18, 27}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto up = imaging.compress_image(at(c.name));
    ASSERT_TRUE(up.has_value());
    ASSERT_EQ(up->media_type, "image/jpeg");
    const Jpeg j = read_jpeg(up->bytes);
    EXPECT_EQ(j.components, 3);
    ASSERT_EQ(j.centre.size(), 3u);
    for (int b = 0; b < 3; ++b) EXPECT_NEAR(j.centre[b], c.colour[b], 8) << "band " << b;
  }
}

TEST_F(ImagePreparerWin, UndecodableFilesGoRawWithTheirMediaType) {
  save(ramp(1600, 1200, {10, 20, 30}), GUID_ContainerFormatJpeg, at("whole.jpg"));
  const std::string whole = read_all(at("whole.jpg"));
  testing::write_file(at("truncated.jpg"), whole.substr(0, whole.size() / 2));
  // This file is a valid PNG, but at 1024 wide its height would be 2 * 1024 / 5000 = 0.41, less
  // than half a pixel. The upload is therefore expected to be the file itself, while the thumbnail
  // is still made.
  save(ramp(5000, 2, {1, 2, 3}), GUID_ContainerFormatPng, at("strip.png"));
  // The extension is in capitals and the content is no PNG: the media type of a raw upload follows
  // the name, whatever its case.
  testing::write_file(at("scan.PNG"), "geen png");
  testing::write_file(at("notes.jpg"), "dit is geen foto\n");
  // A WebP, which the system decodes only where its codec is installed (not under wine).
  testing::write_file(at("plaatje.webp"), std::string("RIFF\x10\0\0\0WEBPVP8 rommel", 20));
  testing::write_file(at("kapot.bmp"), "BM en verder niets bruikbaars");
  struct Case {
    const char* name;
    const char* media_type;
    bool thumbnail;
  } cases[] = {
      {"truncated.jpg", "image/jpeg", false}, {"strip.png", "image/png", true},  // 120 x 1
      {"scan.PNG", "image/png", false},       {"notes.jpg", "image/jpeg", false},
      {"plaatje.webp", "image/webp", false},  {"kapot.bmp", "image/bmp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto up = imaging.compress_image(at(c.name));
    ASSERT_TRUE(up.has_value()) << up.error();
    EXPECT_EQ(up->media_type, c.media_type);
    EXPECT_TRUE(up->bytes == read_all(at(c.name)));
    EXPECT_EQ(imaging.thumbnail(at(c.name)).has_value(), c.thumbnail);
  }
  // A file that cannot be read has no bytes to send raw, so this is an error and not a fallback.
  auto missing = imaging.compress_image(at("weg.jpg"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "niet gevonden");
  EXPECT_FALSE(imaging.thumbnail(at("weg.jpg")).has_value());
}

// A phone photo with its option on, where the system has no HEIF decoder (wine; Windows
// without the Store's extensions): not sent (the service reads no HEIF), with what to install;
// its date is the program's own to read, decoder or not.
TEST_F(ImagePreparerWin, HeicWithoutTheSystemsDecoderSaysWhatIsMissing) {
  // The length is given because the literal holds zero bytes, at which a plain C string would end.
  // The date is added with its own closing zero, 20 bytes together.
  const std::string tiff =
      std::string("II*\0\x08\0\0\0\x01\0\x32\x01\x02\0\x14\0\0\0\x1a\0\0\0\0\0\0\0", 26) +
      "2023:07:15 10:20:30" + '\0';
  testing::write_file(at("IMG_0001.HEIC"), testing::heif(testing::heif_be32(0) + tiff));
  const auto up = imaging.compress_image(at("IMG_0001.HEIC"));
  ASSERT_FALSE(up.has_value());
  if (under_wine())
    EXPECT_EQ(up.error(),
              "Windows kan HEIC-foto's niet lezen: installeer de HEIF-afbeeldingsextensies en de "
              "HEVC-video-extensies uit de Microsoft Store");
  else  // with the extensions, this file without image data is damaged
    EXPECT_TRUE(up.error() == "geen leesbare foto" || up.error().starts_with("Windows kan"))
        << up.error();
  EXPECT_FALSE(imaging.thumbnail(at("IMG_0001.HEIC")).has_value());
  EXPECT_EQ(imaging.exif_datetime(at("IMG_0001.HEIC")), "2023:07:15 10:20:30");
}

TEST_F(ImagePreparerWin, ThumbnailsFitTheBoxWithoutEnlarging) {
  struct Case {
    int w, h;
    const char* name;
    int ew, eh;
  } cases[] = {
      {1200, 600, "a.jpg", 120, 60},
      {600, 1200, "b.png", 60, 120},
      {100, 50, "c.bmp", 100, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save(ramp(c.w, c.h, {20, 140, 230}), container(c.name), at(c.name));
    auto thumb = imaging.thumbnail(at(c.name));
    ASSERT_TRUE(thumb.has_value());
    const Jpeg j = read_jpeg(unbase64(*thumb));
    EXPECT_EQ(j.width, c.ew);
    EXPECT_EQ(j.height, c.eh);
  }
}

// The grid's larger boxes on the same rule; outside the bounds, nothing.
TEST_F(ImagePreparerWin, ThumbnailsFitTheBoxAskedFor) {
  struct Case {
    int w, h;
    const char* name;
    // The scale follows the longest side: 4000 x 3000 in a box of 360 is 0.09 of its size, so 360
    // x 270. In a box of 240 the 200 x 100 picture is not enlarged.
    int box, ew, eh;
  } cases[] = {
      {1200, 600, "a.jpg", 240, 240, 120},
      {4000, 3000, "b.jpg", 360, 360, 270},
      {600, 1200, "c.png", 480, 240, 480},
      {200, 100, "d.bmp", 240, 200, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save(ramp(c.w, c.h, {20, 140, 230}), container(c.name), at(c.name));
    auto thumb = imaging.thumbnail(at(c.name), c.box);
    ASSERT_TRUE(thumb.has_value());
    const Jpeg j = read_jpeg(unbase64(*thumb));
    EXPECT_EQ(j.width, c.ew);
    EXPECT_EQ(j.height, c.eh);
    // Leaving the box out must give exactly the same thumbnail as asking for 120.
    EXPECT_EQ(imaging.thumbnail(at(c.name)), imaging.thumbnail(at(c.name), 120));
  }
  // 119 and 481 lie just outside the accepted range of 120 to 480.
  for (int box : {0, 119, 481})
    EXPECT_FALSE(imaging.thumbnail(at("a.jpg"), box).has_value()) << box;
}

TEST_F(ImagePreparerWin, DatesAndIndependentImagesOnFourThreads) {
  for (int i = 0; i < 4; ++i)
    save(ramp(2400 + i, 1800, {100, 150, 200}), GUID_ContainerFormatJpeg,
         at("p" + std::to_string(i) + ".jpg"));
  // The EXIF block goes in right after the start of the image.
  const std::string photo = read_all(at("p0.jpg"));
  std::string tiff =
      std::string("Exif\0\0II*\0\x08\0\0\0\x01\0\x32\x01\x02\0\x14\0\0\0\x1a\0\0\0", 28);
  tiff += std::string("\0\0\0\0", 4) + "2023:07:15 10:20:30" + '\0';
  // The segment's length counts its own two bytes: 52 bytes of data make 54, written high byte
  // first as 00 36.
  const std::size_t n = tiff.size() + 2;
  testing::write_file(at("dated.jpg"),
                      photo.substr(0, 2) +
                          std::string{char(0xFF), char(0xE1), char(n >> 8), char(n)} + tiff +
                          photo.substr(2));
  EXPECT_EQ(imaging.exif_datetime(at("dated.jpg")), "2023:07:15 10:20:30");
  EXPECT_EQ(imaging.exif_datetime(at("p0.jpg")), std::nullopt);
  // The source now carries an APP1 segment, so this shows that the upload drops it, where the
  // pictures of the size test had none to lose.
  EXPECT_FALSE(read_jpeg(imaging.compress_image(at("dated.jpg"))->bytes).has_app1);

  // Sized before the threads start, and each worker writes only its own element, so no lock is
  // needed.
  std::vector<std::string> results(8);
  {
    // Leaving this block joins the threads, so the results are complete before they are compared.
    // The index t is captured by value because the loop goes on changing it.
    std::vector<std::jthread> workers;
    for (int t = 0; t < 8; ++t)
      workers.emplace_back([&, t] {
        // Eight workers share four files and one preparer, so workers 1 and 5 may have the same
        // file open at once. A failed call leaves its result empty, which the loop below reports.
        auto up = imaging.compress_image(at("p" + std::to_string(t % 4) + ".jpg"));
        if (up) results[t] = up->bytes;
      });
  }
  for (int t = 0; t < 8; ++t) {
    SCOPED_TRACE(t);
    ASSERT_FALSE(results[t].empty());
    // Only the last four comparisons say something, such as 5 against 1; the first four compare a
    // result with itself.
    EXPECT_EQ(results[t], results[t % 4]);  // the same file gives the same bytes
    EXPECT_EQ(read_jpeg(results[t]).width, 1024);
  }
}

}  // namespace
}  // namespace mirelune
