#include "imagehost/imaging/avif_encoder.h"

#include <avif/avif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

namespace NImageHost {
namespace {

struct SImageRelease {
  void operator()(avifImage* image) const noexcept { avifImageDestroy(image); }
};
struct SEncoderRelease {
  void operator()(avifEncoder* encoder) const noexcept { avifEncoderDestroy(encoder); }
};
using CAvifImage = std::unique_ptr<avifImage, SImageRelease>;
using CAvifEncoder = std::unique_ptr<avifEncoder, SEncoderRelease>;

// Owns what avifEncoderWrite hands back.
class CAvifOutput {
 public:
  CAvifOutput() = default;
  CAvifOutput(const CAvifOutput&) = delete;
  CAvifOutput& operator=(const CAvifOutput&) = delete;
  ~CAvifOutput() { avifRWDataFree(&m_data); }

  avifRWData* Get() { return &m_data; }

 private:
  avifRWData m_data = AVIF_DATA_EMPTY;
};

// FreeImage keeps pixels bottom-up in blue, green, red(, alpha) order on
// little-endian machines, the only ones the server runs on.
static_assert(FI_RGBA_RED == 2 && FI_RGBA_BLUE == 0, "FreeImage's pixel order is BGR(A)");

std::uint32_t BoxSize(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
         std::uint32_t{at[3]};
}

}  // namespace

int AvifQuantizer(int quality) {
  const int bounded = std::clamp(quality, 1, 100);
  return ((100 - bounded) * AVIF_QUANTIZER_WORST_QUALITY + 50) / 100;
}

std::vector<std::uint8_t> EncodeAvif(FIBITMAP* bitmap, std::optional<int> quality) {
  const unsigned depth = FreeImage_GetBPP(bitmap);
  if (FreeImage_GetImageType(bitmap) != FIT_BITMAP || (depth != 24 && depth != 32)) {
    return {};
  }
  const std::uint32_t width = FreeImage_GetWidth(bitmap);
  const std::uint32_t height = FreeImage_GetHeight(bitmap);
  const CAvifImage image(avifImageCreate(width, height, 8, AVIF_PIXEL_FORMAT_YUV420));
  if (!image) {
    return {};
  }
  // Full-range BT.601, as JPEG has it: what decoders assume of an image
  // that says nothing else.
  image->yuvRange = AVIF_RANGE_FULL;
  image->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT601;
  const FIICCPROFILE* profile = FreeImage_GetICCProfile(bitmap);
  if (profile != nullptr && profile->size > 0 && profile->data != nullptr) {
    avifImageSetProfileICC(image.get(), static_cast<const std::uint8_t*>(profile->data),
                           profile->size);
  } else {
    image->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
    image->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
  }

  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, image.get());
  rgb.format = depth == 32 ? AVIF_RGB_FORMAT_BGRA : AVIF_RGB_FORMAT_BGR;
  rgb.depth = 8;
  // libavif reads rows top-down with a positive stride: FreeImage's rows are
  // copied into that order.
  const std::size_t rowBytes = std::size_t{width} * (depth / 8);
  std::vector<std::uint8_t> pixels(rowBytes * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(pixels.data() + std::size_t{y} * rowBytes,
                FreeImage_GetScanLine(bitmap, static_cast<int>(height - 1 - y)), rowBytes);
  }
  rgb.pixels = pixels.data();
  rgb.rowBytes = static_cast<std::uint32_t>(rowBytes);
  if (avifImageRGBToYUV(image.get(), &rgb) != AVIF_RESULT_OK) {
    return {};
  }
  pixels = {};

  const CAvifEncoder encoder(avifEncoderCreate());
  if (!encoder) {
    return {};
  }
  encoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
  encoder->speed = kAvifSpeed;
  encoder->maxThreads = kAvifThreads;
  const int quantizer = AvifQuantizer(quality.value_or(kAvifDefaultQuality));
  encoder->minQuantizer = quantizer;
  encoder->maxQuantizer = quantizer;
  // Alpha edges show banding sooner than colour does: its quantizer is
  // kept at least as fine as the colour's.
  encoder->minQuantizerAlpha = std::min(quantizer, AVIF_QUANTIZER_LOSSLESS + 10);
  encoder->maxQuantizerAlpha = encoder->minQuantizerAlpha;
  CAvifOutput output;
  if (avifEncoderWrite(encoder.get(), image.get(), output.Get()) != AVIF_RESULT_OK) {
    return {};
  }
  return std::vector<std::uint8_t>(output.Get()->data, output.Get()->data + output.Get()->size);
}

bool IsAvif(const std::uint8_t* bytes, std::size_t size) {
  using namespace std::string_view_literals;
  if (bytes == nullptr || size < 16 || std::memcmp(bytes + 4, "ftyp", 4) != 0) {
    return false;
  }
  const std::uint32_t boxSize = BoxSize(bytes);
  if (boxSize < 16 || boxSize > size || boxSize % 4 != 0) {
    return false;
  }
  const auto brand = [bytes](std::size_t at) {
    return std::string_view(reinterpret_cast<const char*>(bytes + at), 4);
  };
  // The major brand at 8, the minor version at 12, compatible brands after.
  if (brand(8) == "avif"sv || brand(8) == "avis"sv) {
    return true;
  }
  for (std::size_t at = 16; at + 4 <= boxSize; at += 4) {
    if (brand(at) == "avif"sv || brand(at) == "avis"sv) {
      return true;
    }
  }
  return false;
}

}  // namespace NImageHost
