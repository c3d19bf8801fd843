// Source images for the conversion tests, made on the spot: each kind of
// source a server meets, holding one picture, an upright 160x96 split into
// four quadrants (red, green, blue; the fourth yellow, or transparent in the
// kinds with transparency), so that a result's size, orientation and colours
// can all be checked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <FreeImage.h>

#include "imagehost/imaging/image_conversion.h"

namespace NImageHost::NTesting {

// The bytes FreeImage's encoder for format writes of bitmap; empty if it
// can't (or bitmap is null).
std::vector<std::uint8_t> EncodeBitmap(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, int flags = 0);

// What EncodeJpeg writes besides the pixels.
struct SJpegOptions {
  bool progressive = false;
  bool subsampled = false;                      // RGB: 4:2:0 chroma rather than 4:4:4
  std::vector<std::vector<std::uint8_t>> exif;  // APP1 payloads, in order
  std::vector<std::uint8_t> profile;            // an ICC profile; none if empty
};

// libjpeg's JPEG, at quality 95, of width x height pixels of `components`
// samples each, row by row from the top: 1 grey, 3 RGB, or 4 CMYK (stored
// as given, so inverted CMYK as Photoshop writes it stays inverted).
std::vector<std::uint8_t> EncodeJpeg(int width, int height, int components,
                                     const std::vector<std::uint8_t>& samples,
                                     const SJpegOptions& options = {});

constexpr int kFixtureWidth = 160;
constexpr int kFixtureHeight = 96;

enum class ESourceKind {
  kRgb8,           // PNG
  kRgba8,          // PNG
  kRgb16,          // PNG, 16 bits a sample
  kRgba16,         // PNG, 16 bits a sample
  kGrey,           // PNG, 8-bit grey: the quadrants as four grey levels
  kGreyAlpha,      // PNG, grey and alpha (colour type 4)
  kPaletteClear,   // PNG, 8-bit palette with a transparent entry
  kCmykJpeg,       // JPEG in CMYK, inverted as Photoshop writes it, with a CMYK profile
  kAnimatedGif,    // two frames, the second all black
  kGifSmallFrame,  // the first frame only the top right quadrant, green; the
                   // rest of the screen transparent
  kMultiPageTiff,  // two pages, the second all black
  kWebpAlpha,      // lossless WebP with alpha
  kFloatHdr,       // Radiance HDR, values well above 1
};

std::string KindName(ESourceKind kind);

std::vector<std::uint8_t> MakeSource(ESourceKind kind);

// A JPEG whose pixels are stored so that EXIF orientation (1..8) shows the
// upright picture.
std::vector<std::uint8_t> MakeOrientedJpeg(int orientation);

// A JPEG carrying EXIF (orientation 6 and GPS), XMP, IPTC, a comment and an
// sRGB-tagged colour profile.
std::vector<std::uint8_t> MakeJpegWithMetadata();

// A TIFF that FreeImage wrote from a photograph with EXIF: reading it back
// makes libtiff complain about EXIF tags it doesn't know.
std::vector<std::uint8_t> MakeTiffWithExif();

// ConvertImage of source into request (its path set to "fixture") under a
// generous pixel limit, the library's reports dropped.
SConversionResult ConvertFixture(const std::vector<std::uint8_t>& source, SImageRequest request);

// The grey level of quadrant q (0 top left, 1 top right, 2 bottom left,
// 3 bottom right) in the grey kinds.
int GreyLevel(int quadrant);

}  // namespace NImageHost::NTesting
