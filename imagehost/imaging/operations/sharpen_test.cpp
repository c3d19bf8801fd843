// The unsharp mask: flat areas and grain untouched, edges steeper within
// their limits, colour kept, transparency out of the blur, and what it
// refuses.
#include "imagehost/imaging/operations/sharpen.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "imagehost/testing/test_picture.h"

namespace NImageHost {
namespace {

using Colour = std::vector<std::uint8_t>;

TEST(SharpenTest, LeavesFlatAreasAndGrainAsTheyAre) {
  for (const double sigma : {0.3, 1.0, 10.0}) {
    for (const Colour& colour :
         {Colour{0, 0, 0}, Colour{255, 255, 255}, Colour{40, 120, 200}, Colour{40, 120, 200, 90}}) {
      CTestPicture flat(21, 15, static_cast<unsigned>(colour.size()));
      flat.Fill(colour);
      const std::vector<std::uint8_t> before = flat.Levels();
      ASSERT_TRUE(Sharpen(flat.View(), sigma));
      EXPECT_EQ(flat.Levels(), before) << sigma;
    }
    // Grain of a level or two either way, as a camera or a JPEG leaves.
    CTestPicture grain(40, 30, 3);
    std::mt19937 random(9);
    for (unsigned y = 0; y < grain.Height(); ++y) {
      for (unsigned x = 0; x < grain.Width(); ++x) {
        const auto level = static_cast<std::uint8_t>(128 + static_cast<int>(random() % 5) - 2);
        grain.FillRect(x, y, 1, 1, {level, level, level});
      }
    }
    const std::vector<std::uint8_t> before = grain.Levels();
    ASSERT_TRUE(Sharpen(grain.View(), sigma));
    EXPECT_EQ(grain.Levels(), before) << sigma;
  }
}

TEST(SharpenTest, SteepensAnEdgeWithinItsLimitsAndKeepsTheColour) {
  for (const double sigma : {0.5, 1.0, 3.0}) {
    for (const unsigned channels : {3u, 4u}) {
      // Dark blue-grey left, light orange right.
      const Colour dark = channels == 3 ? Colour{90, 70, 60} : Colour{90, 70, 60, 255};
      const Colour light = channels == 3 ? Colour{100, 190, 235} : Colour{100, 190, 235, 255};
      CTestPicture picture(40, 9, channels);
      picture.Fill(dark);
      picture.FillRect(20, 0, 20, 9, light);
      ASSERT_TRUE(Sharpen(picture.View(), sigma));
      SCOPED_TRACE(testing::Message() << "sigma " << sigma << ", " << channels << " channels");
      // Darker before the edge, lighter after it, the far sides untouched.
      EXPECT_LT(picture.At(19, 4)[1], dark[1]);
      EXPECT_GT(picture.At(20, 4)[1], light[1]);
      EXPECT_EQ(picture.Pixel(0, 4), dark);
      EXPECT_EQ(picture.Pixel(39, 4), light);
      for (unsigned x = 0; x < picture.Width(); ++x) {
        const Colour& was = x < 20 ? dark : light;
        const std::uint8_t* pixel = picture.At(x, 4);
        const int change = pixel[0] - was[0];
        // Every channel moves alike, so the hue stays, and no further than
        // the limits: a dark halo more than a light one, and neither past
        // black or white.
        EXPECT_EQ(pixel[1] - was[1], change) << x;
        EXPECT_EQ(pixel[2] - was[2], change) << x;
        EXPECT_GE(change, -48) << x;
        EXPECT_LE(change, 24) << x;
        if (channels == 4) {
          EXPECT_EQ(pixel[3], 255);
        }
      }
    }
  }
}

TEST(SharpenTest, StopsAHaloShortOfBlackAndWhite) {
  // A light line on a dark ground whose halo the amount alone would carry
  // past both ends.
  CTestPicture picture(30, 5, 3);
  picture.Fill({12, 12, 12});
  picture.FillRect(15, 0, 1, 5, {235, 240, 250});
  ASSERT_TRUE(Sharpen(picture.View(), 1.0));
  // The line brightens only as far as its lightest channel allows, and the
  // ground beside it darkens only as far as its darkest.
  EXPECT_EQ(picture.Pixel(15, 2), (Colour{240, 245, 255}));
  EXPECT_EQ(picture.Pixel(14, 2), (Colour{0, 0, 0}));
  EXPECT_EQ(picture.Pixel(16, 2), (Colour{0, 0, 0}));
}

TEST(SharpenTest, TransparentPixelsDontMakeAnEdge) {
  // A grey square on transparent pixels whose hidden colour is white: the
  // square's own edge has nothing visible to be sharpened against.
  CTestPicture picture(30, 30, 4);
  picture.Fill({255, 255, 255, 0});
  picture.FillRect(10, 10, 10, 10, {128, 128, 128, 255});
  const std::vector<std::uint8_t> before = picture.Levels();
  ASSERT_TRUE(Sharpen(picture.View(), 2.0));
  EXPECT_EQ(picture.Levels(), before);
}

TEST(SharpenTest, ABottomFirstPictureSharpensAsTheSamePictureTopFirst) {
  for (const unsigned channels : {3u, 4u}) {
    CTestPicture top(33, 27, channels);
    std::mt19937 random(4);
    for (unsigned y = 0; y < top.Height(); ++y) {
      for (unsigned x = 0; x < top.Width(); ++x) {
        for (unsigned c = 0; c < channels; ++c) {
          top.At(x, y)[c] = static_cast<std::uint8_t>(random() % 256);
        }
      }
    }
    CTestPicture bottom = top.Flipped();
    const std::vector<std::uint8_t> before = top.Levels();
    ASSERT_TRUE(Sharpen(top.View(), 1.0));
    ASSERT_TRUE(Sharpen(bottom.View(), 1.0));
    EXPECT_NE(top.Levels(), before);
    EXPECT_EQ(top.Levels(), bottom.Levels());
    EXPECT_TRUE(top.PaddingIntact());
    EXPECT_TRUE(bottom.PaddingIntact());
  }
}

TEST(SharpenTest, LeavesASinglePixelAsItIs) {
  CTestPicture picture(1, 1, 3);
  picture.Fill({10, 200, 30});
  ASSERT_TRUE(Sharpen(picture.View(), 10.0));
  EXPECT_EQ(picture.Pixel(0, 0), (Colour{10, 200, 30}));
}

TEST(SharpenTest, RefusesWhatItCannotSharpenAndLeavesThePixels) {
  CTestPicture picture(8, 8, 3);
  picture.FillRect(0, 0, 4, 8, {200, 200, 200});
  const std::vector<std::uint8_t> before = picture.Levels();
  for (const double sigma : {0.0, 0.29, 10.5, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(Sharpen(picture.View(), sigma)) << sigma;
  }
  SPixels view = picture.View();
  view.channels = 1;
  EXPECT_FALSE(Sharpen(view, 1.0));
  EXPECT_EQ(picture.Levels(), before);
}

}  // namespace
}  // namespace NImageHost
