/*
 * Decodes an image held in memory with FreeImage, resizes it and re-encodes it into a memory
 * stream that the result owns. ConvertImage sniffs the format from the bytes and reads the size
 * from the header alone. It checks source and target pixel counts against the limits before any
 * full decode, then decodes, checks again, rescales, fits the bit depth to the target and saves. A
 * CFreeImageMessages on the calling thread collects the library's messages, so a decode that
 * reported trouble is refused even when it returned a bitmap. StreamBytes and StreamMimeType read
 * the finished stream back.
 */
#include "imagehost/conversion/image_conversion.h"

#include <FreeImage.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "imagehost/conversion/freeimage_format.h"
#include "imagehost/conversion/freeimage_messages.h"

namespace NImageHost {
namespace {

// Owns a FIBITMAP.
class CBitmap {
 public:
  // Takes ownership of bitmap, which may be null; the destructor unloads it.
  explicit CBitmap(FIBITMAP* bitmap = nullptr) : m_bitmap(bitmap) {}
  CBitmap(const CBitmap&) = delete;
  CBitmap& operator=(const CBitmap&) = delete;
  ~CBitmap() { Reset(nullptr); }

  FIBITMAP* Get() const { return m_bitmap; }
  explicit operator bool() const { return m_bitmap != nullptr; }
  // Unloads the held bitmap before taking the new one, so passing a conversion's result replaces
  // and frees the source. Passing null leaves the object empty, which the callers test through
  // operator bool.
  void Reset(FIBITMAP* bitmap) {
    if (m_bitmap != nullptr) {
      FreeImage_Unload(m_bitmap);
    }
    m_bitmap = bitmap;
  }

 private:
  FIBITMAP* m_bitmap;
};

struct SSize {
  std::uint64_t width;
  std::uint64_t height;
};

// Reads two bytes, low byte first, as GIF stores its sizes; the caller must make sure at + 1 is in
// range.
std::uint16_t LittleEndian16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// The GIF decoder has no header-only mode; its sizes are read here instead:
// the logical screen and the first image's own, whichever is larger.
std::optional<SSize> GifSize(const std::vector<std::uint8_t>& bytes) {
  // 13 bytes is the GIF header plus logical screen descriptor; anything shorter has no size to
  // read.
  if (bytes.size() < 13) {
    return std::nullopt;
  }
  SSize size{LittleEndian16(bytes, 6), LittleEndian16(bytes, 8)};
  std::size_t at = 13;
  // The top bit of the packed byte says a global colour table follows; its low three bits n give 3
  // * 2^(n+1) bytes. For example, n = 7 skips 768 bytes, so the first block starts at 781.
  if ((bytes[10] & 0x80) != 0) {
    at += 3u * (std::size_t{1} << ((bytes[10] & 0x07) + 1));
  }
  while (at < bytes.size()) {
    // An image descriptor; its width and height sit 5 and 7 bytes after the separator, and the
    // 9-byte check keeps both reads in range. A frame larger than the screen widens the result: an
    // 8x8 screen with a 300x200 frame gives 300x200.
    if (bytes[at] == 0x2C) {
      if (at + 9 > bytes.size()) {
        return std::nullopt;
      }
      size.width = std::max<std::uint64_t>(size.width, LittleEndian16(bytes, at + 5));
      size.height = std::max<std::uint64_t>(size.height, LittleEndian16(bytes, at + 7));
      return size;
    }
    // Only extension blocks may come before the first image; any other byte means the data can't
    // be walked, and the result is nullopt.
    if (bytes[at] != 0x21 || at + 2 > bytes.size()) {
      return std::nullopt;
    }
    at += 2;  // introducer and label, then sub-blocks up to an empty one
    while (at < bytes.size() && bytes[at] != 0) {
      at += std::size_t{bytes[at]} + 1;
    }
    // Steps over the empty sub-block that ends the extension.
    ++at;
  }
  // Reaching the end without an image descriptor yields no size.
  return std::nullopt;
}

// The source's size from its header alone.
std::optional<SSize> HeaderSize(FREE_IMAGE_FORMAT format, FIMEMORY* stream,
                                const std::vector<std::uint8_t>& bytes) {
  // GIF goes through GifSize because its decoder can't load the header alone.
  if (format == FIF_GIF) {
    return GifSize(bytes);
  }
  // A format that can't load without pixels gives nullopt; ConvertImage then refuses it as not
  // served, unless a message said it was damaged.
  if (!FreeImage_FIFSupportsNoPixels(format)) {
    return std::nullopt;
  }
  // Rewinds because the format sniffing in ConvertImage has already read from the stream.
  FreeImage_SeekMemory(stream, 0, SEEK_SET);
  CBitmap header(FreeImage_LoadFromMemory(format, stream, FIF_LOAD_NOPIXELS));
  if (!header) {
    return std::nullopt;
  }
  return SSize{FreeImage_GetWidth(header.Get()), FreeImage_GetHeight(header.Get())};
}

// Both sides given stretch the image to exactly that size. One side given keeps the aspect ratio,
// rounding the other side and never letting it fall below 1. For example, 400x300 with width=100
// scales by 0.25 to 100x75, and 1000x1 with width=10 rounds 0.01 up to 1. Neither side given keeps
// the source size.
SSize TargetSize(const SSize& source, const SImageRequest& request) {
  if (request.width && request.height) {
    return {static_cast<std::uint64_t>(*request.width),
            static_cast<std::uint64_t>(*request.height)};
  }
  if (request.width) {
    const double scale = static_cast<double>(*request.width) / static_cast<double>(source.width);
    return {static_cast<std::uint64_t>(*request.width),
            std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(
                                           static_cast<double>(source.height) * scale)))};
  }
  if (request.height) {
    const double scale = static_cast<double>(*request.height) / static_cast<double>(source.height);
    return {
        std::max<std::uint64_t>(
            1, static_cast<std::uint64_t>(std::llround(static_cast<double>(source.width) * scale))),
        static_cast<std::uint64_t>(*request.height)};
  }
  return source;
}

// A standard 8-bit-per-channel bitmap, keeping alpha where there is one.
FIBITMAP* ToStandardBitmap(FIBITMAP* bitmap) {
  // Returns null both for an image that is already standard and for a failed conversion; callers
  // keep the bitmap they have when null comes back.
  switch (FreeImage_GetImageType(bitmap)) {
    case FIT_BITMAP:
      return nullptr;  // already standard
    case FIT_RGB16:
    case FIT_RGBF:
      return FreeImage_ConvertTo24Bits(bitmap);
    case FIT_RGBA16:
    case FIT_RGBAF:
      return FreeImage_ConvertTo32Bits(bitmap);
    default:
      // Other types such as greyscale 16-bit or float are scaled linearly into 8 bits.
      return FreeImage_ConvertToStandardType(bitmap, TRUE);
  }
}

// Converts bitmap in place to a depth target accepts; false if none fits.
bool FitDepth(FREE_IMAGE_FORMAT target, CBitmap* bitmap) {
  // The first step makes the bitmap standard. A type that still isn't FIT_BITMAP afterwards can't
  // be written, and the result is false.
  if (FIBITMAP* standard = ToStandardBitmap(bitmap->Get())) {
    bitmap->Reset(standard);
  }
  if (FreeImage_GetImageType(bitmap->Get()) != FIT_BITMAP) {
    return false;
  }
  // The current depth is kept if the target exports it; otherwise the code tries 32 bits when the
  // image has alpha, then 24, then 8.
  const unsigned depth = FreeImage_GetBPP(bitmap->Get());
  if (FreeImage_FIFSupportsExportBPP(target, static_cast<int>(depth))) {
    return true;
  }
  // Alpha is kept only where the target accepts 32 bits; otherwise the 24-bit branch drops it.
  const bool alpha = depth == 32 || FreeImage_IsTransparent(bitmap->Get());
  if (alpha && FreeImage_FIFSupportsExportBPP(target, 32)) {
    bitmap->Reset(FreeImage_ConvertTo32Bits(bitmap->Get()));
    // A failed conversion leaves the CBitmap empty, and the original has already been unloaded, so
    // false here means no bitmap remains.
    return static_cast<bool>(*bitmap);
  }
  if (FreeImage_FIFSupportsExportBPP(target, 24)) {
    bitmap->Reset(FreeImage_ConvertTo24Bits(bitmap->Get()));
    return static_cast<bool>(*bitmap);
  }
  if (FreeImage_FIFSupportsExportBPP(target, 8)) {
    // A palette of the image's own colours, for formats such as GIF.
    CBitmap colour(FreeImage_ConvertTo24Bits(bitmap->Get()));
    if (!colour) {
      return false;
    }
    // Wu quantization needs 24-bit input, hence the temporary colour bitmap, which is freed when
    // it leaves scope.
    bitmap->Reset(FreeImage_ColorQuantize(colour.Get(), FIQ_WUQUANT));
    return static_cast<bool>(*bitmap);
  }
  return false;
}

int SaveFlags(FREE_IMAGE_FORMAT target, const SImageRequest& request) {
  if (request.quality && (target == FIF_JPEG || target == FIF_WEBP)) {
    // Both encoders take a quality of 1..100 in the low bits of their flags.
    return *request.quality;
  }
  // Any other target, or no quality in the request, gives 0 and the encoder's defaults.
  return 0;
}

// The returned result has no stream, only the error and the message for the client.
SConversionResult Failure(EConversionError error, std::string message) {
  SConversionResult result;
  result.error = error;
  result.message = std::move(message);
  return result;
}

}  // namespace

// Exchanging in null leaves the moved-from stream owning nothing, so its destructor closes
// nothing.
CMemoryStream::CMemoryStream(CMemoryStream&& other) noexcept
    : m_stream(std::exchange(other.m_stream, nullptr)) {}

// Closes any stream this object holds before taking the other's; the self-check stops it from
// closing its own stream.
CMemoryStream& CMemoryStream::operator=(CMemoryStream&& other) noexcept {
  if (this != &other) {
    if (m_stream != nullptr) {
      FreeImage_CloseMemory(m_stream);
    }
    m_stream = std::exchange(other.m_stream, nullptr);
  }
  return *this;
}

CMemoryStream::~CMemoryStream() {
  if (m_stream != nullptr) {
    FreeImage_CloseMemory(m_stream);
  }
}

SConversionResult ConvertImage(const std::vector<std::uint8_t>& source,
                               const SImageRequest& request, const SConversionLimits& limits) {
  // Registers this thread's collector for the whole call. InitialiseFreeImage must have installed
  // the callback, or no message is recorded.
  CFreeImageMessages messages;
  // Keeps the size within a positive 32-bit value, so the DWORD cast below can't wrap.
  if (source.empty() || source.size() > 0x7FFFFFFFu) {
    return Failure(EConversionError::kNotAnImage, "the source file is not an image");
  }
  // FreeImage only reads this stream, although its signature is not const.
  const CMemoryStream input(
      FreeImage_OpenMemory(const_cast<BYTE*>(source.data()), static_cast<DWORD>(source.size())));
  // FreeImage_OpenMemory returns null only when it can't allocate, which is reported as too large.
  if (input.Get() == nullptr) {
    return Failure(EConversionError::kTooLarge, "out of memory");
  }
  // The format comes from the bytes themselves, not from the file's name or the request.
  const FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromMemory(input.Get(), 0);
  if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(format)) {
    return Failure(EConversionError::kNotAnImage, "the source file is not an image");
  }
  const std::optional<SSize> size = HeaderSize(format, input.Get(), source);
  // A header that gave zero sides, or any message, means damaged data. A format with no
  // header-only read and no message means a format this code doesn't serve.
  if (!size || size->width == 0 || size->height == 0) {
    if (messages.Any() || size) {
      return Failure(EConversionError::kCorrupt, "the source image is damaged or truncated");
    }
    return Failure(EConversionError::kNotAnImage, std::string("source images in the format ") +
                                                      FreeImage_GetFormatFromFIF(format) +
                                                      " are not served");
  }
  // Both sides come from 32-bit values, so the 64-bit product can't overflow. The test's bomb
  // header claims 100000 x 100000, which is 10^10 pixels.
  if (size->width * size->height > limits.maxPixels) {
    return Failure(EConversionError::kTooLarge,
                   "the source image has more pixels than this server decodes");
  }
  const SSize target = TargetSize(*size, request);
  // Checked before decoding, so a request for an enormous output is refused without decoding the
  // source.
  if (target.width * target.height > limits.maxPixels) {
    return Failure(EConversionError::kTooLarge,
                   "the requested size has more pixels than this server produces");
  }

  FreeImage_SeekMemory(input.Get(), 0, SEEK_SET);
  // Drops anything the header pass recorded, so only the full decode's messages decide whether it
  // is corrupt.
  messages.Clear();
  CBitmap bitmap(
      FreeImage_LoadFromMemory(format, input.Get(), format == FIF_JPEG ? JPEG_EXIFROTATE : 0));
  if (!bitmap || messages.Any()) {
    return Failure(EConversionError::kCorrupt, "the source image is damaged or truncated");
  }
  const SSize decoded{FreeImage_GetWidth(bitmap.Get()), FreeImage_GetHeight(bitmap.Get())};
  // Checked again on the decoded image, because its size may differ from what the header reported.
  if (decoded.width * decoded.height > limits.maxPixels) {
    return Failure(EConversionError::kTooLarge,
                   "the source image has more pixels than this server decodes");
  }
  // Sizes come from what was decoded: EXIF rotation may have swapped them.
  const SSize wanted = TargetSize(decoded, request);
  // Rescaling happens only when the size changes; a plain format change keeps the decoded pixels.
  if (wanted.width != decoded.width || wanted.height != decoded.height) {
    if (FIBITMAP* standard = ToStandardBitmap(bitmap.Get())) {
      bitmap.Reset(standard);
    }
    // bitmap.Get() is evaluated before Reset runs, so the source is unloaded only after
    // FreeImage_Rescale has made its copy.
    bitmap.Reset(FreeImage_Rescale(bitmap.Get(), static_cast<int>(wanted.width),
                                   static_cast<int>(wanted.height), FILTER_CATMULLROM));
    if (!bitmap) {
      return Failure(EConversionError::kCannotEncode, "the image could not be resized");
    }
  }

  // With no format requested, the output is written in the source's own format.
  const FREE_IMAGE_FORMAT targetFormat = request.format ? ToFreeImage(*request.format) : format;
  if (!FreeImage_FIFSupportsWriting(targetFormat) || !FitDepth(targetFormat, &bitmap)) {
    return Failure(EConversionError::kCannotEncode, std::string("the image can't be written as ") +
                                                        FreeImage_GetFormatFromFIF(targetFormat) +
                                                        "; ask for another format");
  }
  SConversionResult result;
  // Opening with null and zero makes a growing stream for the encoder to write into; the result
  // owns it from here on.
  result.stream = CMemoryStream(FreeImage_OpenMemory(nullptr, 0));
  if (result.stream.Get() == nullptr ||
      !FreeImage_SaveToMemory(targetFormat, bitmap.Get(), result.stream.Get(),
                              SaveFlags(targetFormat, request))) {
    return Failure(EConversionError::kCannotEncode, std::string("the image can't be written as ") +
                                                        FreeImage_GetFormatFromFIF(targetFormat) +
                                                        "; ask for another format");
  }
  return result;
}

// The pointer refers to the stream's own buffer, so it stays usable only while that stream is open
// and unchanged.
bool StreamBytes(FIMEMORY* stream, const std::uint8_t** data, std::size_t* size) {
  BYTE* bytes = nullptr;
  DWORD count = 0;
  if (!FreeImage_AcquireMemory(stream, &bytes, &count)) {
    return false;
  }
  *data = bytes;
  *size = count;
  return true;
}

std::string StreamMimeType(FIMEMORY* stream) {
  // Saves and restores the read position, so sniffing the type doesn't move a caller that is part
  // way through the stream.
  const long position = FreeImage_TellMemory(stream);
  FreeImage_SeekMemory(stream, 0, SEEK_SET);
  const FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromMemory(stream, 0);
  FreeImage_SeekMemory(stream, position, SEEK_SET);
  const char* type = format == FIF_UNKNOWN ? nullptr : FreeImage_GetFIFMimeType(format);
  // Unknown or unnamed formats fall back to the generic binary type.
  return type != nullptr ? type : "application/octet-stream";
}

}  // namespace NImageHost
