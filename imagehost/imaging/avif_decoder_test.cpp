// The AVIF decoder: its pixel bound (a source within it decodes whatever the
// bound, libavif taking no limit above its own; one above it never does),
// and the orientation a file states.
#include "imagehost/imaging/avif_decoder.h"

#include <avif/avif.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imagehost/testing/hostile_fixtures.h"

namespace NImageHost {
namespace {

TEST(AvifDecoderTest, DecodesWithinThePixelBoundAndNeverAboveIt) {
  const NTesting::Bytes avif = NTesting::AvifBands();
  const CBitmap whole = DecodeAvif(avif, 1'000'000);
  ASSERT_TRUE(whole);
  const std::uint64_t pixels =
      std::uint64_t{FreeImage_GetWidth(whole.Get())} * FreeImage_GetHeight(whole.Get());
  const struct {
    std::uint64_t maxPixels;
    bool decodes;
  } kCases[] = {{pixels, true}, {pixels - 1, false}, {4'000'000'000, true}, {1, false}};
  for (const auto& tested : kCases) {
    EXPECT_EQ(static_cast<bool>(DecodeAvif(avif, tested.maxPixels)), tested.decodes)
        << tested.maxPixels;
  }
}

struct SColour {
  BYTE red, green, blue;
};
constexpr SColour kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

bool Near(const SColour& got, const SColour& wanted) {
  const auto close = [](int a, int b) { return a - b < 40 && b - a < 40; };
  const bool near =
      close(got.red, wanted.red) && close(got.green, wanted.green) && close(got.blue, wanted.blue);
  if (!near) {
    ADD_FAILURE() << "colour " << int{got.red} << "," << int{got.green} << "," << int{got.blue}
                  << " where " << int{wanted.red} << "," << int{wanted.green} << ","
                  << int{wanted.blue} << " was expected";
  }
  return near;
}

// A 32x16 image in four solid quadrants, red, green / blue, white, encoded
// with the given irot and imir; mirrorMode < 0: no imir, angle 0: no irot.
NTesting::Bytes QuadrantsAvif(int angle, int mirrorMode) {
  constexpr std::uint32_t kWidth = 32, kHeight = 16;
  struct SImageRelease {
    void operator()(avifImage* image) const noexcept { avifImageDestroy(image); }
  };
  struct SEncoderRelease {
    void operator()(avifEncoder* encoder) const noexcept { avifEncoderDestroy(encoder); }
  };
  const std::unique_ptr<avifImage, SImageRelease> image(
      avifImageCreate(kWidth, kHeight, 8, AVIF_PIXEL_FORMAT_YUV444));
  std::vector<std::uint8_t> pixels(kWidth * kHeight * 3);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const bool right = x >= kWidth / 2, bottom = y >= kHeight / 2;
      const SColour colour = bottom ? (right ? kWhite : kBlue) : (right ? kGreen : kRed);
      std::uint8_t* at = pixels.data() + (y * kWidth + x) * 3;
      at[0] = colour.red;
      at[1] = colour.green;
      at[2] = colour.blue;
    }
  }
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, image.get());
  rgb.format = AVIF_RGB_FORMAT_RGB;
  rgb.pixels = pixels.data();
  rgb.rowBytes = kWidth * 3;
  EXPECT_EQ(avifImageRGBToYUV(image.get(), &rgb), AVIF_RESULT_OK);
  if (angle != 0) {
    image->transformFlags |= AVIF_TRANSFORM_IROT;
    image->irot.angle = static_cast<std::uint8_t>(angle);
  }
  if (mirrorMode >= 0) {
    image->transformFlags |= AVIF_TRANSFORM_IMIR;
    image->imir.mode = static_cast<std::uint8_t>(mirrorMode);
  }
  const std::unique_ptr<avifEncoder, SEncoderRelease> encoder(avifEncoderCreate());
  encoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
  encoder->minQuantizer = encoder->maxQuantizer = 4;
  avifRWData output = AVIF_DATA_EMPTY;
  EXPECT_EQ(avifEncoderWrite(encoder.get(), image.get(), &output), AVIF_RESULT_OK);
  NTesting::Bytes bytes(output.data, output.data + output.size);
  avifRWDataFree(&output);
  return bytes;
}

// The colour near a corner of the image as displayed (row 0 at the top).
SColour CornerColour(const CBitmap& bitmap, bool right, bool bottom) {
  const unsigned width = FreeImage_GetWidth(bitmap.Get()),
                 height = FreeImage_GetHeight(bitmap.Get());
  const unsigned x = right ? width - 3 : 2, y = bottom ? height - 3 : 2;
  // FreeImage's rows run bottom up.
  const BYTE* pixel = FreeImage_GetScanLine(bitmap.Get(), static_cast<int>(height - 1 - y)) +
                      x * (FreeImage_GetBPP(bitmap.Get()) / 8);
  return {pixel[FI_RGBA_RED], pixel[FI_RGBA_GREEN], pixel[FI_RGBA_BLUE]};
}

// A file's irot and imir come out as the picture is meant to be seen: a
// phone's portrait photograph encoded with its EXIF orientation as irot
// stands upright.
TEST(AvifDecoderTest, TurnsAndMirrorsAsTheFileSays) {
  const struct {
    int angle;
    int mirrorMode;
    SColour topLeft, topRight, bottomLeft, bottomRight;
  } kCases[] = {
      {0, -1, kRed, kGreen, kBlue, kWhite}, {1, -1, kGreen, kWhite, kRed, kBlue},
      {2, -1, kWhite, kBlue, kGreen, kRed}, {3, -1, kBlue, kRed, kWhite, kGreen},
      {0, 0, kBlue, kWhite, kRed, kGreen},  {0, 1, kGreen, kRed, kWhite, kBlue},
      {1, 1, kWhite, kGreen, kBlue, kRed},
  };
  for (const auto& tested : kCases) {
    SCOPED_TRACE("irot " + std::to_string(tested.angle) + ", imir " +
                 std::to_string(tested.mirrorMode));
    const CBitmap bitmap = DecodeAvif(QuadrantsAvif(tested.angle, tested.mirrorMode), 1'000'000);
    ASSERT_TRUE(bitmap);
    const bool turned = tested.angle % 2 == 1;
    EXPECT_EQ(FreeImage_GetWidth(bitmap.Get()), turned ? 16u : 32u);
    EXPECT_EQ(FreeImage_GetHeight(bitmap.Get()), turned ? 32u : 16u);
    EXPECT_TRUE(Near(CornerColour(bitmap, false, false), tested.topLeft));
    EXPECT_TRUE(Near(CornerColour(bitmap, true, false), tested.topRight));
    EXPECT_TRUE(Near(CornerColour(bitmap, false, true), tested.bottomLeft));
    EXPECT_TRUE(Near(CornerColour(bitmap, true, true), tested.bottomRight));
  }
}

}  // namespace
}  // namespace NImageHost
