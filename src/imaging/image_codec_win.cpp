// The image codec on Windows: the Windows Imaging Component decodes (JPEG, PNG, BMP, TIFF, and
// WebP and HEIF where the system has a codec for them) and encodes the JPEG; the program's own
// resampler reduces, as on Linux. image_codec_vips.cpp holds the Linux twin.
#include <objbase.h>
#include <wincodec.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "imaging/image_codec.hpp"
#include "platform/win_path.hpp"
#include "platform/win_text.hpp"

// The decoder's own reduction; MinGW's wincodec.h lacks it. Its identifier and its methods in the
// order of the system's interface table.
struct IWICBitmapSourceTransform : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect* rect, UINT width, UINT height,
                                               WICPixelFormatGUID* format,
                                               WICBitmapTransformOptions transform, UINT stride,
                                               UINT size, BYTE* buffer) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetClosestSize(UINT* width, UINT* height) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetClosestPixelFormat(WICPixelFormatGUID* format) = 0;
  virtual HRESULT STDMETHODCALLTYPE DoesSupportTransform(WICBitmapTransformOptions transform,
                                                         BOOL* supported) = 0;
};
__CRT_UUID_DECL(IWICBitmapSourceTransform, 0x3b16811b, 0x6a43, 0x4ec9, 0xb7, 0x13, 0x3d, 0x5a, 0x0c,
                0x13, 0xb9, 0x40)

namespace mirelune {

namespace {

// Owns one COM reference.
template <typename T>
class Com {
 public:
  Com() = default;
  Com(Com&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
  Com& operator=(Com&& other) noexcept {
    std::swap(m_p, other.m_p);
    return *this;
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (m_p) m_p->Release();
  }
  T* operator->() const { return m_p; }
  T* get() const { return m_p; }
  T** out() { return &m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  template <typename U>
  bool as(Com<U>& other) const {
    return m_p && SUCCEEDED(m_p->QueryInterface(IID_PPV_ARGS(other.out())));
  }

 private:
  T* m_p = nullptr;
};

// COM on the calling thread for the length of one call: the analysis workers and bridge threads
// never set it up themselves. A thread that already has it in another mode keeps that.
class ComScope {
 public:
  ComScope() : m_result(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(m_result)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT m_result;
};

Com<IWICImagingFactory> make_factory() {
  Com<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(factory.out()))))
    return {};
  return factory;
}

const GUID* container_of(ImageFormat format) {
  switch (format) {
    case ImageFormat::jpeg:
      return &GUID_ContainerFormatJpeg;
    case ImageFormat::png:
      return &GUID_ContainerFormatPng;
    case ImageFormat::bmp:
      return &GUID_ContainerFormatBmp;
    // WebP and HEIF only where the system's codec extensions are installed.
    case ImageFormat::webp:
      return &GUID_ContainerFormatWebp;
    case ImageFormat::heif:
      return &GUID_ContainerFormatHeif;
    case ImageFormat::tiff:
      return &GUID_ContainerFormatTiff;
    default:
      return nullptr;
  }
}

bool is_grey(const WICPixelFormatGUID& f) {
  return f == GUID_WICPixelFormatBlackWhite || f == GUID_WICPixelFormat2bppGray ||
         f == GUID_WICPixelFormat4bppGray || f == GUID_WICPixelFormat8bppGray ||
         f == GUID_WICPixelFormat16bppGray || f == GUID_WICPixelFormat16bppGrayFixedPoint ||
         f == GUID_WICPixelFormat16bppGrayHalf || f == GUID_WICPixelFormat32bppGrayFloat ||
         f == GUID_WICPixelFormat32bppGrayFixedPoint;
}

// The rows of a source, a strip at a time, to a sink; false when the source fails.
template <typename Sink>
bool read_rows(IWICBitmapSource* source, int width, int height, int bands, Sink&& sink) {
  constexpr int kStrip = 32;
  const UINT stride = UINT(width) * UINT(bands);
  std::vector<BYTE> strip(std::size_t(stride) * kStrip);
  for (int y = 0; y < height; y += kStrip) {
    const int rows = std::min(kStrip, height - y);
    const WICRect rect{0, y, width, rows};
    if (FAILED(source->CopyPixels(&rect, stride, stride * UINT(rows), strip.data()))) return false;
    for (int r = 0; r < rows; ++r) sink(strip.data() + std::size_t(r) * stride);
  }
  return true;
}

// WIC names its three-band orders after the bytes in memory, and the JPEG encoder takes BGR.
void swap_red_blue(BYTE* row, int width) {
  for (int x = 0; x < width; ++x) std::swap(row[3 * x], row[3 * x + 2]);
}

// The decoder's own reduction, where it offers one (JPEG on Windows scales in the DCT): the
// smallest size of 1/2, 1/4 or 1/8 that still covers the target, already in the wanted pixel
// format. Wine offers none, so there the whole photo is decoded.
std::optional<Pixels> decoder_scaled(IWICBitmapFrameDecode* frame, PixelSize stored,
                                     PixelSize target, const WICPixelFormatGUID& wanted,
                                     int bands) {
  Com<IWICBitmapSourceTransform> transform;
  if (FAILED(frame->QueryInterface(IID_PPV_ARGS(transform.out())))) return std::nullopt;
  BOOL rotate_ok = FALSE;
  if (FAILED(transform->DoesSupportTransform(WICBitmapTransformRotate0, &rotate_ok)) || !rotate_ok)
    return std::nullopt;
  for (int shrink : {8, 4, 2}) {
    UINT w = UINT((stored.width + shrink - 1) / shrink);
    UINT h = UINT((stored.height + shrink - 1) / shrink);
    if (FAILED(transform->GetClosestSize(&w, &h))) return std::nullopt;
    if (int(w) < target.width || int(h) < target.height || int(w) >= stored.width) continue;
    // The JPEG decoder gives three bands as BGR only; the bytes are turned round below.
    WICPixelFormatGUID format = wanted;
    if (FAILED(transform->GetClosestPixelFormat(&format))) return std::nullopt;
    const bool bgr = bands == 3 && format == GUID_WICPixelFormat24bppBGR;
    if (format != wanted && !bgr) return std::nullopt;
    Pixels px;
    px.width = int(w);
    px.height = int(h);
    px.bands = bands;
    px.data.resize(std::size_t(w) * h * bands);
    const UINT stride = w * UINT(bands);
    if (FAILED(transform->CopyPixels(nullptr, w, h, &format, WICBitmapTransformRotate0, stride,
                                     UINT(px.data.size()), px.data.data())))
      return std::nullopt;
    if (bgr)
      for (int y = 0; y < px.height; ++y) swap_red_blue(px.row(y), px.width);
    return px;
  }
  return std::nullopt;
}

// Reduces whole pixels to exactly the target with the program's own filter.
Pixels reduce(const Pixels& in, PixelSize target, ResampleKernel kernel) {
  if (in.width == target.width && in.height == target.height) return in;
  RowResampler resampler(in.width, in.height, target.width, target.height, in.bands, kernel);
  for (int y = 0; y < in.height; ++y) resampler.push_row(in.row(y));
  return resampler.take();
}

// The first frame of the file, by the decoder the content names, never one the system would
// pick by itself; nothing when the file or the decoder is not there.
Com<IWICBitmapFrameDecode> open_frame(IWICImagingFactory* factory, const std::string& path,
                                      const GUID& container) {
  Com<IWICStream> stream;
  Com<IWICBitmapDecoder> decoder;
  Com<IWICBitmapFrameDecode> frame;
  // The file seam's form of the path: long paths and names outside the ANSI code page work.
  std::wstring wide;
  if (!factory || win_path(path, wide) != FileError::none ||
      FAILED(factory->CreateStream(stream.out())) ||
      FAILED(stream->InitializeFromFilename(wide.c_str(), GENERIC_READ)) ||
      FAILED(factory->CreateDecoder(container, nullptr, decoder.out())) ||
      FAILED(decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand)) ||
      FAILED(decoder->GetFrame(0, frame.out())))
    return {};
  return frame;
}

// The whole photo from the converter: copied when it has the target's size, else fed row by row
// to the resampler, so the reduced photo is all that is held besides the decoder's own.
std::optional<Pixels> decode_whole(IWICBitmapSource* converter, PixelSize stored, PixelSize target,
                                   int bands, ResampleKernel kernel) {
  if (stored.width == target.width && stored.height == target.height) {
    Pixels px;
    px.width = stored.width;
    px.height = stored.height;
    px.bands = bands;
    px.data.resize(std::size_t(px.width) * px.height * bands);
    int y = 0;
    if (!read_rows(converter, px.width, px.height, bands, [&](const BYTE* row) {
          std::memcpy(px.row(y++), row, std::size_t(px.width) * bands);
        }))
      return std::nullopt;
    return px;
  }
  RowResampler resampler(stored.width, stored.height, target.width, target.height, bands, kernel);
  if (!read_rows(converter, stored.width, stored.height, bands,
                 [&](const BYTE* row) { resampler.push_row(row); }))
    return std::nullopt;
  return resampler.take();
}

}  // namespace

bool start_image_codec(const char*) {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    ComScope com;
    ok = bool(make_factory());
  });
  return ok;
}

std::optional<Pixels> decode_image(FileSystem&, const std::string& path, ImageFormat format,
                                   const SizeRule& size_rule, ResampleKernel kernel) {
  const GUID* container = container_of(format);
  if (!container) return std::nullopt;
  ComScope com;
  Com<IWICImagingFactory> factory = make_factory();
  Com<IWICBitmapFrameDecode> frame = open_frame(factory.get(), path, *container);
  if (!frame) return std::nullopt;  // a WebP or HEIF without the system's codec ends here too

  UINT w = 0, h = 0;
  WICPixelFormatGUID stored_format{};
  if (FAILED(frame->GetSize(&w, &h)) || w == 0 || h == 0 ||
      FAILED(frame->GetPixelFormat(&stored_format)))
    return std::nullopt;
  const PixelSize stored{int(std::min<UINT>(w, 0x7fffffff)), int(std::min<UINT>(h, 0x7fffffff))};
  const PixelSize target = size_rule(stored.width, stored.height);
  if (target.width <= 0 || target.height <= 0) return std::nullopt;

  // Grey stays one band until the encoder; everything else becomes RGB, alpha dropped, not
  // blended.
  const bool grey = is_grey(stored_format);
  const int bands = grey ? 1 : 3;
  const WICPixelFormatGUID wanted =
      grey ? GUID_WICPixelFormat8bppGray : GUID_WICPixelFormat24bppRGB;

  if (format == ImageFormat::jpeg)
    if (auto scaled = decoder_scaled(frame.get(), stored, target, wanted, bands))
      return reduce(*scaled, target, kernel);

  const double limit = format == ImageFormat::bmp ? kMaxBmpPixels : kMaxDecodedPixels;
  if (double(stored.width) * stored.height > limit) return std::nullopt;
  Com<IWICFormatConverter> converter;
  if (FAILED(factory->CreateFormatConverter(converter.out())) ||
      FAILED(converter->Initialize(frame.get(), wanted, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom)))
    return std::nullopt;
  return decode_whole(converter.get(), stored, target, bands, kernel);
}

std::optional<std::string> codec_missing_reason(ImageFormat format) {
  // WIC has TIFF itself; HEIF only with the system's extensions, which wine lacks.
  if (format != ImageFormat::heif) return std::nullopt;
  ComScope com;
  Com<IWICImagingFactory> factory = make_factory();
  Com<IWICBitmapDecoder> decoder;
  if (factory &&
      SUCCEEDED(factory->CreateDecoder(GUID_ContainerFormatHeif, nullptr, decoder.out())))
    return std::nullopt;
  return "Windows kan HEIC-foto's niet lezen: installeer de HEIF-afbeeldingsextensies en de "
         "HEVC-video-extensies uit de Microsoft Store";
}

std::optional<std::string> encode_jpeg(const Pixels& pixels, int quality, bool) {
  // The system's encoder always writes its standard Huffman tables; it has no choice of
  // optimised ones.
  if (pixels.width <= 0 || pixels.height <= 0 || (pixels.bands != 1 && pixels.bands != 3))
    return std::nullopt;
  ComScope com;
  Com<IWICImagingFactory> factory = make_factory();
  Com<IStream> stream;
  Com<IWICBitmapEncoder> encoder;
  Com<IWICBitmapFrameEncode> frame;
  Com<IPropertyBag2> options;
  if (!factory || FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.out())) ||
      FAILED(factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.out())) ||
      FAILED(encoder->Initialize(stream.get(), WICBitmapEncoderNoCache)) ||
      FAILED(encoder->CreateNewFrame(frame.out(), options.out())))
    return std::nullopt;

  PROPBAG2 name{};
  name.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_R4;
  value.fltVal = float(quality) / 100.0f;
  if (FAILED(options->Write(1, &name, &value))) return std::nullopt;
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  if (FAILED(frame->Initialize(options.get())) ||
      FAILED(frame->SetSize(UINT(pixels.width), UINT(pixels.height))) ||
      FAILED(frame->SetPixelFormat(&format)) || format != GUID_WICPixelFormat24bppBGR)
    return std::nullopt;

  // Grey widened to three bands here, as on Linux: every JPEG goes out as RGB.
  const UINT stride = UINT(pixels.width) * 3;
  std::vector<BYTE> row(stride);
  for (int y = 0; y < pixels.height; ++y) {
    const std::uint8_t* src = pixels.row(y);
    if (pixels.bands == 3) {
      std::memcpy(row.data(), src, stride);
      swap_red_blue(row.data(), pixels.width);
    } else {
      for (int x = 0; x < pixels.width; ++x) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = src[x];
    }
    if (FAILED(frame->WritePixels(1, stride, stride, row.data()))) return std::nullopt;
  }
  if (FAILED(frame->Commit()) || FAILED(encoder->Commit())) return std::nullopt;

  STATSTG stat{};
  const LARGE_INTEGER start{};
  if (FAILED(stream->Stat(&stat, STATFLAG_NONAME)) ||
      FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr)) || stat.cbSize.QuadPart > 0x7fffffff)
    return std::nullopt;
  std::string bytes(std::size_t(stat.cbSize.QuadPart), '\0');
  ULONG got = 0;
  if (FAILED(stream->Read(bytes.data(), ULONG(bytes.size()), &got)) || got != bytes.size())
    return std::nullopt;
  return bytes;
}

}  // namespace mirelune
