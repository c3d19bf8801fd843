// The recipe's operations through ConvertImage, on the four-quadrant
// fixture (red, green / blue, yellow): each answer's size, and which of the
// source's quadrants lands in each corner of it.
#include "imagehost/imaging/recipe.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "imagehost/imaging/freeimage_bitmap.h"
#include "imagehost/imaging/image_conversion.h"
#include "imagehost/testing/conversion_fixtures.h"

namespace NImageHost {
namespace {

using namespace NTesting;

// The colours a corner can show: the fixture's quadrants, a pad's canvas.
enum EColour : char {
  kRed = 'R',
  kGreen = 'G',
  kBlue = 'B',
  kYellow = 'Y',
  kBlack = 'K',
  kClear = '.',  // transparent
  kOther = '?',
};

struct SAnswer {
  unsigned width = 0;
  unsigned height = 0;
  // Top left, top right, bottom left, bottom right, sampled a fifth of the
  // way in from each side; then the middle of the top edge and of the left
  // edge, two pixels in.
  std::string corners;
};

EColour Classify(const RGBQUAD& pixel, bool alpha) {
  if (alpha && pixel.rgbReserved < 128) {
    return kClear;
  }
  const auto high = [](BYTE v) { return v > 190; };
  const auto low = [](BYTE v) { return v < 64; };
  const BYTE r = pixel.rgbRed;
  const BYTE g = pixel.rgbGreen;
  const BYTE b = pixel.rgbBlue;
  if (high(r) && low(g) && low(b))
    return kRed;
  if (low(r) && high(g) && low(b))
    return kGreen;
  if (low(r) && low(g) && high(b))
    return kBlue;
  if (high(r) && high(g) && low(b))
    return kYellow;
  if (low(r) && low(g) && low(b))
    return kBlack;
  return kOther;
}

// The answer to request (PNG unless it names a format), decoded; null if
// the conversion failed, which fails the test.
struct SDecoded {
  CBitmap decoded;
  CBitmap bitmap;  // as 32-bit
};

SDecoded Decode(const std::vector<std::uint8_t>& source, SImageRequest request) {
  if (!request.format) {
    request.format = EImageFormat::kPng;
  }
  const SConversionResult result = ConvertFixture(source, request);
  EXPECT_EQ(result.error, EConversionError::kNone) << result.message;
  SDecoded answer;
  if (result.error != EConversionError::kNone) {
    return answer;
  }
  FreeImage_SeekMemory(result.stream.Get(), 0, SEEK_SET);
  answer.decoded = CBitmap(FreeImage_LoadFromMemory(
      FreeImage_GetFileTypeFromMemory(result.stream.Get(), 0), result.stream.Get(), 0));
  answer.bitmap = CBitmap(FreeImage_ConvertTo32Bits(answer.decoded.Get()));
  return answer;
}

SAnswer Convert(const std::vector<std::uint8_t>& source, const SImageRequest& request) {
  const SDecoded converted = Decode(source, request);
  SAnswer answer;
  if (!converted.bitmap) {
    return answer;
  }
  const CBitmap& bitmap = converted.bitmap;
  const CBitmap& decoded = converted.decoded;
  answer.width = FreeImage_GetWidth(bitmap.Get());
  answer.height = FreeImage_GetHeight(bitmap.Get());
  const bool alpha = FreeImage_IsTransparent(decoded.Get()) != 0;
  const auto at = [&](unsigned x, unsigned y) {
    RGBQUAD pixel{};
    FreeImage_GetPixelColor(bitmap.Get(), x, answer.height - 1 - y, &pixel);
    return static_cast<char>(Classify(pixel, alpha));
  };
  const unsigned left = answer.width / 5;
  const unsigned right = answer.width - 1 - answer.width / 5;
  const unsigned top = answer.height / 5;
  const unsigned bottom = answer.height - 1 - answer.height / 5;
  answer.corners = {at(left, top),     at(right, top),          at(left, bottom),
                    at(right, bottom), at(answer.width / 2, 2), at(2, answer.height / 2)};
  return answer;
}

// expected's '*' matches any colour.
bool Matches(const std::string& corners, const std::string& expected) {
  if (corners.size() != expected.size()) {
    return false;
  }
  for (std::size_t i = 0; i < corners.size(); ++i) {
    if (expected[i] != '*' && expected[i] != corners[i]) {
      return false;
    }
  }
  return true;
}

struct SCase {
  std::string name;
  SImageRequest request;
  unsigned width;
  unsigned height;
  std::string corners;
};

SImageRequest Box(int width, int height) {
  SImageRequest request;
  request.width = width;
  request.height = height;
  return request;
}

template <typename F>
SImageRequest With(SImageRequest request, F change) {
  change(request);
  return request;
}

SCropRegion Pixels(int x, int y, int width, int height) {
  return {{x, false}, {y, false}, {width, false}, {height, false}};
}

TEST(RecipeTest, EachOperationPutsTheSourcesQuadrantsWhereItSays) {
  // The fixture is 160x96: red, green over blue, yellow.
  const std::vector<SCase> cases = {
      {"no operation", {}, 160, 96, "RGBYGB"},
      // Cover keeps the middle 96x96: the split stays in the middle.
      {"cover, centre", Box(20, 60), 20, 60, "RGBY**"},
      {"cover, west", With(Box(20, 60), [](auto& r) { r.gravity = EGravity::kWest; }), 20, 60,
       "RRBBR*"},
      {"cover, east", With(Box(20, 60), [](auto& r) { r.gravity = EGravity::kEast; }), 20, 60,
       "GGYYG*"},
      {"cover, focus on the right",
       With(Box(20, 60),
            [](auto& r) {
              r.gravity = EGravity::kFocus;
              r.focusX = 9000;
            }),
       20, 60, "GGYYG*"},
      {"cover, north, into a wide box",
       With(Box(160, 20), [](auto& r) { r.gravity = EGravity::kNorth; }), 160, 20, "RGRGGR"},
      {"cover, south, into a wide box",
       With(Box(160, 20), [](auto& r) { r.gravity = EGravity::kSouth; }), 160, 20, "BYBYYB"},
      {"contain", With(Box(80, 80), [](auto& r) { r.fit = EFit::kContain; }), 80, 48, "RGBY**"},
      {"fill", With(Box(50, 50), [](auto& r) { r.fit = EFit::kFill; }), 50, 50, "RGBY**"},
      {"pad on a transparent canvas", With(Box(80, 80), [](auto& r) { r.fit = EFit::kPad; }), 80,
       80, "RGBY.*"},
      {"pad on black, at the top",
       With(Box(80, 80),
            [](auto& r) {
              r.fit = EFit::kPad;
              r.gravity = EGravity::kNorth;
              r.background = 0x000000;
            }),
       80, 80, "RGKK*B"},
      {"not enlarged", With(Box(320, 320), [](auto& r) { r.enlarge = false; }), 96, 96, "RGBY**"},
      // A clockwise quarter turn brings the left edge to the top.
      {"rotate 90", With(SImageRequest{}, [](auto& r) { r.rotate = 90; }), 96, 160, "BRYG**"},
      {"rotate 180", With(SImageRequest{}, [](auto& r) { r.rotate = 180; }), 160, 96, "YBGR**"},
      {"rotate 270", With(SImageRequest{}, [](auto& r) { r.rotate = 270; }), 96, 160, "GYRB**"},
      {"flip h", With(SImageRequest{}, [](auto& r) { r.flip = EFlip::kHorizontal; }), 160, 96,
       "GRYB**"},
      {"flip v", With(SImageRequest{}, [](auto& r) { r.flip = EFlip::kVertical; }), 160, 96,
       "BYRG**"},
      {"rotate 90, then flip h",
       With(SImageRequest{},
            [](auto& r) {
              r.rotate = 90;
              r.flip = EFlip::kHorizontal;
            }),
       96, 160, "RBGY**"},
      // The box is the answer's, after the turn; north is the answer's top.
      {"rotate 90 into a wide box, north",
       With(Box(96, 20),
            [](auto& r) {
              r.rotate = 90;
              r.gravity = EGravity::kNorth;
            }),
       96, 20, "BRBR**"},
      {"crop in pixels", With(SImageRequest{}, [](auto& r) { r.crop = Pixels(0, 0, 80, 48); }), 80,
       48, "RRRRRR"},
      {"crop in fractions",
       With(SImageRequest{},
            [](auto& r) {
              r.crop = SCropRegion{{5000, true}, {5000, true}, {5000, true}, {5000, true}};
            }),
       80, 48, "YYYYYY"},
      {"crop past the edge is clipped",
       With(SImageRequest{}, [](auto& r) { r.crop = Pixels(120, 0, 1000, 1000); }), 40, 96,
       "GGYYGY"},
      {"crop, then cover",
       With(Box(20, 20),
            [](auto& r) {
              r.crop = Pixels(0, 0, 160, 48);
              r.gravity = EGravity::kEast;
            }),
       20, 20, "GGGGGG"},
  };
  const std::vector<std::uint8_t> opaque = MakeSource(ESourceKind::kRgb8);
  for (const SCase& test : cases) {
    SCOPED_TRACE(test.name);
    const SAnswer answer = Convert(opaque, test.request);
    EXPECT_EQ(answer.width, test.width);
    EXPECT_EQ(answer.height, test.height);
    EXPECT_TRUE(Matches(answer.corners, test.corners)) << answer.corners;
  }
}

TEST(RecipeTest, CropAndRotateApplyToThePictureTheExifOrientationTurnedUpright) {
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    SImageRequest request;
    request.format = EImageFormat::kPng;
    request.crop = Pixels(80, 0, 80, 96);  // the right half: green over yellow
    request.rotate = 90;
    const SAnswer answer = Convert(MakeOrientedJpeg(orientation), request);
    EXPECT_EQ(answer.width, 96u);
    EXPECT_EQ(answer.height, 80u);
    EXPECT_TRUE(Matches(answer.corners, "YGYG**")) << answer.corners;
  }
}

TEST(RecipeTest, CropThatMissesThePictureIsRefusedWithItsSize) {
  SImageRequest request;
  request.crop = Pixels(500, 0, 10, 10);
  const SConversionResult result = ConvertFixture(MakeSource(ESourceKind::kRgb8), request);
  EXPECT_EQ(result.error, EConversionError::kCannotEncode);
  EXPECT_NE(result.message.find("160x96"), std::string::npos) << result.message;
}

TEST(RecipeTest, AnAutoAnswerKeepsAPadsTransparentCanvas) {
  SImageRequest request = Box(80, 80);
  request.fit = EFit::kPad;
  request.format = EImageFormat::kAuto;
  const SAnswer padded = Convert(MakeSource(ESourceKind::kRgb8), request);
  EXPECT_EQ(padded.corners.substr(4, 1), ".");
  // Nothing to pad: an opaque source stays a JPEG.
  request.height = 48;
  const SAnswer exact = Convert(MakeSource(ESourceKind::kRgb8), request);
  EXPECT_EQ(exact.width, 80u);
  EXPECT_EQ(exact.corners.substr(0, 4), "RGBY");
}

// A PNG of width x height, each pixel colour(x, y) as 0xRRGGBB.
template <typename F>
std::vector<std::uint8_t> Png(unsigned width, unsigned height, F colour) {
  CBitmap bitmap(FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), 24));
  for (unsigned y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap.Get(), static_cast<int>(height - 1 - y));
    for (unsigned x = 0; x < width; ++x) {
      const std::uint32_t rgb = colour(x, y);
      row[x * 3 + FI_RGBA_RED] = static_cast<BYTE>(rgb >> 16);
      row[x * 3 + FI_RGBA_GREEN] = static_cast<BYTE>(rgb >> 8);
      row[x * 3 + FI_RGBA_BLUE] = static_cast<BYTE>(rgb);
    }
  }
  return EncodeBitmap(bitmap.Get(), FIF_PNG);
}

// The answer's pixels as 0xRRGGBB, top row first.
struct SPicture {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t At(unsigned x, unsigned y) const { return pixels[y * width + x]; }
};

SPicture Pixels(const std::vector<std::uint8_t>& source, SImageRequest request) {
  request.format = EImageFormat::kPng;
  const SDecoded converted = Decode(source, request);
  SPicture picture;
  if (!converted.bitmap) {
    return picture;
  }
  const CBitmap& bitmap = converted.bitmap;
  picture.width = FreeImage_GetWidth(bitmap.Get());
  picture.height = FreeImage_GetHeight(bitmap.Get());
  for (unsigned y = 0; y < picture.height; ++y) {
    const BYTE* row = FreeImage_GetScanLine(bitmap.Get(), static_cast<int>(picture.height - 1 - y));
    for (unsigned x = 0; x < picture.width; ++x) {
      picture.pixels.push_back(static_cast<std::uint32_t>(row[x * 4 + FI_RGBA_RED]) << 16 |
                               static_cast<std::uint32_t>(row[x * 4 + FI_RGBA_GREEN]) << 8 |
                               row[x * 4 + FI_RGBA_BLUE]);
    }
  }
  return picture;
}

TEST(RecipeTest, TrimCutsTheBorderBeforeTheResizeAndAfterTheCrop) {
  // A red 50x40 block at 20,10 on white, a blue pixel in the far corner.
  const auto source = Png(100, 80, [](unsigned x, unsigned y) -> std::uint32_t {
    if (x == 99 && y == 79) {
      return 0x0000FF;
    }
    return x >= 20 && x < 70 && y >= 10 && y < 50 ? 0xFF0000 : 0xFFFFFF;
  });
  SImageRequest trimmed;
  trimmed.trim = 10;
  trimmed.crop = Pixels(0, 0, 90, 70);  // leaves the blue pixel out
  const SPicture block = Pixels(source, trimmed);
  ASSERT_EQ(block.width, 50u);
  ASSERT_EQ(block.height, 40u);
  EXPECT_EQ(block.At(0, 0), 0xFF0000u);
  EXPECT_EQ(block.At(49, 39), 0xFF0000u);

  // Trimmed, then resized: the size follows the block, not the source.
  trimmed.width = 25;
  const SPicture small = Pixels(source, trimmed);
  EXPECT_EQ(small.width, 25u);
  EXPECT_EQ(small.height, 20u);

  // Nothing but border: the picture stays whole.
  SImageRequest flat;
  flat.trim = 10;
  EXPECT_EQ(Pixels(Png(30, 20, [](unsigned, unsigned) { return 0x808080u; }), flat).width, 30u);
}

// How much the pixels of an answer vary: a detailed part shows, a flat one
// doesn't.
double Spread(const SPicture& picture) {
  double sum = 0;
  double squares = 0;
  for (const std::uint32_t pixel : picture.pixels) {
    const double green = static_cast<double>((pixel >> 8) & 0xFF);
    sum += green;
    squares += green * green;
  }
  const double count = static_cast<double>(picture.pixels.size());
  return std::sqrt(squares / count - (sum / count) * (sum / count));
}

TEST(RecipeTest, SmartCoverKeepsASmallDetailedObjectWhereverItLies) {
  for (const unsigned objectX : {4u, 140u, 280u}) {
    SCOPED_TRACE(objectX);
    // A 16-pixel checkerboard on flat grey, in a 300x100 picture.
    const auto source = Png(300, 100, [objectX](unsigned x, unsigned y) -> std::uint32_t {
      if (x >= objectX && x < objectX + 16 && y >= 42 && y < 58) {
        return ((x + y) % 2 != 0) ? 0xFFFFFF : 0x000000;
      }
      return 0x808080;
    });
    SImageRequest smart;
    smart.width = 100;
    smart.height = 100;
    smart.gravity = EGravity::kSmart;
    EXPECT_GT(Spread(Pixels(source, smart)), 10.0);
    // Turned a quarter, the cut is still made around the object.
    smart.rotate = 90;
    EXPECT_GT(Spread(Pixels(source, smart)), 10.0);
  }
}

TEST(RecipeTest, BlurAndSharpenChangeEdgesOnlyAndComeBeforeThePad) {
  const std::vector<std::uint8_t> source = MakeSource(ESourceKind::kRgb8);
  const SPicture plain = Pixels(source, {});
  SImageRequest blurred;
  blurred.blur = 3 * kDecimalOne;
  const SPicture soft = Pixels(source, blurred);
  SImageRequest sharpened;
  sharpened.sharpen = kDecimalOne;
  const SPicture crisp = Pixels(source, sharpened);
  ASSERT_EQ(plain.pixels.size(), 160u * 96u);
  ASSERT_EQ(soft.pixels.size(), plain.pixels.size());
  ASSERT_EQ(crisp.pixels.size(), plain.pixels.size());
  // Far from the quadrants' edges nothing changes; on an edge both do.
  EXPECT_EQ(soft.At(20, 20), plain.At(20, 20));
  EXPECT_EQ(crisp.At(20, 20), plain.At(20, 20));
  EXPECT_NE(soft.At(80, 20), plain.At(80, 20));
  EXPECT_NE(soft.At(79, 20), plain.At(79, 20));

  // The pad comes after the blur: the band next to the picture stays the
  // band's colour.
  SImageRequest padded = Box(160, 160);
  padded.fit = EFit::kPad;
  padded.background = 0x000000;
  padded.blur = 3 * kDecimalOne;
  const SPicture band = Pixels(source, padded);
  ASSERT_EQ(band.height, 160u);
  ASSERT_EQ(band.width, 160u);
  EXPECT_EQ(band.At(20, 31), 0x000000u);  // the row just above the picture
  EXPECT_NE(band.At(20, 32), 0x000000u);  // the picture's first row
}

}  // namespace
}  // namespace NImageHost
