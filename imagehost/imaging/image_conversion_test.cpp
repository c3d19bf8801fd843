// Every kind of source into every output format, through ConvertImage alone.
#include "imagehost/imaging/image_conversion.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "imagehost/imaging/avif_decoder.h"
#include "imagehost/imaging/avif_encoder.h"
#include "imagehost/imaging/freeimage_bitmap.h"
#include "imagehost/imaging/freeimage_format.h"
#include "imagehost/testing/conversion_fixtures.h"

namespace NImageHost {
namespace {

using namespace NTesting;

// Only the width is requested, so the height of a quarter depends on the conversion keeping the
// aspect ratio.
constexpr int kOutWidth = kFixtureWidth / 4;
constexpr int kOutHeight = kFixtureHeight / 4;
// Every encoded output format. Auto and info answers are tested separately or not at all here.
constexpr EImageFormat kAllFormats[] = {
    EImageFormat::kPng,  EImageFormat::kJpeg, EImageFormat::kGif, EImageFormat::kBmp,
    EImageFormat::kTiff, EImageFormat::kWebp, EImageFormat::kAvif};

struct SSource {
  std::string name;
  std::function<std::vector<std::uint8_t>()> make;
  bool clear = false;  // the fourth quadrant is transparent
  bool grey = false;   // the quadrants are grey levels
  bool hdr = false;    // tone-mapped: hues are checked, not values
  // Empty means a flattened transparent quadrant is expected to be white, as Expected assumes.
  std::optional<std::uint32_t> background;
  // Used for a GIF whose first frame draws only one quadrant.
  int onlyQuadrant = -1;  // if set, the others are transparent
};

// source converted to AVIF at its own size: an AVIF source with alpha.
std::vector<std::uint8_t> AsAvif(const std::vector<std::uint8_t>& source) {
  SImageRequest request;
  request.path = "fixture";
  request.format = EImageFormat::kAvif;
  request.quality = 90;
  // Value-initialising the limits zeroes every bound before maxPixels is set; the empty report
  // keeps library lines out of the test output.
  SConversionLimits limits{};
  limits.maxPixels = 50'000'000;
  limits.report = [](const std::string&) {};
  const SConversionResult result = ConvertImage(source, request, limits);
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  if (result.error != EConversionError::kNone || !StreamBytes(result.stream.Get(), &data, &size)) {
    return {};
  }
  return std::vector<std::uint8_t>(data, data + size);
}

// A source's index in this vector is its test parameter, and CaseName turns it into the source's
// name.
std::vector<SSource> Sources() {
  std::vector<SSource> sources;
  const auto add = [&](ESourceKind kind, bool clear, bool grey = false, bool hdr = false) {
    sources.push_back(
        {KindName(kind), [kind] { return MakeSource(kind); }, clear, grey, hdr, {}, -1});
  };
  add(ESourceKind::kRgb8, false);
  add(ESourceKind::kRgba8, true);
  add(ESourceKind::kRgb16, false);
  add(ESourceKind::kRgba16, true);
  add(ESourceKind::kGrey, false, true);
  add(ESourceKind::kGreyAlpha, true, true);
  add(ESourceKind::kPaletteClear, true);
  add(ESourceKind::kCmykJpeg, false);
  add(ESourceKind::kAnimatedGif, false);
  add(ESourceKind::kGifSmallFrame, false);
  // Only quadrant 1 is drawn in the first frame; Expected treats the other three as transparent.
  sources.back().onlyQuadrant = 1;
  add(ESourceKind::kMultiPageTiff, false);
  add(ESourceKind::kWebpAlpha, true);
  add(ESourceKind::kFloatHdr, false, false, true);
  sources.push_back({"Rgba8AvifSource",
                     [] { return AsAvif(MakeSource(ESourceKind::kRgba8)); },
                     true,
                     false,
                     false,
                     {},
                     -1});
  // Expected flattens the clear quadrant of this source to 51,102,204 in JPEG and BMP.
  sources.push_back({"Rgba8PngOnBlue", [] { return MakeSource(ESourceKind::kRgba8); }, true, false,
                     false, 0x3366CC, -1});
  // Each of the eight EXIF orientations expects the same quadrant colours as the upright sources,
  // so every orientation must be undone by the conversion.
  for (int orientation = 1; orientation <= 8; ++orientation) {
    sources.push_back({"JpegExifOrientation" + std::to_string(orientation),
                       [orientation] { return MakeOrientedJpeg(orientation); },
                       false,
                       false,
                       false,
                       {},
                       -1});
  }
  return sources;
}

const std::vector<SSource>& AllSources() {
  // The vector is built once, because both the test instantiation and each test index into it.
  static const std::vector<SSource> sources = Sources();
  return sources;
}

struct SColour {
  int red, green, blue, alpha;
};

SColour Expected(const SSource& source, int quadrant, EImageFormat format) {
  // A source with one drawn quadrant makes every other quadrant clear; otherwise only quadrant 3
  // of a source marked clear is.
  const bool clear =
      source.onlyQuadrant >= 0 ? quadrant != source.onlyQuadrant : source.clear && quadrant == 3;
  if (clear) {
    if (format == EImageFormat::kJpeg || format == EImageFormat::kBmp) {
      // Formats without alpha show the background instead: the default 0xFFFFFF gives 255,255,255.
      const std::uint32_t background = source.background.value_or(0xFFFFFF);
      return {static_cast<int>(background >> 16), static_cast<int>((background >> 8) & 0xFF),
              static_cast<int>(background & 0xFF), 255};
    }
    return {0, 0, 0, 0};
  }
  if (source.grey) {
    const int level = GreyLevel(quadrant);
    return {level, level, level, 255};
  }
  constexpr SColour kColours[] = {
      {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 0, 255}};
  return kColours[quadrant];
}

struct SDecoded {
  FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
  // Converted to 32 bits so PixelAt can read four bytes per pixel whatever the output's depth;
  // original keeps the decoded bitmap for the profile check.
  CBitmap bitmap;  // 32-bit
  CBitmap original;
};

SDecoded Decode(const SConversionResult& result) {
  SDecoded decoded;
  BYTE* data = nullptr;
  DWORD size = 0;
  if (result.stream.Get() == nullptr ||
      !FreeImage_AcquireMemory(result.stream.Get(), &data, &size)) {
    return decoded;
  }
  // AVIF outputs go through the project's decoder, and their format field stays FIF_UNKNOWN.
  if (IsAvif(data, size)) {
    decoded.original = DecodeAvif(std::vector<std::uint8_t>(data, data + size), 50'000'000);
    if (decoded.original) {
      decoded.bitmap.Reset(FreeImage_ConvertTo32Bits(decoded.original.Get()));
    }
    return decoded;
  }
  // The output's format is detected from its bytes, so a wrong encoder fails the format check.
  FIMEMORY* stream = FreeImage_OpenMemory(data, size);
  decoded.format = FreeImage_GetFileTypeFromMemory(stream, 0);
  decoded.original.Reset(FreeImage_LoadFromMemory(decoded.format, stream, 0));
  FreeImage_CloseMemory(stream);
  if (decoded.original) {
    decoded.bitmap.Reset(FreeImage_ConvertTo32Bits(decoded.original.Get()));
  }
  return decoded;
}

// The pixel at x, y counted from the top left.
SColour PixelAt(FIBITMAP* bitmap, int x, int y) {
  // FreeImage stores rows bottom up, so the row from the top is flipped.
  const BYTE* line =
      FreeImage_GetScanLine(bitmap, static_cast<int>(FreeImage_GetHeight(bitmap)) - 1 - y);
  const BYTE* pixel = line + x * 4;
  return {pixel[FI_RGBA_RED], pixel[FI_RGBA_GREEN], pixel[FI_RGBA_BLUE], pixel[FI_RGBA_ALPHA]};
}

std::string Text(const SColour& colour) {
  return std::to_string(colour.red) + "," + std::to_string(colour.green) + "," +
         std::to_string(colour.blue) + "," + std::to_string(colour.alpha);
}

// Lossy formats and filtering leave flat colours near, not at, their value.
bool Near(const SColour& actual, const SColour& expected, bool hdr) {
  // A transparent expectation passes on any alpha below half, whatever the colour.
  if (expected.alpha == 0) {
    return actual.alpha < 128;
  }
  // An opaque expectation fails if the output lost most of its alpha.
  if (actual.alpha < 250) {
    return false;
  }
  // Worked example: expected 255,0,0 with actual 200,30,20 gives lowestLit 200 and highestDark 30;
  // 200 >= 128 and 170 >= 64, so it passes.
  if (hdr) {
    // The channels that are lit stay well above the others.
    const int lit[] = {expected.red, expected.green, expected.blue};
    const int got[] = {actual.red, actual.green, actual.blue};
    int lowestLit = 255;
    int highestDark = 0;
    for (int i = 0; i < 3; ++i) {
      (lit[i] > 0 ? lowestLit : highestDark) =
          lit[i] > 0 ? std::min(lowestLit, got[i]) : std::max(highestDark, got[i]);
    }
    return lowestLit >= 128 && lowestLit - highestDark >= 64;
  }
  // Forty levels per channel absorb lossy encoding and filtering near the quadrant centres.
  constexpr int kTolerance = 40;
  return std::abs(actual.red - expected.red) <= kTolerance &&
         std::abs(actual.green - expected.green) <= kTolerance &&
         std::abs(actual.blue - expected.blue) <= kTolerance;
}

class ConversionTableTest : public ::testing::TestWithParam<std::tuple<std::size_t, EImageFormat>> {
};

TEST_P(ConversionTableTest, DecodesToTheRightSizeOrientationAndColours) {
  const SSource& source = AllSources()[std::get<0>(GetParam())];
  const EImageFormat format = std::get<1>(GetParam());
  const std::vector<std::uint8_t> bytes = source.make();
  ASSERT_FALSE(bytes.empty()) << "fixture " << source.name;

  SImageRequest request;
  request.path = "fixture";
  request.format = format;
  request.width = kOutWidth;
  request.background = source.background;
  SConversionLimits limits{};
  limits.maxPixels = 50'000'000;
  // Every format is allowed, so no fixture is refused as unsupported.
  limits.sourceFormats = CSourceFormats::Every();
  limits.report = [](const std::string&) {};
  const SConversionResult result = ConvertImage(bytes, request, limits);
  ASSERT_EQ(result.error, EConversionError::kNone) << result.message;

  const SDecoded decoded = Decode(result);
  ASSERT_TRUE(decoded.bitmap) << "the output does not decode";
  EXPECT_EQ(decoded.format, ToFreeImage(format));
  ASSERT_EQ(FreeImage_GetWidth(decoded.bitmap.Get()), unsigned{kOutWidth});
  ASSERT_EQ(FreeImage_GetHeight(decoded.bitmap.Get()), unsigned{kOutHeight});
  // Quadrant centres, away from the edges that filtering blends.
  const int centres[4][2] = {{kOutWidth / 4, kOutHeight / 4},
                             {kOutWidth * 3 / 4, kOutHeight / 4},
                             {kOutWidth / 4, kOutHeight * 3 / 4},
                             {kOutWidth * 3 / 4, kOutHeight * 3 / 4}};
  for (int quadrant = 0; quadrant < 4; ++quadrant) {
    const SColour actual =
        PixelAt(decoded.bitmap.Get(), centres[quadrant][0], centres[quadrant][1]);
    const SColour expected = Expected(source, quadrant, format);
    EXPECT_TRUE(Near(actual, expected, source.hdr))
        << "quadrant " << quadrant << ": " << Text(actual) << ", expected " << Text(expected);
  }
  // A profile must describe the output's colours: a CMYK source's goes.
  const FIICCPROFILE* profile = FreeImage_GetICCProfile(decoded.original.Get());
  // Bytes 16 to 19 of an ICC header name the colour space of the data the profile describes.
  if (profile != nullptr && profile->size >= 20) {
    EXPECT_NE(std::string(static_cast<const char*>(profile->data) + 16, 4), "CMYK");
  }
}

std::string CaseName(const ::testing::TestParamInfo<ConversionTableTest::ParamType>& info) {
  return AllSources()[std::get<0>(info.param)].name + "To" +
         std::string(FormatName(std::get<1>(info.param)));
}

// The universal auto answer: JPEG, unless the image keeps transparency.
TEST(AutoFallbackTest, IsJpegForOpaqueImagesAndPngForTransparentOnes) {
  // Opaque 8-bit, grey and 16-bit sources expect JPEG; sources with alpha or a clear palette entry
  // expect PNG.
  const std::pair<ESourceKind, FREE_IMAGE_FORMAT> kCases[] = {
      {ESourceKind::kRgb8, FIF_JPEG},        {ESourceKind::kGrey, FIF_JPEG},
      {ESourceKind::kRgb16, FIF_JPEG},       {ESourceKind::kRgba8, FIF_PNG},
      {ESourceKind::kPaletteClear, FIF_PNG}, {ESourceKind::kWebpAlpha, FIF_PNG}};
  for (const auto& [kind, expected] : kCases) {
    SCOPED_TRACE(KindName(kind));
    SImageRequest request;
    request.path = "fixture";
    request.format = EImageFormat::kAuto;
    request.width = kOutWidth;
    SConversionLimits limits{};
    limits.maxPixels = 50'000'000;
    limits.sourceFormats = CSourceFormats::Every();
    limits.report = [](const std::string&) {};
    const SConversionResult result = ConvertImage(MakeSource(kind), request, limits);
    ASSERT_EQ(result.error, EConversionError::kNone) << result.message;
    EXPECT_EQ(Decode(result).format, expected);
  }
}

// Every source index is paired with each of the seven formats, and CaseName names each pair.
INSTANTIATE_TEST_SUITE_P(EverySourceIntoEveryFormat, ConversionTableTest,
                         ::testing::Combine(::testing::Range<std::size_t>(0, AllSources().size()),
                                            ::testing::ValuesIn(kAllFormats)),
                         CaseName);

}  // namespace
}  // namespace NImageHost
