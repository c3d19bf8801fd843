/*
 * Generates the worker-filter check's input files into one folder with FreeImage.
 * WriteFilterSources first writes a sample image in each of six formats at three sizes. Then, for
 * each WebP size, it makes a seeded synthetic photo and an alpha-faded copy of it, and encodes
 * them as lossy WebP at three qualities, as lossless WebP and as AVIF. Encode and WithAlpha serve
 * that second pass. Write forwards to WriteImageFile, which refuses empty bytes, so an encoding
 * that fails stops the whole run at that file.
 */
#include "imagehost/tools/filter_sources.h"

#include <FreeImage.h>

#include <filesystem>
#include <vector>

#include "imagehost/imaging/avif_encoder.h"
#include "imagehost/imaging/freeimage_bitmap.h"
#include "imagehost/imaging/freeimage_setup.h"
#include "imagehost/imaging/image_conversion.h"
#include "imagehost/tools/sample_images.h"
#include "imagehost/tools/synthetic_photo.h"

namespace NImageHost {
namespace {

// A fixed seed makes the photo sources identical on every run.
constexpr unsigned kPhotoSeed = 5;

struct SSize {
  int width;
  int height;
};

// Small enough for one decoder thread's row batch, and large enough for
// several (the lossy decoder hands rows to its second thread in batches).
constexpr SSize kWebpSizes[] = {{16, 16}, {300, 200}, {1200, 800}, {2500, 1700}};
// Passed as the save flags of the lossy WebP encodings.
constexpr int kWebpQualities[] = {10, 50, 90};

// Gives the encoded bytes, or an empty vector when the bitmap is null or when saving or reading
// back the stream fails; the bytes are copied into the vector while the stream is still in scope.
std::vector<std::uint8_t> Encode(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, int flags) {
  CMemoryStream stream(FreeImage_OpenMemory(nullptr, 0));
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  if (bitmap == nullptr || !FreeImage_SaveToMemory(format, bitmap, stream.Get(), flags) ||
      !StreamBytes(stream.Get(), &data, &size)) {
    return {};
  }
  return std::vector<std::uint8_t>(data, data + size);
}

// The photograph with an alpha channel that fades across it, so that the
// lossy encoder writes an ALPH chunk the decoder filters row by row.
CBitmap WithAlpha(FIBITMAP* photo) {
  // The 32-bit copy is a new bitmap, so photo itself stays unchanged; a null conversion is
  // returned as it is.
  CBitmap faded(FreeImage_ConvertTo32Bits(photo));
  if (!faded) {
    return faded;
  }
  const unsigned width = FreeImage_GetWidth(faded.Get());
  for (unsigned y = 0; y < FreeImage_GetHeight(faded.Get()); ++y) {
    BYTE* line = FreeImage_GetScanLine(faded.Get(), static_cast<int>(y));
    for (unsigned x = 0; x < width; ++x) {
      // Alpha rises from 0 at the left edge toward 255: at width 300, x = 150 gives 150 * 255 /
      // 300 = 127.
      line[x * 4 + FI_RGBA_ALPHA] = static_cast<BYTE>((x * 255) / (width == 0 ? 1 : width));
    }
  }
  return faded;
}

bool Write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
           std::string* error) {
  return WriteImageFile(path.string(), bytes, error);
}

}  // namespace

bool WriteFilterSources(const std::string& folder, std::string* error) {
  InitialiseFreeImage();
  const std::filesystem::path root(folder);
  std::error_code made;
  // An existing folder is not an error; only a real failure sets made.
  std::filesystem::create_directories(root, made);
  if (made) {
    *error = "cannot make " + folder + ": " + made.message();
    return false;
  }
  constexpr EImageFormat kSampleFormats[] = {EImageFormat::kPng,  EImageFormat::kJpeg,
                                             EImageFormat::kGif,  EImageFormat::kBmp,
                                             EImageFormat::kTiff, EImageFormat::kWebp};
  for (const EImageFormat format : kSampleFormats) {
    // Six formats at three sizes give 18 sample files, all drawn with pattern 3.
    for (const SSize size : {SSize{1, 1}, SSize{90, 60}, SSize{640, 400}}) {
      const std::string name = "sample-" + std::to_string(size.width) + "x" +
                               std::to_string(size.height) + "." + std::string(FormatName(format));
      if (!Write(root / name, MakeSampleImage(size.width, size.height, format, 3), error)) {
        return false;
      }
    }
  }
  // Each size gives eight files: three qualities times plain and alpha, then lossless and AVIF.
  for (const SSize size : kWebpSizes) {
    const CBitmap photo(MakeSyntheticPhoto(size.width, size.height, kPhotoSeed));
    // faded owns a separate bitmap, so photo stays available for the plain encodings.
    const CBitmap faded = WithAlpha(photo.Get());
    const std::string stem =
        "photo-" + std::to_string(size.width) + "x" + std::to_string(size.height);
    for (const int quality : kWebpQualities) {
      const std::string suffix = "-q" + std::to_string(quality) + ".webp";
      if (!Write(root / (stem + suffix), Encode(photo.Get(), FIF_WEBP, quality), error) ||
          !Write(root / (stem + "-alpha" + suffix), Encode(faded.Get(), FIF_WEBP, quality),
                 error)) {
        return false;
      }
    }
    // Lossless WebP and AVIF are made only from the alpha-faded picture.
    if (!Write(root / (stem + "-lossless.webp"), Encode(faded.Get(), FIF_WEBP, WEBP_LOSSLESS),
               error) ||
        !Write(root / (stem + ".avif"), EncodeAvif(faded.Get(), 50), error)) {
      return false;
    }
  }
  return true;
}

}  // namespace NImageHost
