// Converting a source image with FreeImage: decode (a large JPEG at a
// reduced size when the target is much smaller; a JPEG turned upright by its
// EXIF orientation; a GIF's first frame, a TIFF's first page), pixels in 8
// bits per channel (HDR tone-mapped), transparency laid onto a background
// where the target can't keep it, optional resize, a depth the target format
// accepts, metadata stripped but for the colour profile, and encode into a
// FreeImage memory stream.
//
// Thread-safe: conversions on different threads share nothing but the
// library. Before any decoder sees the source, its format is told from its
// signature and must be among those allowed, and what its header says is
// checked (source_layout.h): a truncated file, or a layout asking for more
// memory than the pixel limit allows, is refused. Dimensions are checked
// from the image's header before its pixels are decoded, so a small file
// claiming a huge image is refused cheaply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imagehost/imaging/conversion_request.h"
#include "imagehost/source_formats.h"

// FreeImage's memory stream, declared as FreeImage declares it.
struct FIMEMORY;

namespace NImageHost {

struct SConversionLimits {
  // Largest width * height decoded or produced.
  std::uint64_t maxPixels;
  // Largest width * height of one answer; 0: maxPixels.
  std::uint64_t maxOutputPixels = 0;
  // Largest answer in bytes; 0: none. Checked before decoding where the
  // format's size follows from the pixels (BMP), and on every encoded
  // answer.
  std::uint64_t maxAnswerBytes = 0;
  // Keep the source's EXIF, XMP, IPTC and comments; otherwise only its
  // colour profile is kept.
  bool keepMetadata = false;
  // The formats decoded. The format is told from the source's signature
  // before any decoder runs; a source in another gets kUnsupportedFormat.
  CSourceFormats sourceFormats = CSourceFormats::Default();
  // Receives, at most once per conversion, one line saying what the image
  // libraries reported; empty: the line goes to standard output, the
  // server's log.
  std::function<void(const std::string&)> report;
};

enum class EConversionError {
  kNone,
  kNotAnImage,         // no format recognised, or one FreeImage does not decode
  kUnsupportedFormat,  // a format recognised, but not among those this server reads
  kCorrupt,            // recognised, but the decoder failed or complained
  kTooLarge,           // source or result above the pixel limit
  kCannotEncode,       // the target format refused the image
};
// The last of EConversionError's values: what a number read from a worker
// is checked against.
inline constexpr EConversionError kLastConversionError = EConversionError::kCannotEncode;

// Owns a FreeImage memory stream; closes it on destruction.
class CMemoryStream {
 public:
  CMemoryStream() = default;
  explicit CMemoryStream(FIMEMORY* stream) : m_stream(stream) {}
  CMemoryStream(CMemoryStream&& other) noexcept;
  CMemoryStream& operator=(CMemoryStream&& other) noexcept;
  CMemoryStream(const CMemoryStream&) = delete;
  CMemoryStream& operator=(const CMemoryStream&) = delete;
  ~CMemoryStream();

  FIMEMORY* Get() const { return m_stream; }

 private:
  FIMEMORY* m_stream = nullptr;
};

struct SConversionResult {
  EConversionError error = EConversionError::kNone;
  std::string message;   // for the client when error is set
  CMemoryStream stream;  // the encoded image when error is kNone
};

SConversionResult ConvertImage(const std::vector<std::uint8_t>& source,
                               const SImageRequest& request, const SConversionLimits& limits);

// Zlib's level for PNG output. A miss waits for it: on photographs 3 comes
// within about 6% of the default 6's size in a quarter of its time; smooth
// graphics grow by up to a quarter, in half the time.
constexpr int kPngCompressionLevel = 3;

// The bytes a stream holds, valid until the stream changes or closes; false
// if FreeImage can't give them.
bool StreamBytes(FIMEMORY* stream, const std::uint8_t** data, std::size_t* size);

// The MIME type FreeImage gives for the format the stream's bytes are in;
// "application/octet-stream" if it has none.
std::string StreamMimeType(FIMEMORY* stream);

}  // namespace NImageHost
