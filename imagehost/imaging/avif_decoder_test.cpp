// The AVIF decoder's pixel bound: a source within it decodes whatever the
// bound (libavif takes no limit above its own), one above it never does.
#include "imagehost/imaging/avif_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>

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

}  // namespace
}  // namespace NImageHost
