/*
 * Turns one source file's bytes into one encoded answer, refusing as early and cheaply as it can.
 * The source's format is told from its signature and checked against the allowed formats, then its
 * layout and header are checked against the pixel limits before any pixels are decoded. A recipe
 * planned from the upright size picks the decode size, the decoder and the target format. The
 * decoded pixels are standardised, flattened where the target can't keep transparency, and
 * reshaped by the recipe. They are then written as info text, as AVIF through libavif, or by
 * FreeImage into a memory stream. One CLibraryMessages collects what the libraries report during
 * the conversion, and ConvertImage reports its summary once.
 */
#include "imagehost/imaging/image_conversion.h"

#include <FreeImage.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include "imagehost/imaging/answer_formats.h"
#include "imagehost/imaging/avif_decoder.h"
#include "imagehost/imaging/avif_encoder.h"
#include "imagehost/imaging/bmp_decoder.h"
#include "imagehost/imaging/freeimage_bitmap.h"
#include "imagehost/imaging/freeimage_format.h"
#include "imagehost/imaging/freeimage_setup.h"
#include "imagehost/imaging/gif_frame.h"
#include "imagehost/imaging/image_metadata.h"
#include "imagehost/imaging/info_answer.h"
#include "imagehost/imaging/jpeg_decoder.h"
#include "imagehost/imaging/library_messages.h"
#include "imagehost/imaging/pixel_shaping.h"
#include "imagehost/imaging/png_text_chunks.h"
#include "imagehost/imaging/psd_thumbnails.h"
#include "imagehost/imaging/recipe.h"
#include "imagehost/imaging/source_checks/avif_layout.h"
#include "imagehost/imaging/source_checks/source_header.h"
#include "imagehost/imaging/source_checks/source_layout.h"
#include "imagehost/imaging/source_checks/source_signature.h"

namespace NImageHost {
namespace {

// libjpeg decodes at 1/2, 1/4 or 1/8 of the size for a fraction of the
// work; FreeImage's JPEG loader takes the size wanted in the flags' high
// bits and picks the smallest of those scales whose longer side still
// reaches it. Asking for twice the target keeps the final filter averaging
// two or more decoded pixels for each pixel it makes, which is what keeps
// edges smooth.
int DecodeFlags(FREE_IMAGE_FORMAT format, const SSourceHeader& header, const SSize& target) {
  // Only FreeImage's JPEG loader reads a size from the flags; every other format decodes at its
  // stored size.
  if (format != FIF_JPEG) {
    return 0;
  }
  int flags = JPEG_EXIFROTATE;
  const SSize stored = header.stored;
  // Orientations 5 to 8 transpose the image, so an upright target's sides are swapped to compare
  // with the stored sides.
  const SSize wanted = header.orientation >= 5 ? SSize{target.height, target.width} : target;
  // The larger ratio makes both sides reach the target: stored 4000x3000 with target 500x375 gives
  // 0.125, so size = ceil(2 * 0.125 * 4000) = 1000, which is at most 2000 and 0x7FFF, so 1000 goes
  // into the high bits.
  const double scale =
      std::max(static_cast<double>(wanted.width) / static_cast<double>(stored.width),
               static_cast<double>(wanted.height) / static_cast<double>(stored.height));
  const std::uint64_t longest = std::max(stored.width, stored.height);
  const auto size =
      static_cast<std::uint64_t>(std::ceil(2.0 * scale * static_cast<double>(longest)));
  // The flags are an int: the size must leave its sign bit clear.
  if (size >= 1 && size <= longest / 2 && size <= 0x7FFF) {
    flags |= static_cast<int>(size << 16);
  }
  return flags;
}

// PNG always gets the fixed zlib level. JPEG and WebP get a quality only when one is asked, and 0
// leaves an encoder at its default.
int SaveFlags(FREE_IMAGE_FORMAT target, const SImageRequest& request) {
  if (target == FIF_PNG) {
    return kPngCompressionLevel;
  }
  if (request.quality && (target == FIF_JPEG || target == FIF_WEBP)) {
    // Both encoders take a quality of 1..100 in the low bits of their flags.
    return *request.quality;
  }
  return 0;
}

// Formats whose answers keep an alpha channel or a transparent entry.
bool KeepsTransparency(FREE_IMAGE_FORMAT target, bool avif) {
  // AVIF is passed as its own flag because it has no FreeImage format here.
  return avif || target == FIF_PNG || target == FIF_TIFF || target == FIF_WEBP || target == FIF_GIF;
}

// The result's stream stays empty, so callers read only error and message.
SConversionResult Failure(EConversionError error, std::string message) {
  SConversionResult result;
  result.error = error;
  result.message = std::move(message);
  return result;
}

SConversionResult CannotWrite(FREE_IMAGE_FORMAT target) {
  return Failure(EConversionError::kCannotEncode, std::string("the image can't be written as ") +
                                                      FreeImage_GetFormatFromFIF(target) +
                                                      "; ask for another format");
}

SConversionResult AnswerTooLarge() {
  return Failure(EConversionError::kTooLarge,
                 "the answer would be larger than this server sends; ask for a smaller size or a "
                 "compressed format");
}

// A BMP answer's size: the conversion writes 24-bit pixels, rows padded to
// four bytes, after a 54-byte header.
std::uint64_t BmpAnswerBytes(const SSize& size) {
  // Worked example: width 101 gives 303 bytes a row, padded to 304, so 10 rows make 54 + 3040 =
  // 3094 bytes.
  return 54 + ((size.width * 3 + 3) / 4 * 4) * size.height;
}

std::uint64_t StreamBytes(const CMemoryStream& stream) {
  BYTE* data = nullptr;
  DWORD size = 0;
  FreeImage_AcquireMemory(stream.Get(), &data, &size);
  return size;
}

bool OverAnswerBound(std::uint64_t bytes, const SConversionLimits& limits) {
  // A bound of 0 means no bound.
  return limits.maxAnswerBytes != 0 && bytes > limits.maxAnswerBytes;
}

// An AVIF's header as its boxes gave it: its pixels are decoded as stored,
// and its profile comes with them.
std::optional<SSourceHeader> AvifHeader(const SSize& size) {
  // Only the stored size comes from the AVIF boxes; the other header fields keep their defaults.
  SSourceHeader header;
  header.stored = size;
  return header;
}

// An answer written outside FreeImage, in a FreeImage stream as every other
// answer is.
template <typename Bytes>
SConversionResult BytesAnswer(const Bytes& encoded, const SConversionLimits& limits) {
  // The bound is checked before any bytes are copied into the stream.
  if (OverAnswerBound(encoded.size(), limits)) {
    return AnswerTooLarge();
  }
  SConversionResult result;
  result.stream = CMemoryStream(FreeImage_OpenMemory(nullptr, 0));
  // FreeImage_WriteMemory counts in unsigned; a short write is taken as memory running out.
  const auto size = static_cast<unsigned>(encoded.size());
  if (result.stream.Get() == nullptr ||
      FreeImage_WriteMemory(encoded.data(), 1, size, result.stream.Get()) != size) {
    return Failure(EConversionError::kTooLarge, "out of memory");
  }
  return result;
}

// AVIF leaves FreeImage for libavif.
SConversionResult EncodeAvifAnswer(FIBITMAP* bitmap, const SImageRequest& request,
                                   const SConversionLimits& limits) {
  const std::vector<std::uint8_t> encoded = EncodeAvif(bitmap, request.quality);
  // EncodeAvif reports failure with an empty result.
  if (encoded.empty()) {
    return Failure(EConversionError::kCannotEncode, "the image can't be written as AVIF");
  }
  return BytesAnswer(encoded, limits);
}

// Each early return leaves the stream empty. The order of checks goes from cheapest to dearest:
// signature, allowed formats, layout, header, recipe and target sizes, and only then the decode.
SConversionResult ConvertCollectingMessages(const std::vector<std::uint8_t>& source,
                                            const SImageRequest& request,
                                            const SConversionLimits& limits,
                                            CLibraryMessages& messages) {
  // The upper bound keeps the size within the DWORD passed to FreeImage_OpenMemory below and
  // within a signed 32-bit count.
  if (source.empty() || source.size() > 0x7FFFFFFFu) {
    return Failure(EConversionError::kNotAnImage, "the source file is not an image");
  }
  // The AVIF value lies outside FreeImage's formats, so FreeImage's reading support is asked only
  // for the others.
  const FREE_IMAGE_FORMAT format = SourceFormatFromSignature(source, limits.sourceFormats);
  const bool avifSource = format == kAvifSourceFormat;
  if (format == FIF_UNKNOWN || (!avifSource && !FreeImage_FIFSupportsReading(format))) {
    return Failure(EConversionError::kNotAnImage, "the source file is not an image");
  }
  // A recognised but disallowed format gets its own error, distinct from kNotAnImage.
  if (!limits.sourceFormats.Allows(format)) {
    return Failure(EConversionError::kUnsupportedFormat, "source images in the format " +
                                                             SourceFormatDisplayName(format) +
                                                             " are not read by this server");
  }
  // The AVIF layout check also yields the size that AvifHeader turns into the header.
  const SAvifLayout avifLayout =
      avifSource ? CheckAvifLayout(source, limits.maxPixels) : SAvifLayout{};
  switch (avifSource ? avifLayout.verdict : CheckSourceLayout(format, source, limits.maxPixels)) {
    case ESourceLayout::kFits:
      break;
    case ESourceLayout::kTruncated:
      return Failure(EConversionError::kCorrupt, "the source image is damaged or truncated");
    case ESourceLayout::kTooManyPixels:
      return Failure(EConversionError::kTooLarge,
                     "the source image has more pixels than this server decodes");
    case ESourceLayout::kTooLarge:
      return Failure(EConversionError::kTooLarge,
                     "the source image needs more memory than this server decodes with");
  }
  std::vector<std::uint8_t> trimmed;
  if (format == FIF_PNG) {
    // An empty result from either trimmer means the original bytes are decoded unchanged.
    trimmed = PngWithBoundedText(source, limits.keepMetadata);
  } else if (format == FIF_PSD) {
    trimmed = PsdWithoutThumbnails(source);
  }
  const std::vector<std::uint8_t>& decoderBytes = trimmed.empty() ? source : trimmed;
  // FreeImage only reads this stream, although its signature is not const.
  const CMemoryStream input(FreeImage_OpenMemory(const_cast<BYTE*>(decoderBytes.data()),
                                                 static_cast<DWORD>(decoderBytes.size())));
  if (input.Get() == nullptr) {
    return Failure(EConversionError::kTooLarge, "out of memory");
  }
  // The same choice between BMP decoders picks both the header reader and the decoder, so the two
  // agree.
  const bool ownBmp = format == FIF_BMP && DecodesBmpItself(decoderBytes);
  const std::optional<SSourceHeader> header =
      format == FIF_JPEG ? ReadJpegHeader(decoderBytes)
      : ownBmp           ? ReadBmpHeader(decoderBytes)
      : avifSource       ? AvifHeader(avifLayout.size)
                         : ReadSourceHeader(format, input.Get(), decoderBytes);
  // A header read with a zero side, or a header read that drew complaints, counts as damage. A
  // header that simply can't be read counts as a format not served.
  if (!header || header->stored.width == 0 || header->stored.height == 0) {
    if (messages.Damaged() || header) {
      return Failure(EConversionError::kCorrupt, "the source image is damaged or truncated");
    }
    return Failure(EConversionError::kNotAnImage, std::string("source images in the format ") +
                                                      FreeImage_GetFormatFromFIF(format) +
                                                      " are not served");
  }
  // The pixel count is checked from the header alone, so a small file claiming a huge image never
  // reaches a decoder.
  if (header->stored.width * header->stored.height > limits.maxPixels) {
    return Failure(EConversionError::kTooLarge,
                   "the source image has more pixels than this server decodes");
  }
  const std::optional<SRecipe> recipe = PlanRecipe(header->Upright(), request);
  // A missing recipe is reported as a crop outside the upright image, whose size the message
  // gives.
  if (!recipe) {
    return Failure(EConversionError::kCannotEncode,
                   "crop names no part of the image, which is " +
                       std::to_string(header->Upright().width) + "x" +
                       std::to_string(header->Upright().height) + " pixels");
  }
  const SSize target = recipe->answer;
  if (target.width * target.height > limits.maxPixels) {
    return Failure(EConversionError::kTooLarge,
                   "the requested size has more pixels than this server produces");
  }
  // maxOutputPixels of 0 leaves only the maxPixels check above.
  if (limits.maxOutputPixels != 0 && target.width * target.height > limits.maxOutputPixels) {
    return Failure(EConversionError::kTooLarge,
                   "the requested size has more pixels than one answer of this server may have");
  }
  // With no format asked, an AVIF source stays AVIF; any other source keeps its own format through
  // targetFormat below.
  const bool avifTarget = request.format == EImageFormat::kAvif || (!request.format && avifSource);
  const bool autoTarget = request.format == EImageFormat::kAuto;
  const bool infoTarget = request.format == EImageFormat::kJson;
  // kAuto: PNG until the pixels show whether it must keep transparency. The
  // info answer shapes its pixels as a PNG would, keeping transparency.
  FREE_IMAGE_FORMAT targetFormat = autoTarget || infoTarget ? FIF_PNG
                                   : request.format         ? ToFreeImage(*request.format)
                                                            : format;
  // A BMP's size follows from its pixels, so an oversized BMP answer is refused before decoding.
  if (targetFormat == FIF_BMP && OverAnswerBound(BmpAnswerBytes(target), limits)) {
    return AnswerTooLarge();
  }
  // AVIF targets skip this check because libavif writes them.
  if (!avifTarget && !FreeImage_FIFSupportsWriting(targetFormat)) {
    return CannotWrite(targetFormat);
  }

  // Reading the header moved the stream, so the decoder must start from the first byte again.
  FreeImage_SeekMemory(input.Get(), 0, SEEK_SET);
  // Complaints from reading the header are dropped here, so the damage check after decoding sees
  // only the decoder's.
  messages.ClearDamage();
  // FreeImage's JPEG loader stays for the metadata that only it gathers.
  const bool directJpeg = format == FIF_JPEG && !limits.keepMetadata;
  // The order of the tests picks the decoder. The direct JPEG decoder and the scaled FreeImage
  // load both use the recipe's decode target. A GIF whose first frame covers only part of its
  // canvas gets its own decoder.
  CBitmap bitmap =
      directJpeg   ? DecodeJpeg(decoderBytes, *header, recipe->decodeTarget)
      : ownBmp     ? DecodeBmp(decoderBytes, limits.maxPixels)
      : avifSource ? DecodeAvif(decoderBytes, limits.maxPixels)
      : format == FIF_GIF && header->partialFirstFrame
          ? DecodeGifFirstFrame(input.Get(), limits.maxPixels)
          : CBitmap(FreeImage_LoadFromMemory(format, input.Get(),
                                             DecodeFlags(format, *header, recipe->decodeTarget)));
  // A bitmap that decoded but drew complaints is refused like one that failed to decode.
  if (!bitmap || messages.Damaged()) {
    return Failure(EConversionError::kCorrupt, "the source image is damaged or truncated");
  }
  // The decoded size is checked again, since a decoder may produce a size other than the header's.
  const SSize decoded{FreeImage_GetWidth(bitmap.Get()), FreeImage_GetHeight(bitmap.Get())};
  if (decoded.width * decoded.height > limits.maxPixels) {
    return Failure(EConversionError::kTooLarge,
                   "the source image has more pixels than this server decodes");
  }
  const FIICCPROFILE* decodedProfile = FreeImage_GetICCProfile(bitmap.Get());
  // The info answer reports a profile if the header carried one or the decoder attached a
  // non-empty one.
  const bool sourceProfile =
      !header->profile.empty() || (decodedProfile != nullptr && decodedProfile->size > 0);
  // Metadata is captured before ToStandard replaces the bitmap, and it is applied only to the
  // final bitmap before encoding.
  const CImageMetadata metadata(bitmap.Get(), header->profile, limits.keepMetadata,
                                format == FIF_JPEG && header->orientation != 1);

  bitmap = ToStandard(std::move(bitmap));
  if (!bitmap) {
    return Failure(EConversionError::kCannotEncode, "the image's pixels could not be converted");
  }
  // Whether the source had transparency is recorded now, before flattening can remove it.
  const bool sourceAlpha = HasTransparency(bitmap.Get());
  const std::uint32_t background = request.background.value_or(kDefaultBackground);
  // A pad's canvas without a background asked for stays transparent where
  // the answer can keep transparency, and makes an auto answer keep it.
  const bool transparentCanvas = !request.background && KeepsTransparency(targetFormat, avifTarget);
  // An auto answer becomes JPEG only when the pixels have no transparency and no transparent
  // padded canvas would add some. Otherwise it stays PNG.
  if (autoTarget && !HasTransparency(bitmap.Get()) && !(transparentCanvas && recipe->padsCanvas)) {
    targetFormat = FIF_JPEG;
  }
  if (targetFormat == FIF_JPEG || targetFormat == FIF_BMP) {
    // Before resizing: the same result, and three channels to filter, not four.
    bitmap = Flatten(std::move(bitmap), background);
  }
  // This also catches a failed Flatten.
  if (!bitmap) {
    return Failure(EConversionError::kCannotEncode, "the image could not be resized");
  }
  SRecipeOutcome applied =
      ApplyRecipe(std::move(bitmap), *recipe, request, background,
                  transparentCanvas && targetFormat != FIF_JPEG && targetFormat != FIF_BMP, limits);
  if (applied.error != EConversionError::kNone) {
    return Failure(applied.error, std::move(applied.message));
  }
  bitmap = std::move(applied.bitmap);
  // For the info answer the bitmap serves only for the answer's size and its placeholder; no image
  // is encoded.
  if (infoTarget) {
    SInfoFacts facts;
    facts.source = header->Upright();
    facts.format = SourceFormatDisplayName(format);
    facts.orientation = header->orientation;
    facts.alpha = sourceAlpha;
    facts.profile = sourceProfile;
    facts.answer = {FreeImage_GetWidth(bitmap.Get()), FreeImage_GetHeight(bitmap.Get())};
    facts.blurhash = PlaceholderOf(bitmap.Get());
    return BytesAnswer(InfoAnswerText(facts), limits);
  }
  if (avifTarget) {
    // The pixels are converted by ToRgb before the metadata is applied and the bitmap is handed to
    // EncodeAvif.
    bitmap = ToRgb(std::move(bitmap));
    if (!bitmap) {
      return Failure(EConversionError::kCannotEncode, "the image can't be written as AVIF");
    }
    metadata.ApplyTo(bitmap.Get());
    return EncodeAvifAnswer(bitmap.Get(), request, limits);
  }
  // FitTarget converts the depth to one the target encoder accepts; a failure there means the
  // format can't take this image.
  bitmap = FitTarget(std::move(bitmap), targetFormat, background);
  if (!bitmap) {
    return CannotWrite(targetFormat);
  }
  metadata.ApplyTo(bitmap.Get());

  SConversionResult result;
  result.stream = CMemoryStream(FreeImage_OpenMemory(nullptr, 0));
  if (result.stream.Get() != nullptr &&
      FreeImage_SaveToMemory(targetFormat, bitmap.Get(), result.stream.Get(),
                             SaveFlags(targetFormat, request))) {
    // The byte bound can only be checked once the encoder has written its output.
    return OverAnswerBound(StreamBytes(result.stream), limits) ? AnswerTooLarge()
                                                               : std::move(result);
  }
  // An encoder may refuse a profile it finds malformed; the image is worth
  // more than the profile.
  if (FreeImage_GetICCProfile(bitmap.Get())->size == 0) {
    // With no profile to drop there is nothing left to try, so the format can't write this image.
    return CannotWrite(targetFormat);
  }
  FreeImage_DestroyICCProfile(bitmap.Get());
  // A fresh stream discards whatever the failed save wrote before the second attempt without the
  // profile.
  result.stream = CMemoryStream(FreeImage_OpenMemory(nullptr, 0));
  if (result.stream.Get() == nullptr ||
      !FreeImage_SaveToMemory(targetFormat, bitmap.Get(), result.stream.Get(),
                              SaveFlags(targetFormat, request))) {
    return CannotWrite(targetFormat);
  }
  return OverAnswerBound(StreamBytes(result.stream), limits) ? AnswerTooLarge() : std::move(result);
}

}  // namespace

CMemoryStream::CMemoryStream(CMemoryStream&& other) noexcept
    : m_stream(std::exchange(other.m_stream, nullptr)) {}

CMemoryStream& CMemoryStream::operator=(CMemoryStream&& other) noexcept {
  // The guard keeps self-assignment from closing the stream it would then keep.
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
  // The messages object lives for exactly one conversion, so its summary covers only this request.
  InitialiseFreeImage();
  CLibraryMessages messages;
  SConversionResult result = ConvertCollectingMessages(source, request, limits, messages);
  const std::string summary = messages.Summary();
  if (!summary.empty()) {
    // The line is prefixed with the normalised request so the log ties library complaints to a
    // request.
    const std::string line = NormalisedRequest(request) + ": " + summary;
    if (limits.report) {
      limits.report(line);
    } else {
      WriteLibraryReport(line);
    }
  }
  return result;
}

bool StreamBytes(FIMEMORY* stream, const std::uint8_t** data, std::size_t* size) {
  BYTE* bytes = nullptr;
  DWORD count = 0;
  // On failure the outputs are left untouched.
  if (!FreeImage_AcquireMemory(stream, &bytes, &count)) {
    return false;
  }
  *data = bytes;
  *size = count;
  return true;
}

std::string StreamMimeType(FIMEMORY* stream) {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  if (StreamBytes(stream, &data, &size)) {
    // Answers written outside FreeImage are recognised by their own bytes first, since FreeImage
    // can't name their type.
    if (const SAnswerFormat* answer = NonFreeImageAnswerOf(data, size)) {
      return std::string(answer->mimeType);
    }
  }
  // The detection reads from the start, so the caller's position is saved and restored around it.
  const long position = FreeImage_TellMemory(stream);
  FreeImage_SeekMemory(stream, 0, SEEK_SET);
  const FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromMemory(stream, 0);
  FreeImage_SeekMemory(stream, position, SEEK_SET);
  const char* type = format == FIF_UNKNOWN ? nullptr : FreeImage_GetFIFMimeType(format);
  return type != nullptr ? type : "application/octet-stream";
}

}  // namespace NImageHost
