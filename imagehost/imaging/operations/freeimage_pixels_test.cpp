// The pixel view of FreeImage bitmaps: top row first through a negative
// pitch, and no view of what the operations can't take.
#include "imagehost/imaging/operations/freeimage_pixels.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "imagehost/imaging/freeimage_bitmap.h"

namespace NImageHost {
namespace {

TEST(PixelsOfTest, SeesAStandardBitmapTopRowFirst) {
  // Both accepted depths, so the channel count and the offset of pixel 4 are checked at 3 and at 4
  // bytes a pixel.
  for (const int depth : {24, 32}) {
    CBitmap bitmap(FreeImage_Allocate(5, 3, depth));
    ASSERT_TRUE(bitmap);
    // FreeImage's scan line 0 is the bottom row.
    FreeImage_GetScanLine(bitmap.Get(), 2)[0] = 11;
    FreeImage_GetScanLine(bitmap.Get(), 0)[0] = 22;
    // Byte 1 of pixel 4 on the bottom row: offset 4 x 3 + 1 = 13 at 24 bits, 4 x 4 + 1 = 17 at 32.
    FreeImage_GetScanLine(bitmap.Get(), 0)[4 * depth / 8 + 1] = 33;
    const SPixels pixels = PixelsOf(bitmap.Get());
    EXPECT_EQ(pixels.width, 5u);
    EXPECT_EQ(pixels.height, 3u);
    EXPECT_EQ(pixels.channels, static_cast<unsigned>(depth / 8));
    EXPECT_EQ(pixels.pitch, -static_cast<std::ptrdiff_t>(FreeImage_GetPitch(bitmap.Get())));
    EXPECT_EQ(pixels.Row(0)[0], 11);
    EXPECT_EQ(pixels.Row(2)[0], 22);
    EXPECT_EQ(pixels.Row(2)[4 * pixels.channels + 1], 33);
  }
}

TEST(PixelsOfTest, GivesNoViewOfOtherBitmaps) {
  EXPECT_EQ(PixelsOf(nullptr).channels, 0u);
  // A standard bitmap of a refused depth, then FIT_RGB16, refused by its type.
  CBitmap grey(FreeImage_Allocate(4, 4, 8));
  EXPECT_EQ(PixelsOf(grey.Get()).channels, 0u);
  CBitmap wide(FreeImage_AllocateT(FIT_RGB16, 4, 4));
  EXPECT_EQ(PixelsOf(wide.Get()).channels, 0u);
}

TEST(PixelsOfTest, GivesNoViewOfABitmapLoadedWithoutItsPixels) {
  CBitmap picture(FreeImage_Allocate(4, 4, 24));
  const std::unique_ptr<FIMEMORY, decltype(&FreeImage_CloseMemory)> memory(FreeImage_OpenMemory(),
                                                                           &FreeImage_CloseMemory);
  ASSERT_TRUE(FreeImage_SaveToMemory(FIF_PNG, picture.Get(), memory.get()));
  // Rewound so the load reads the PNG from its start.
  FreeImage_SeekMemory(memory.get(), 0, SEEK_SET);
  // The header keeps its depth of 24, so only the has-pixels check is left to refuse it.
  CBitmap header(FreeImage_LoadFromMemory(FIF_PNG, memory.get(), FIF_LOAD_NOPIXELS));
  ASSERT_TRUE(header);
  EXPECT_EQ(FreeImage_GetBPP(header.Get()), 24u);
  EXPECT_EQ(PixelsOf(header.Get()).channels, 0u);
}

}  // namespace
}  // namespace NImageHost
