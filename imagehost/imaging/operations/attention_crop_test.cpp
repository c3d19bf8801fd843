// The smart crop: a small detailed square wherever it is on a flat ground,
// on wide and tall pictures small and large; the middle of a featureless
// picture; colour, skin and transparency; and the cut's own bounds.
#include "imagehost/imaging/operations/attention_crop.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <vector>

#include "imagehost/testing/rect_comparison.h"
#include "imagehost/testing/test_picture.h"

namespace NImageHost {
namespace {

using Colour = std::vector<std::uint8_t>;

bool Holds(const SRect& cut, unsigned left, unsigned top, unsigned width, unsigned height) {
  return cut.x <= left && cut.y <= top && left + width <= cut.x + cut.width &&
         top + height <= cut.y + cut.height;
}

// Coarse random noise: detail at every scale the crop looks at.
void PaintDetail(CTestPicture& picture, unsigned left, unsigned top, unsigned side, unsigned seed) {
  std::mt19937 random(seed);
  for (unsigned y = top; y < top + side; ++y) {
    for (unsigned x = left; x < left + side; ++x) {
      const auto level = static_cast<std::uint8_t>(random() % 256);
      const Colour colour =
          picture.Channels() == 3 ? Colour{level, level, level} : Colour{level, level, level, 255};
      picture.FillRect(x, y, 1, 1, colour);
    }
  }
}

struct SPlaceCase {
  unsigned width, height;  // the picture's
  unsigned cutWidth, cutHeight;
  unsigned square;  // the detailed square's side
};

std::ostream& operator<<(std::ostream& out, const SPlaceCase& test) {
  return out << test.cutWidth << "x" << test.cutHeight << " of " << test.width << "x"
             << test.height;
}

class AttentionCutPlaceTest : public testing::TestWithParam<SPlaceCase> {};

TEST_P(AttentionCutPlaceTest, HoldsASmallDetailedSquareWhereverItIs) {
  const SPlaceCase& test = GetParam();
  const unsigned right = test.width - test.square;
  const unsigned bottom = test.height - test.square;
  const unsigned places[][2] = {{0, 0},
                                {right, 0},
                                {0, bottom},
                                {right, bottom},
                                {right / 2, bottom / 2},
                                {right / 3, bottom * 2 / 3}};
  for (const unsigned channels : {3u, 4u}) {
    for (const auto& place : places) {
      CTestPicture picture(test.width, test.height, channels);
      picture.Fill(channels == 3 ? Colour{60, 140, 90} : Colour{60, 140, 90, 255});
      PaintDetail(picture, place[0], place[1], test.square, place[0] + place[1]);
      const std::optional<SRect> cut = AttentionCut(picture.View(), test.cutWidth, test.cutHeight);
      ASSERT_TRUE(cut.has_value());
      EXPECT_EQ(cut->width, test.cutWidth);
      EXPECT_EQ(cut->height, test.cutHeight);
      EXPECT_LE(cut->x + cut->width, test.width);
      EXPECT_LE(cut->y + cut->height, test.height);
      EXPECT_TRUE(Holds(*cut, place[0], place[1], test.square, test.square))
          << "square at " << place[0] << "," << place[1] << ", cut " << *cut << ", " << channels
          << " channels";
    }
  }
}

// Small pictures are scored pixel by pixel; large ones through the shrunk
// copy, whose blocks the cut must still hold the square by.
INSTANTIATE_TEST_SUITE_P(
    Pictures, AttentionCutPlaceTest,
    testing::Values(SPlaceCase{200, 100, 60, 60, 12}, SPlaceCase{100, 200, 60, 60, 12},
                    SPlaceCase{200, 100, 150, 20, 12}, SPlaceCase{1500, 700, 300, 300, 60},
                    SPlaceCase{700, 1500, 300, 300, 60}, SPlaceCase{1203, 1001, 77, 1001, 41},
                    SPlaceCase{1400, 900, 1400, 200, 90}));

TEST(AttentionCutTest, FramesASubjectRatherThanTakingMoreOfWhatLeadsAway) {
  // A busy square where a long line begins: the cut that holds the most
  // would have the square at its edge and the rest of the line beside it;
  // the square's middle stays within the middle half of the cut instead.
  for (const unsigned channels : {3u, 4u}) {
    CTestPicture picture(400, 100, channels);
    picture.Fill(channels == 3 ? Colour{40, 40, 40} : Colour{40, 40, 40, 255});
    picture.FillRect(110, 48, 290, 4,
                     channels == 3 ? Colour{200, 200, 200} : Colour{200, 200, 200, 255});
    PaintDetail(picture, 90, 40, 20, 5);
    const SRect cut = *AttentionCut(picture.View(), 80, 80);
    EXPECT_TRUE(Holds(cut, 90, 40, 20, 20)) << cut;
    EXPECT_TRUE(Holds(SRect{cut.x + 20, cut.y + 20, 40, 40}, 100, 50, 1, 1)) << cut;
  }
}

TEST(AttentionCutTest, FindsDetailFinerThanTheShrunkCopysPixels) {
  // A checkerboard of single pixels averages to the grey around it in every
  // block of the shrunk copy: only the blocks' own texture shows it.
  CTestPicture picture(1200, 800, 3);
  picture.Fill({128, 128, 128});
  for (unsigned y = 700; y < 760; ++y) {
    for (unsigned x = 1100; x < 1160; ++x) {
      const std::uint8_t level = (x + y) % 2 == 0 ? 0 : 255;
      picture.FillRect(x, y, 1, 1, {level, level, level});
    }
  }
  const SRect cut = *AttentionCut(picture.View(), 200, 200);
  EXPECT_TRUE(Holds(cut, 1100, 700, 60, 60)) << cut;
}

TEST(AttentionCutTest, CutsAFeaturelessPictureInTheMiddle) {
  struct SCase {
    unsigned width, height, cutWidth, cutHeight;
  };
  for (const SCase& test : {SCase{200, 100, 50, 50}, SCase{101, 300, 40, 41},
                            SCase{1920, 1080, 300, 300}, SCase{800, 3000, 800, 10}}) {
    CTestPicture picture(test.width, test.height, 3);
    picture.Fill({200, 30, 90});
    EXPECT_EQ(*AttentionCut(picture.View(), test.cutWidth, test.cutHeight),
              (SRect{(test.width - test.cutWidth) / 2, (test.height - test.cutHeight) / 2,
                     test.cutWidth, test.cutHeight}));
  }
}

TEST(AttentionCutTest, PrefersSkinAndStrongColourToALighterGrey) {
  // Two flat squares on a dark ground: one grey, one of skin tone (or of a
  // vivid colour) but less light, so that its edges count for less.
  const Colour grey{175, 175, 175};
  for (const Colour& colourful : {Colour{130, 150, 205}, Colour{40, 120, 255}}) {
    for (const bool colourLeft : {false, true}) {
      CTestPicture picture(300, 100, 3);
      picture.Fill({40, 40, 40});
      picture.FillRect(colourLeft ? 20 : 230, 30, 40, 40, colourful);
      picture.FillRect(colourLeft ? 230 : 20, 30, 40, 40, grey);
      const SRect cut = *AttentionCut(picture.View(), 100, 100);
      EXPECT_TRUE(Holds(cut, colourLeft ? 20 : 230, 30, 40, 40))
          << cut << " for " << int{colourful[0]} << "," << int{colourful[1]} << ","
          << int{colourful[2]};
    }
  }
}

TEST(AttentionCutTest, SeesTransparentPixelsAsLittleAsTheyShow) {
  // Vivid, busy pixels on the left, hidden (alpha 0) or nearly (alpha 8);
  // plain grey squares, one within the other, on the right.
  for (const std::uint8_t hidden : {std::uint8_t{0}, std::uint8_t{8}}) {
    CTestPicture picture(240, 80, 4);
    picture.Fill({0, 0, 0, 0});
    for (unsigned y = 10; y < 70; ++y) {
      for (unsigned x = 10; x < 70; ++x) {
        const auto level = static_cast<std::uint8_t>(x * 37 + y * 91);
        picture.FillRect(x, y, 1, 1, {level, 0, 255, hidden});
      }
    }
    picture.FillRect(180, 20, 40, 40, {90, 90, 90, 255});
    picture.FillRect(190, 30, 20, 20, {120, 120, 120, 255});
    const SRect cut = *AttentionCut(picture.View(), 70, 70);
    EXPECT_TRUE(Holds(cut, 180, 20, 40, 40)) << cut << " with alpha " << int{hidden};
  }
}

TEST(AttentionCutTest, KeepsTheCutWithinThePicture) {
  CTestPicture picture(50, 30, 3);
  PaintDetail(picture, 40, 20, 10, 2);
  EXPECT_EQ(*AttentionCut(picture.View(), 50, 30), (SRect{0, 0, 50, 30}));
  EXPECT_EQ(*AttentionCut(picture.View(), 500, 300), (SRect{0, 0, 50, 30}));
  const SRect point = *AttentionCut(picture.View(), 0, 0);
  EXPECT_EQ(point.width, 1u);
  EXPECT_EQ(point.height, 1u);
  EXPECT_TRUE(Holds(SRect{40, 20, 10, 10}, static_cast<unsigned>(point.x),
                    static_cast<unsigned>(point.y), 1, 1))
      << point;
  CTestPicture pixel(1, 1, 4);
  EXPECT_EQ(*AttentionCut(pixel.View(), 1, 1), (SRect{0, 0, 1, 1}));
}

TEST(AttentionCutTest, IsTheSameEitherWayUp) {
  CTestPicture top(600, 400, 3);
  top.Fill({200, 200, 200});
  PaintDetail(top, 420, 90, 50, 3);
  CTestPicture bottom = top.Flipped();
  EXPECT_EQ(*AttentionCut(top.View(), 150, 150), *AttentionCut(bottom.View(), 150, 150));
}

TEST(AttentionCutTest, IsNoneForWhatItCannotLookAt) {
  CTestPicture picture(4, 4, 3);
  SPixels view = picture.View();
  view.channels = 1;
  EXPECT_FALSE(AttentionCut(view, 2, 2).has_value());
  EXPECT_FALSE(AttentionCut(SPixels{}, 2, 2).has_value());
}

}  // namespace
}  // namespace NImageHost
