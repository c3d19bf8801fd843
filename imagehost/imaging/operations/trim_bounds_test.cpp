// The trim's box: borders on some sides or none, a picture all border, the
// threshold, alpha, and either way up.
#include "imagehost/imaging/operations/trim_bounds.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "imagehost/testing/rect_comparison.h"
#include "imagehost/testing/test_picture.h"

namespace NImageHost {
namespace {

using Colour = std::vector<std::uint8_t>;

struct SContentCase {
  const char* name;
  unsigned left, top, width, height;  // of the content on a 20 x 12 picture
};

std::ostream& operator<<(std::ostream& out, const SContentCase& test) {
  return out << test.name;
}

class TrimBoundsContentTest : public testing::TestWithParam<SContentCase> {};

TEST_P(TrimBoundsContentTest, IsTheBoxAroundWhatIsNotTheBorder) {
  const SContentCase& test = GetParam();
  for (const ERowOrder order : {ERowOrder::kTopFirst, ERowOrder::kBottomFirst}) {
    CTestPicture picture(20, 12, 3, order);
    picture.Fill({250, 250, 250});
    // The content's own corners mark its box; inside it the border's colour
    // may show again.
    picture.FillRect(test.left, test.top, test.width, test.height, {250, 250, 250});
    picture.FillRect(test.left, test.top, 1, 1, {10, 20, 30});
    picture.FillRect(test.left + test.width - 1, test.top + test.height - 1, 1, 1, {10, 20, 30});
    const std::optional<SRect> box = TrimBounds(picture.View(), 0);
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(*box, (SRect{test.left, test.top, test.width, test.height})) << test.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Borders, TrimBoundsContentTest,
                         testing::Values(SContentCase{"all sides", 3, 2, 10, 5},
                                         SContentCase{"left only", 4, 0, 16, 12},
                                         SContentCase{"top only", 0, 5, 20, 7},
                                         SContentCase{"top, right and bottom", 0, 1, 18, 9},
                                         SContentCase{"one pixel", 19, 11, 1, 1},
                                         SContentCase{"a column", 7, 0, 1, 12}));

TEST(TrimBoundsTest, KeepsTheWholePictureWhereTheTopLeftPixelIsContent) {
  // The border's colour is the top-left pixel's, so a border on the right
  // and bottom alone is content, as that pixel is.
  CTestPicture picture(10, 8, 3);
  picture.Fill({250, 250, 250});
  picture.FillRect(0, 0, 7, 5, {10, 20, 30});
  EXPECT_EQ(*TrimBounds(picture.View(), 0), (SRect{0, 0, 10, 8}));
}

TEST(TrimBoundsTest, IsNoneWhenEverythingIsTheBorder) {
  CTestPicture picture(9, 4, 3);
  picture.Fill({1, 2, 3});
  EXPECT_FALSE(TrimBounds(picture.View(), 0).has_value());
  CTestPicture pixel(1, 1, 4);
  pixel.Fill({1, 2, 3, 255});
  EXPECT_FALSE(TrimBounds(pixel.View(), 0).has_value());
}

TEST(TrimBoundsTest, CountsWhatIsWithinTheThresholdAsTheBorder) {
  // A border of 100 with pixels off by up to 3 on one channel each, around
  // content of 200.
  CTestPicture picture(16, 10, 3);
  picture.Fill({100, 100, 100});
  picture.FillRect(1, 8, 1, 1, {103, 100, 100});
  picture.FillRect(14, 1, 1, 1, {100, 97, 100});
  picture.FillRect(6, 4, 3, 2, {200, 200, 200});
  struct SCase {
    int threshold;
    std::optional<SRect> box;
  };
  for (const SCase& test :
       {SCase{0, SRect{1, 1, 14, 8}}, SCase{2, SRect{1, 1, 14, 8}}, SCase{3, SRect{6, 4, 3, 2}},
        SCase{99, SRect{6, 4, 3, 2}}, SCase{100, std::nullopt}, SCase{255, std::nullopt},
        SCase{300, std::nullopt}, SCase{-5, SRect{1, 1, 14, 8}}}) {
    const std::optional<SRect> box = TrimBounds(picture.View(), test.threshold);
    ASSERT_EQ(box.has_value(), test.box.has_value()) << test.threshold;
    if (box) {
      EXPECT_EQ(*box, *test.box) << test.threshold;
    }
  }
}

TEST(TrimBoundsTest, CountsFullyTransparentPixelsAsTheBorder) {
  // Transparent pixels of any colour around an opaque mark; a faint pixel
  // (alpha 1) is not transparent, so it is content.
  CTestPicture picture(12, 12, 4);
  picture.Fill({0, 0, 0, 0});
  picture.FillRect(0, 5, 12, 1, {255, 0, 255, 0});
  picture.FillRect(4, 3, 2, 2, {9, 9, 9, 255});
  EXPECT_EQ(*TrimBounds(picture.View(), 0), (SRect{4, 3, 2, 2}));
  picture.FillRect(10, 9, 1, 1, {0, 0, 0, 1});
  EXPECT_EQ(*TrimBounds(picture.View(), 0), (SRect{4, 3, 7, 7}));
  // On an opaque border, alpha is compared as the colours are.
  CTestPicture opaque(6, 6, 4);
  opaque.Fill({50, 50, 50, 255});
  opaque.FillRect(2, 2, 1, 1, {50, 50, 50, 200});
  EXPECT_EQ(*TrimBounds(opaque.View(), 0), (SRect{2, 2, 1, 1}));
  EXPECT_FALSE(TrimBounds(opaque.View(), 55).has_value());
}

TEST(TrimBoundsTest, IsNoneForWhatItCannotLookAt) {
  CTestPicture picture(4, 4, 3);
  picture.FillRect(1, 1, 1, 1, {9, 9, 9});
  SPixels view = picture.View();
  view.channels = 2;
  EXPECT_FALSE(TrimBounds(view, 0).has_value());
  EXPECT_FALSE(TrimBounds(SPixels{}, 0).has_value());
}

}  // namespace
}  // namespace NImageHost
