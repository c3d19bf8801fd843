/*
 * Shapes decoded FreeImage bitmaps for encoding: ToStandard brings any image type to 8 bits per
 * channel, Resize scales such a bitmap, and FitTarget picks the depth and palette an encoder
 * takes. Most functions take their bitmap by value and hand back either that same object or a new
 * one, so the caller replaces its bitmap with the result, and a null result marks a failed
 * conversion. The private helpers do the depth changes, block averaging, unpremultiplying and
 * palette building these steps share.
 */
#include "imagehost/imaging/pixel_shaping.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace NImageHost {
namespace {

unsigned Depth(const CBitmap& bitmap) {
  return FreeImage_GetBPP(bitmap.Get());
}

// Counts as grey only at 8 bits or fewer with a palette rising from black; such a bitmap keeps its
// single channel through Resize and the JPEG case.
bool IsGrey(FIBITMAP* bitmap) {
  return FreeImage_GetBPP(bitmap) <= 8 && FreeImage_GetColorType(bitmap) == FIC_MINISBLACK;
}

// A bitmap already at 24 bits comes back as the same object; a failed conversion gives null.
CBitmap To24(CBitmap bitmap) {
  if (!bitmap || Depth(bitmap) == 24) {
    return bitmap;
  }
  return CBitmap(FreeImage_ConvertTo24Bits(bitmap.Get()));
}

CBitmap To32(CBitmap bitmap) {
  if (!bitmap || Depth(bitmap) == 32) {
    return bitmap;
  }
  return CBitmap(FreeImage_ConvertTo32Bits(bitmap.Get()));
}

// Splits 0xRRGGBB into an RGBQUAD: 0x3366CC gives red 0x33, green 0x66, blue 0xCC, and the
// reserved byte stays zero.
RGBQUAD Quad(std::uint32_t colour) {
  RGBQUAD quad{};
  quad.rgbRed = static_cast<BYTE>(colour >> 16);
  quad.rgbGreen = static_cast<BYTE>(colour >> 8);
  quad.rgbBlue = static_cast<BYTE>(colour);
  return quad;
}

// The mean of each factor x factor block; the last partial row and column
// of blocks are left out (under half a pixel of the final size).
CBitmap BoxShrink(const CBitmap& source, unsigned factor) {
  // Bytes per pixel, 1, 3 or 4 for the depths Resize passes; integer division drops partial
  // blocks, so 103 pixels at factor 5 give 20.
  const unsigned bytes = Depth(source) / 8;
  const unsigned width = FreeImage_GetWidth(source.Get()) / factor;
  const unsigned height = FreeImage_GetHeight(source.Get()) / factor;
  CBitmap shrunk(FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height),
                                    static_cast<int>(Depth(source))));
  if (!shrunk) {
    return shrunk;
  }
  // An 8-bit grey source keeps its palette, so index values still mean the same levels.
  if (bytes == 1) {
    std::copy_n(FreeImage_GetPalette(source.Get()), 256, FreeImage_GetPalette(shrunk.Get()));
  }
  const std::size_t samples = std::size_t{width} * bytes;
  const unsigned area = factor * factor;
  std::vector<std::uint32_t> sums(samples);
  for (unsigned y = 0; y < height; ++y) {
    // Sums restart for each output row, then gather factor source rows into it.
    std::fill(sums.begin(), sums.end(), 0u);
    for (unsigned row = 0; row < factor; ++row) {
      const BYTE* line = FreeImage_GetScanLine(source.Get(), static_cast<int>(y * factor + row));
      for (unsigned x = 0; x < width; ++x) {
        const BYTE* block = line + std::size_t{x} * factor * bytes;
        std::uint32_t* sum = sums.data() + std::size_t{x} * bytes;
        for (unsigned column = 0; column < factor; ++column) {
          for (unsigned channel = 0; channel < bytes; ++channel) {
            sum[channel] += block[column * bytes + channel];
          }
        }
      }
    }
    BYTE* out = FreeImage_GetScanLine(shrunk.Get(), static_cast<int>(y));
    for (std::size_t i = 0; i < samples; ++i) {
      // Rounded mean: with factor 3 (area 9), a sum of 100 gives (100 + 4) / 9 = 11.
      out[i] = static_cast<BYTE>((sums[i] + area / 2) / area);
    }
  }
  return shrunk;
}

void Unpremultiply(FIBITMAP* bitmap) {
  const unsigned width = FreeImage_GetWidth(bitmap);
  const unsigned height = FreeImage_GetHeight(bitmap);
  for (unsigned y = 0; y < height; ++y) {
    BYTE* pixel = FreeImage_GetScanLine(bitmap, static_cast<int>(y));
    for (unsigned x = 0; x < width; ++x, pixel += 4) {
      const unsigned alpha = pixel[FI_RGBA_ALPHA];
      // Alpha 0 has nothing to divide by and alpha 255 has nothing to undo, so both are left as
      // they are.
      if (alpha == 0 || alpha == 255) {
        continue;
      }
      for (const int channel : {FI_RGBA_RED, FI_RGBA_GREEN, FI_RGBA_BLUE}) {
        // Rounded division capped at 255, since filtering can leave a colour above its alpha; 64
        // at alpha 128 gives (16320 + 64) / 128 = 128.
        pixel[channel] =
            static_cast<BYTE>(std::min(255u, (pixel[channel] * 255u + alpha / 2) / alpha));
      }
    }
  }
}

// 8-bit GIF pixels: a palette of the image's own colours, and where the
// image is under half opaque, a transparent entry.
CBitmap ToGif(CBitmap bitmap, std::uint32_t background) {
  // Depths below 8 are widened to 8 bits first, so they then take the 8-bit return.
  if (Depth(bitmap) < 8) {
    bitmap.Reset(FreeImage_ConvertTo8Bits(bitmap.Get()));
  }
  // 8-bit bitmaps come back with their own palette and any transparency they already have.
  if (!bitmap || Depth(bitmap) == 8) {
    return bitmap;
  }
  if (!HasTransparency(bitmap.Get())) {
    const CBitmap colour = To24(std::move(bitmap));
    // Without transparency, Wu quantizes the 24-bit colours into a palette of up to 256 entries.
    return CBitmap(colour ? FreeImage_ColorQuantize(colour.Get(), FIQ_WUQUANT) : nullptr);
  }
  const CBitmap rgba = To32(std::move(bitmap));
  RGBQUAD quad = Quad(background);
  // Colours are quantized from the bitmap laid onto background, so half-transparent edges take its
  // colour; rgba is kept to read alpha from below.
  const CBitmap flat(rgba ? FreeImage_Composite(rgba.Get(), FALSE, &quad, nullptr) : nullptr);
  if (!flat) {
    return CBitmap();
  }
  constexpr unsigned kClear = 255;
  // Asking for 255 colours leaves index 255 out of the quantized pixels, free for the transparent
  // entry.
  CBitmap indexed(FreeImage_ColorQuantizeEx(flat.Get(), FIQ_WUQUANT, kClear, 0, nullptr));
  if (!indexed) {
    return indexed;
  }
  const unsigned width = FreeImage_GetWidth(indexed.Get());
  const unsigned height = FreeImage_GetHeight(indexed.Get());
  // Composite and quantize keep the width and height, so rows line up; each pixel under alpha 128
  // is pointed at the clear entry.
  for (unsigned y = 0; y < height; ++y) {
    const BYTE* source = FreeImage_GetScanLine(rgba.Get(), static_cast<int>(y));
    BYTE* index = FreeImage_GetScanLine(indexed.Get(), static_cast<int>(y));
    for (unsigned x = 0; x < width; ++x) {
      if (source[x * 4 + FI_RGBA_ALPHA] < 128) {
        index[x] = kClear;
      }
    }
  }
  // Entry 255 takes the background colour and is the only entry the transparency table marks
  // clear.
  FreeImage_GetPalette(indexed.Get())[kClear] = quad;
  BYTE table[256];
  std::fill(std::begin(table), std::end(table), BYTE{255});
  table[kClear] = 0;
  FreeImage_SetTransparencyTable(indexed.Get(), table, 256);
  return indexed;
}

// Formats other than the six the server names (a source's own format when
// none is asked for): the source's depth if the encoder takes it, else the
// nearest that it does.
CBitmap ToOtherFormat(CBitmap bitmap, FREE_IMAGE_FORMAT target) {
  // Preference order: the source's own depth, then 32 bits where there is transparency, then 24,
  // then 8 by quantizing; null if the encoder takes none of these.
  const unsigned depth = Depth(bitmap);
  if (FreeImage_FIFSupportsExportBPP(target, static_cast<int>(depth))) {
    return bitmap;
  }
  if (HasTransparency(bitmap.Get()) && FreeImage_FIFSupportsExportBPP(target, 32)) {
    return To32(std::move(bitmap));
  }
  if (FreeImage_FIFSupportsExportBPP(target, 24)) {
    return To24(std::move(bitmap));
  }
  if (FreeImage_FIFSupportsExportBPP(target, 8)) {
    const CBitmap colour = To24(std::move(bitmap));
    return CBitmap(colour ? FreeImage_ColorQuantize(colour.Get(), FIQ_WUQUANT) : nullptr);
  }
  return CBitmap();
}

}  // namespace

CBitmap ToStandard(CBitmap bitmap) {
  FIBITMAP* const dib = bitmap.Get();
  // Only the image type decides: a standard bitmap comes back unchanged whatever its depth, which
  // is left to FitTarget.
  switch (FreeImage_GetImageType(dib)) {
    case FIT_BITMAP:
      return bitmap;
    case FIT_RGB16:
      // 16-bit channels become 8-bit ones; the 32-bit conversion keeps the alpha channel.
      return CBitmap(FreeImage_ConvertTo24Bits(dib));
    case FIT_RGBA16:
      return CBitmap(FreeImage_ConvertTo32Bits(dib));
    case FIT_UINT16:
      // Single-channel 16-bit samples become 8-bit grey.
      return CBitmap(FreeImage_ConvertTo8Bits(dib));
    case FIT_RGBF:
    case FIT_RGBAF:
    case FIT_FLOAT:
      // Reinhard's global operator at its defaults: values within 0..1 come
      // out close to a plain sRGB encoding (0.5 gives 185), highlights above
      // 1 are compressed rather than clipped. Drago's, tried first, doubled
      // the brightness of images that were not high-range at all.
      return CBitmap(FreeImage_ToneMapping(dib, FITMO_REINHARD05, 0, 0));
    default:
      // Any other type is converted to the standard type with linear scaling.
      return CBitmap(FreeImage_ConvertToStandardType(dib, TRUE));
  }
}

bool HasTransparency(FIBITMAP* bitmap) {
  // Answers false for every non-standard type, whatever channels it has.
  return FreeImage_GetImageType(bitmap) == FIT_BITMAP && FreeImage_IsTransparent(bitmap);
}

CBitmap Flatten(CBitmap bitmap, std::uint32_t background) {
  if (!bitmap || !HasTransparency(bitmap.Get())) {
    return bitmap;
  }
  // Widened to 32 bits so the composite reads alpha from one channel; FALSE makes FreeImage lay it
  // onto quad rather than a background stored in the file.
  const CBitmap rgba = To32(std::move(bitmap));
  RGBQUAD quad = Quad(background);
  return CBitmap(rgba ? FreeImage_Composite(rgba.Get(), FALSE, &quad, nullptr) : nullptr);
}

CBitmap Resize(CBitmap bitmap, SSize size) {
  // Palette and 16-bit pixels are filtered as the colours they stand for; so
  // is grey with a transparent level, which filtering would smear.
  const bool grey = IsGrey(bitmap.Get()) && !HasTransparency(bitmap.Get());
  // After this step the bitmap is 8-bit grey, 24-bit or 32-bit, the only depths BoxShrink and the
  // alpha handling expect.
  if (grey && Depth(bitmap) < 8) {
    bitmap.Reset(FreeImage_ConvertTo8Bits(bitmap.Get()));
  } else if (!grey && Depth(bitmap) != 24 && Depth(bitmap) != 32) {
    bitmap = HasTransparency(bitmap.Get()) ? To32(std::move(bitmap)) : To24(std::move(bitmap));
  }
  if (!bitmap) {
    return bitmap;
  }
  const bool alpha = Depth(bitmap) == 32;
  if (alpha) {
    // Premultiplied before any averaging, so both BoxShrink and the filter weight colour by
    // opacity.
    FreeImage_PreMultiplyWithAlpha(bitmap.Get());
  }
  // Block factor from the smaller ratio to twice the target: 4000 x 3000 to 400 x 300 gives
  // min(4000 / 800, 3000 / 600) = 5, so 800 x 600 is then filtered; a factor below 2 skips
  // shrinking.
  const std::uint64_t factor = std::min(FreeImage_GetWidth(bitmap.Get()) / (2 * size.width),
                                        FreeImage_GetHeight(bitmap.Get()) / (2 * size.height));
  if (factor >= 2) {
    bitmap = BoxShrink(bitmap, static_cast<unsigned>(factor));
    if (!bitmap) {
      return bitmap;
    }
  }
  CBitmap resized(FreeImage_Rescale(bitmap.Get(), static_cast<int>(size.width),
                                    static_cast<int>(size.height), FILTER_CATMULLROM));
  // Unpremultiplied only when the working bitmap was 32-bit; a null result passes straight
  // through.
  if (resized && alpha) {
    Unpremultiply(resized.Get());
  }
  return resized;
}

CBitmap ToRgb(CBitmap bitmap) {
  if (!bitmap) {
    return bitmap;
  }
  return HasTransparency(bitmap.Get()) ? To32(std::move(bitmap)) : To24(std::move(bitmap));
}

CBitmap FitTarget(CBitmap bitmap, FREE_IMAGE_FORMAT target, std::uint32_t background) {
  if (!bitmap) {
    return bitmap;
  }
  switch (target) {
    case FIF_PNG:
      // 16-bit standard bitmaps go to 24 bits; other depths, palette and alpha included, are kept.
      return Depth(bitmap) == 16 ? To24(std::move(bitmap)) : std::move(bitmap);
    case FIF_TIFF:
      // Palette or grey bitmaps with a transparent entry are widened to 32-bit RGBA.
      if (Depth(bitmap) <= 8 && HasTransparency(bitmap.Get())) {
        return To32(std::move(bitmap));
      }
      return Depth(bitmap) == 16 ? To24(std::move(bitmap)) : std::move(bitmap);
    case FIF_WEBP:
      return ToRgb(std::move(bitmap));
    case FIF_JPEG:
      bitmap = Flatten(std::move(bitmap), background);
      // An 8-bit grey bitmap stays single-channel; anything else, a colour palette included,
      // becomes 24-bit.
      return bitmap && Depth(bitmap) == 8 && IsGrey(bitmap.Get()) ? std::move(bitmap)
                                                                  : To24(std::move(bitmap));
    case FIF_BMP:
      bitmap = Flatten(std::move(bitmap), background);
      // Flatten leaves an opaque 32-bit bitmap as it is, so 32 bits are narrowed to 24 here.
      return bitmap && Depth(bitmap) == 32 ? To24(std::move(bitmap)) : std::move(bitmap);
    case FIF_GIF:
      return ToGif(std::move(bitmap), background);
    default:
      return ToOtherFormat(std::move(bitmap), target);
  }
}

}  // namespace NImageHost
