/*
 * Tests the BlurHash encoding and the JSON info answer. The BlurHash tests build flat and gradient
 * bitmaps with Filled and decode hash digits with Base83 to check the mean colour and the sign of
 * single AC components. The info answer tests run fixtures through conversion with the format
 * forced to JSON and look for expected substrings covering size, orientation, crop and rotation,
 * each fixture kind, and escaping.
 */
#include "imagehost/imaging/info_answer.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imagehost/imaging/blurhash.h"
#include "imagehost/imaging/image_conversion.h"
#include "imagehost/imaging/operations/freeimage_pixels.h"
#include "imagehost/testing/conversion_fixtures.h"

namespace NImageHost {
namespace {

using namespace NTesting;

// The BlurHash alphabet; a character's position is its digit value.
constexpr char kBase83[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz#$%*+,-.:;=?@[]^_{|}~";

// Reads digits as a base-83 number, most significant first; "10" is 83.
int Base83(const std::string& digits) {
  int value = 0;
  for (const char c : digits) {
    value = value * 83 + static_cast<int>(std::string(kBase83).find(c));
  }
  return value;
}

// A 24-bit bitmap with each pixel taken from colour(x, y) as 0xRRGGBB, stored low byte first:
// blue, green, red.
CBitmap Filled(unsigned width, unsigned height, std::uint32_t (*colour)(unsigned x, unsigned y)) {
  CBitmap bitmap(FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), 24));
  const SPixels pixels = PixelsOf(bitmap.Get());
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      const std::uint32_t rgb = colour(x, y);
      std::uint8_t* pixel = pixels.Row(y) + x * 3;
      pixel[0] = static_cast<std::uint8_t>(rgb);
      pixel[1] = static_cast<std::uint8_t>(rgb >> 8);
      pixel[2] = static_cast<std::uint8_t>(rgb >> 16);
    }
  }
  return bitmap;
}

TEST(BlurHashTest, AFlatPictureIsItsColour) {
  const CBitmap red = Filled(16, 8, [](unsigned, unsigned) { return 0xFF0000u; });
  const std::string hash = BlurHash(PixelsOf(red.Get()), 4, 3);
  ASSERT_EQ(hash.size(), 28u);  // 1 + 1 + 4 + 2 for each of 11 components
  EXPECT_EQ(hash[0], 'L');      // 4 by 3 components
  // Characters 2 to 5 are the DC component, the mean colour as 24-bit RGB; a flat red picture
  // gives exactly 0xFF0000.
  EXPECT_EQ(Base83(hash.substr(2, 4)), 0xFF0000);
  // With one component the hash is only the size flag, the maximum value and 4 DC digits: 6
  // characters.
  EXPECT_EQ(BlurHash(PixelsOf(red.Get()), 1, 1).size(), 6u);
}

// A component's three channels, each quantised to 0..18 (9: none).
int Red(int value) {
  // The red channel is the top base-19 digit of the 19^3 AC value; 9 is zero, below 9 negative,
  // above 9 positive.
  return value / (19 * 19);
}

// Mirror images share their mean colour and vertical component but give the horizontal one
// opposite signs.
TEST(BlurHashTest, WhichSideIsBrightShowsInTheHorizontalComponentNotTheVertical) {
  const CBitmap rightBright = Filled(32, 16, [](unsigned x, unsigned) {
    // Grey rises from 0 at x=0 to 255 at x=31; x*255/31 gives 0, 8, 16, and so on up to 255.
    const std::uint32_t grey = x * 255 / 31;
    return grey << 16 | grey << 8 | grey;
  });
  const CBitmap leftBright = Filled(32, 16, [](unsigned x, unsigned) {
    const std::uint32_t grey = (31 - x) * 255 / 31;
    return grey << 16 | grey << 8 | grey;
  });
  const std::string right = BlurHash(PixelsOf(rightBright.Get()), 4, 3);
  const std::string left = BlurHash(PixelsOf(leftBright.Get()), 4, 3);
  ASSERT_EQ(right.size(), 28u);
  ASSERT_EQ(left.size(), 28u);
  // The first AC component is (1, 0), a half cosine from left to right;
  // the fourth is (0, 1), from top to bottom.
  EXPECT_LT(Red(Base83(right.substr(6, 2))), 9);
  EXPECT_GT(Red(Base83(left.substr(6, 2))), 9);
  // Characters 12 and 13 are the fourth AC component; neither picture changes from top to bottom,
  // so both encode it the same.
  EXPECT_EQ(Base83(right.substr(12, 2)), Base83(left.substr(12, 2)));
  EXPECT_EQ(right.substr(2, 4), left.substr(2, 4));  // the same mean colour
}

// Runs source through conversion as JSON and returns the text; on failure the expectations fail
// and an empty string comes back, so the caller's Has checks fail too.
std::string Info(const std::vector<std::uint8_t>& source, SImageRequest request) {
  request.format = EImageFormat::kJson;
  const SConversionResult result = ConvertFixture(source, request);
  EXPECT_EQ(result.error, EConversionError::kNone) << result.message;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  if (result.error != EConversionError::kNone || !StreamBytes(result.stream.Get(), &data, &size)) {
    return {};
  }
  EXPECT_EQ(StreamMimeType(result.stream.Get()), "application/json");
  return std::string(data, data + size);
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(InfoAnswerTest, TellsTheSourceAndTheAnswerTheRequestWouldMake) {
  SImageRequest halfWidth;
  // Half the fixture's 160-pixel width; the height of 96 follows as 48.
  halfWidth.width = 80;
  const std::string png = Info(MakeSource(ESourceKind::kRgba8), halfWidth);
  EXPECT_TRUE(Has(png, R"({"source":{"width":160,"height":96,"format":"PNG","orientation":1,)"))
      << png;
  EXPECT_TRUE(Has(png, R"("alpha":true,"profile":false},"answer":{"width":80,"height":48})"))
      << png;
  EXPECT_TRUE(Has(png, R"("blurhash":"L)")) << png;

  // A JPEG stored on its side reports the upright size and its orientation.
  SImageRequest square;
  square.width = 20;
  square.height = 20;
  // The source is reported upright as 160x96 with orientation 6; the square request answers 20x20
  // whatever the rotation.
  square.rotate = 90;
  const std::string jpeg = Info(MakeOrientedJpeg(6), square);
  EXPECT_TRUE(Has(jpeg, R"("width":160,"height":96,"format":"JPEG","orientation":6,)")) << jpeg;
  EXPECT_TRUE(Has(jpeg, R"("alpha":false,)")) << jpeg;
  EXPECT_TRUE(Has(jpeg, R"("answer":{"width":20,"height":20})")) << jpeg;

  SImageRequest cropped;
  // A 40-by-90 crop from the top-left, turned 270 degrees, answers with its sides swapped: 90x40.
  cropped.crop = SCropRegion{{0, false}, {0, false}, {40, false}, {90, false}};
  cropped.rotate = 270;
  EXPECT_TRUE(
      Has(Info(MakeSource(ESourceKind::kRgb8), cropped), R"("answer":{"width":90,"height":40})"));
}

TEST(InfoAnswerTest, EveryKindOfSourceIsToldByItsFormatSizeAndTransparency) {
  struct SKind {
    ESourceKind kind;
    const char* format;
    bool alpha;
  };
  // Each fixture kind with the format name and transparency its answer should report; the empty
  // request keeps the 160x96 size.
  const SKind kinds[] = {
      {ESourceKind::kRgb8, "PNG", false},           {ESourceKind::kRgba16, "PNG", true},
      {ESourceKind::kGreyAlpha, "PNG", true},       {ESourceKind::kPaletteClear, "PNG", true},
      {ESourceKind::kCmykJpeg, "JPEG", false},      {ESourceKind::kAnimatedGif, "GIF", false},
      {ESourceKind::kMultiPageTiff, "TIFF", false}, {ESourceKind::kWebpAlpha, "WebP", true},
  };
  for (const SKind& kind : kinds) {
    SCOPED_TRACE(KindName(kind.kind));
    const std::string text = Info(MakeSource(kind.kind), {});
    EXPECT_TRUE(Has(
        text, std::string(R"({"source":{"width":160,"height":96,"format":")") + kind.format + "\""))
        << text;
    EXPECT_TRUE(Has(text, kind.alpha ? R"("alpha":true)" : R"("alpha":false)")) << text;
    EXPECT_TRUE(Has(text, R"("answer":{"width":160,"height":96})")) << text;
  }
}

TEST(InfoAnswerTest, IsValidJsonWhateverTheFormatNameHolds) {
  SInfoFacts facts;
  // The quotes and backslash are escaped and the control byte \x01 is dropped, so the format value
  // closes right after the trailing space.
  facts.format = "odd \"name\" \\ \x01";
  const std::string text = InfoAnswerText(facts);
  EXPECT_TRUE(Has(text, R"("format":"odd \"name\" \\ ")")) << text;
  // rfind from position 0 finds a match only at the start, so this checks the text begins with the
  // prefix.
  EXPECT_EQ(text.rfind(std::string(kInfoAnswerPrefix), 0), 0u);
}

}  // namespace
}  // namespace NImageHost
