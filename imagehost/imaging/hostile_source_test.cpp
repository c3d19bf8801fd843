// ConvertImage against damaged and hostile sources: what each format's
// header says must follow is there or the source is refused, formats not
// allowed are refused by name before any decoder runs, headers that ask for
// far more memory than their image are refused, and GIF frames that don't
// fit their screen are drawn within it.
#include <FreeImage.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "imagehost/imaging/freeimage_bitmap.h"
#include "imagehost/imaging/freeimage_setup.h"
#include "imagehost/imaging/image_conversion.h"
#include "imagehost/imaging/png_text_chunks.h"
#include "imagehost/imaging/psd_thumbnails.h"
#include "imagehost/testing/hostile_fixtures.h"

namespace NImageHost {
namespace {

using namespace NTesting;

// Each conversion asks for PNG, so DecodeResult can read any answer back as PNG. The report sink
// drops every message. maxPixels of 50 million lies between the fixtures and the gigapixel cases,
// which claim 2^34 pixels.
SConversionResult Convert(const Bytes& bytes, const CSourceFormats& formats,
                          bool keepMetadata = false) {
  SImageRequest request;
  request.path = "fixture";
  request.format = EImageFormat::kPng;
  SConversionLimits limits{};
  limits.maxPixels = 50'000'000;
  limits.keepMetadata = keepMetadata;
  limits.sourceFormats = formats;
  limits.report = [](const std::string&) {};
  return ConvertImage(bytes, request, limits);
}

// Reads the answer back from the result's memory stream as PNG and widens it to 32 bits, so tests
// can index four bytes a pixel. The result is empty when there is no stream or nothing decodes.
CBitmap DecodeResult(const SConversionResult& result) {
  BYTE* data = nullptr;
  DWORD size = 0;
  if (result.stream.Get() == nullptr ||
      !FreeImage_AcquireMemory(result.stream.Get(), &data, &size)) {
    return CBitmap();
  }
  // The acquired buffer stays owned by the result's stream; only this second stream over it is
  // opened here and closed once the bitmap is decoded.
  FIMEMORY* stream = FreeImage_OpenMemory(data, size);
  CBitmap decoded(FreeImage_LoadFromMemory(FIF_PNG, stream, 0));
  FreeImage_CloseMemory(stream);
  return decoded.Get() != nullptr ? CBitmap(FreeImage_ConvertTo32Bits(decoded.Get())) : CBitmap();
}

// A source in one format, built on demand; name also names the test instance and is what PrintTo
// shows.
struct STruncatedCase {
  const char* name;
  std::function<Bytes()> make;
};

// Prints only the name, so gtest shows the case in its messages instead of the bytes behind it.
void PrintTo(const STruncatedCase& tested, std::ostream* out) {
  *out << tested.name;
}

class TruncatedSourceTest : public ::testing::TestWithParam<STruncatedCase> {};

// Whole, the source converts; cut anywhere in its pixel data, it is refused
// as damaged rather than finished with invented pixels.
TEST_P(TruncatedSourceTest, IsRefusedAsDamaged) {
  const Bytes whole = GetParam().make();
  ASSERT_GT(whole.size(), 100u);
  // The whole source must convert first, so that a refusal below can only come from the cut.
  const SConversionResult complete = Convert(whole, CSourceFormats::Every());
  ASSERT_EQ(complete.error, EConversionError::kNone) << complete.message;
  for (const std::size_t tenths : {5u, 9u}) {
    // The cuts keep a half and nine tenths of the bytes: of a 1000-byte source, 500 and then 900.
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(whole.size() * tenths / 10));
    const SConversionResult result = Convert(cut, CSourceFormats::Every());
    EXPECT_EQ(result.error, EConversionError::kCorrupt) << tenths << "/10: " << result.message;
  }
}

// Every case runs with every format allowed, so each format's own decoder sees the cut bytes. The
// last lambda gives each instance its case's name.
INSTANTIATE_TEST_SUITE_P(
    EveryFormatWithALength, TruncatedSourceTest,
    ::testing::Values(
        STruncatedCase{"bmp", [] { return EncodeBands(FIF_BMP, 24); }},
        STruncatedCase{"bmp_rle8",
                       [] {
                         // FreeImage's decoder refuses the end-of-line code its
                         // encoder writes before the end of the bitmap.
                         Bytes bmp = EncodeBands(FIF_BMP, 8, BMP_SAVE_RLE);
                         // erase removes the third- and fourth-last bytes and keeps the final two:
                         // of 1000 bytes, those at 996 and 997 go, and the file is 998 bytes long.
                         bmp.erase(bmp.end() - 4, bmp.end() - 2);
                         return bmp;
                       }},
        STruncatedCase{"pbm", [] { return EncodeBands(FIF_PBMRAW, 8); }},
        STruncatedCase{"pgm", [] { return EncodeBands(FIF_PGMRAW, 8); }},
        STruncatedCase{"ppm", [] { return EncodeBands(FIF_PPMRAW, 24); }},
        STruncatedCase{"ppm_text", [] { return EncodeBands(FIF_PPM, 24, PNM_SAVE_ASCII); }},
        STruncatedCase{"pcx", PcxBands}, STruncatedCase{"ras", RasBands},
        STruncatedCase{"tga", [] { return EncodeBands(FIF_TARGA, 24); }},
        STruncatedCase{"tga_rle", [] { return EncodeBands(FIF_TARGA, 24, TARGA_SAVE_RLE); }},
        STruncatedCase{"ico", IcoBands},
        STruncatedCase{"pfm", [] { return EncodeFloatBands(FIF_PFM); }},
        STruncatedCase{"hdr", [] { return EncodeFloatBands(FIF_HDR); }},
        STruncatedCase{"exr", [] { return EncodeFloatBands(FIF_EXR, EXR_NONE); }},
        STruncatedCase{"exr_zip", [] { return EncodeFloatBands(FIF_EXR, EXR_ZIP); }},
        STruncatedCase{"psd", [] { return PsdBands(false, false); }},
        STruncatedCase{"psd_rle", [] { return PsdBands(true, false); }},
        STruncatedCase{"xpm", [] { return EncodeBands(FIF_XPM, 24); }},
        STruncatedCase{"png", [] { return EncodeBands(FIF_PNG, 24); }},
        STruncatedCase{"jpeg", [] { return EncodeBands(FIF_JPEG, 24); }},
        STruncatedCase{"gif", [] { return EncodeBands(FIF_GIF, 8); }},
        STruncatedCase{"tiff", [] { return EncodeBands(FIF_TIFF, 24, TIFF_NONE); }},
        STruncatedCase{"tiff_lzw", [] { return EncodeBands(FIF_TIFF, 24, TIFF_LZW); }},
        STruncatedCase{"webp", [] { return EncodeBands(FIF_WEBP, 24); }},
        STruncatedCase{"avif", [] { return AvifBands(); }}),
    [](const auto& tested) { return std::string(tested.param.name); });

// One source that must be refused. error is the kind expected, and message is a fragment that the
// result's message must contain.
struct SRefusedCase {
  const char* name;
  std::function<Bytes()> make;
  bool everyFormat;  // all formats allowed, not only the default ones
  EConversionError error;
  const char* message;
};

void PrintTo(const SRefusedCase& tested, std::ostream* out) {
  *out << tested.name;
}

class RefusedSourceTest : public ::testing::TestWithParam<SRefusedCase> {};

TEST_P(RefusedSourceTest, IsRefusedBeforeDecoding) {
  const SRefusedCase& tested = GetParam();
  // everyFormat picks between the widest set and the default one. This lets the same bytes be
  // checked once as refused by name and once, with their format allowed, as refused for their
  // contents.
  const SConversionResult result = Convert(
      tested.make(), tested.everyFormat ? CSourceFormats::Every() : CSourceFormats::Default());
  EXPECT_EQ(result.error, tested.error) << result.message;
  EXPECT_NE(result.message.find(tested.message), std::string::npos) << result.message;
}

INSTANTIATE_TEST_SUITE_P(
    FormatsAndHeaders, RefusedSourceTest,
    ::testing::Values(
        // An OpenEXR header cut short once made its decoder loop for good.
        SRefusedCase{"exr_by_default", ExrCutInHeader, false, EConversionError::kUnsupportedFormat,
                     "format OpenEXR"},
        SRefusedCase{"exr_cut_in_its_header", ExrCutInHeader, true, EConversionError::kCorrupt,
                     "truncated"},
        SRefusedCase{"psd_by_default", [] { return PsdClaimingChannels(3); }, false,
                     EConversionError::kUnsupportedFormat, "format PSD"},
        SRefusedCase{"hdr_by_default",
                     [] {
                       // A Radiance header with no pixel data after it; by default it must be
                       // refused by its format's name alone.
                       const std::string hdr = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 4 +X 4\n";
                       return Bytes(hdr.begin(), hdr.end());
                     },
                     false, EConversionError::kUnsupportedFormat, "format Radiance HDR"},
        SRefusedCase{"avif_by_default", [] { return AvifBands(); }, false,
                     EConversionError::kUnsupportedFormat, "format AVIF"},
        SRefusedCase{"avif_claiming_gigapixels", [] { return AvifBands(1u << 17, 1u << 17); }, true,
                     EConversionError::kTooLarge, "more pixels"},
        SRefusedCase{"tga_by_default", [] { return EncodeBands(FIF_TARGA, 24); }, false,
                     EConversionError::kUnsupportedFormat, "format TGA"},
        SRefusedCase{"psd_of_thousands_of_channels", [] { return PsdClaimingChannels(60000); },
                     true, EConversionError::kTooLarge, "more memory"},
        SRefusedCase{"psd_without_its_data", [] { return PsdClaimingChannels(3); }, true,
                     EConversionError::kCorrupt, "truncated"},
        SRefusedCase{"tiff_tile_larger_than_its_image",
                     [] { return TiledTiffClaiming(16, 16, 1u << 16, 1u << 16); }, false,
                     EConversionError::kTooLarge, "more memory"},
        SRefusedCase{"tiff_tiles_missing", [] { return TiledTiffClaiming(10, 10, 256, 256); },
                     false, EConversionError::kCorrupt, "truncated"},
        SRefusedCase{"tiff_claiming_gigapixels",
                     [] { return TiledTiffClaiming(1u << 17, 1u << 17, 256, 256); }, false,
                     EConversionError::kTooLarge, "more pixels"},
        SRefusedCase{"text",
                     [] {
                       // Five bytes of text that match no format's signature.
                       return Bytes{'h', 'e', 'l', 'l', 'o'};
                     },
                     false, EConversionError::kNotAnImage, "not an image"}),
    [](const auto& tested) { return std::string(tested.param.name); });

// The screen, the frame's offset and the frame's size are written into the GIF. width, height,
// greenLeft and greenTop are what the answer must show.
struct SGifCase {
  const char* name;
  int screenWidth, screenHeight, left, top, frameWidth, frameHeight;
  unsigned width, height;   // of the result
  int greenLeft, greenTop;  // where the frame lands on it
};

void PrintTo(const SGifCase& tested, std::ostream* out) {
  *out << tested.name;
}

class GifFirstFrameTest : public ::testing::TestWithParam<SGifCase> {};

// The frame is green, the rest of the canvas transparent; the frame must
// land where the case says, and nothing be written outside the canvas
// (which the sanitizer builds check).
TEST_P(GifFirstFrameTest, IsDrawnWithinItsCanvas) {
  const SGifCase& tested = GetParam();
  // GIF is among the default formats, so the source is decoded; the PNG answer is then read back.
  const SConversionResult result =
      Convert(GifWithFrame(tested.screenWidth, tested.screenHeight, tested.left, tested.top,
                           tested.frameWidth, tested.frameHeight),
              CSourceFormats::Default());
  ASSERT_EQ(result.error, EConversionError::kNone) << result.message;
  const CBitmap decoded = DecodeResult(result);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(FreeImage_GetWidth(decoded.Get()), tested.width);
  ASSERT_EQ(FreeImage_GetHeight(decoded.Get()), tested.height);
  // y counts from the top; scanlines run bottom up, so row y is scanline height-1-y.
  for (unsigned y = 0; y < tested.height; ++y) {
    const BYTE* line =
        FreeImage_GetScanLine(decoded.Get(), static_cast<int>(tested.height - 1 - y));
    for (unsigned x = 0; x < tested.width; ++x) {
      // The frame's rectangle on the answer starts at greenLeft, greenTop and has the frame's own
      // size. Inside it each pixel must be opaque green; outside it each must be fully
      // transparent.
      const bool inFrame = static_cast<int>(x) >= tested.greenLeft &&
                           static_cast<int>(x) < tested.greenLeft + tested.frameWidth &&
                           static_cast<int>(y) >= tested.greenTop &&
                           static_cast<int>(y) < tested.greenTop + tested.frameHeight;
      const BYTE* pixel = line + x * 4;
      ASSERT_EQ(pixel[FI_RGBA_ALPHA], inFrame ? 255 : 0) << x << "," << y;
      if (inFrame) {
        ASSERT_EQ(pixel[FI_RGBA_GREEN], 255) << x << "," << y;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Placements, GifFirstFrameTest,
    ::testing::Values(SGifCase{"inside_the_screen", 40, 30, 10, 5, 20, 10, 40, 30, 10, 5},
                      SGifCase{"across_the_right_edge", 40, 30, 30, 20, 20, 8, 40, 30, 30, 20},
                      SGifCase{"larger_than_the_screen", 8, 8, 0, 0, 160, 96, 160, 96, 0, 0},
                      SGifCase{"larger_and_offset", 8, 8, 4, 4, 60, 50, 60, 50, 0, 0},
                      SGifCase{"off_the_screen", 40, 30, 500, 400, 10, 10, 10, 10, 0, 0}),
    [](const auto& tested) { return std::string(tested.param.name); });

// Without --keep-metadata no text chunk reaches the decoder; with it,
// compressed text that inflates past the bound is dropped and the rest
// kept.
TEST(PngTextChunksTest, AreDroppedOrBoundedBeforeDecoding) {
  const Bytes png = PngWithTextChunks(64, 8u << 20);
  // Walks the chunks after the 8-byte signature. Each chunk is a big-endian 4-byte length, a
  // 4-byte type, its data and a 4-byte CRC, hence length + 12 to the next one.
  const auto count = [](const Bytes& bytes, const char* type) {
    int found = 0;
    for (std::size_t at = 8; at + 8 <= bytes.size();) {
      const std::size_t length = (std::size_t{bytes[at]} << 24) |
                                 (std::size_t{bytes[at + 1]} << 16) |
                                 (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
      found += std::string(bytes.begin() + static_cast<long>(at + 4),
                           bytes.begin() + static_cast<long>(at + 8)) == type;
      at += length + 12;
    }
    return found;
  };
  ASSERT_EQ(count(png, "zTXt"), 64);
  // Without keep, no text chunk of either kind remains, and every IDAT chunk is still there.
  const Bytes stripped = PngWithBoundedText(png, false);
  EXPECT_EQ(count(stripped, "zTXt"), 0);
  EXPECT_EQ(count(stripped, "tEXt"), 0);
  EXPECT_EQ(count(stripped, "IDAT"), count(png, "IDAT"));
  // With keep, no zTXt remains and exactly one tEXt does.
  const Bytes bounded = PngWithBoundedText(png, true);
  EXPECT_EQ(count(bounded, "zTXt"), 0);
  EXPECT_EQ(count(bounded, "tEXt"), 1);
  EXPECT_TRUE(PngWithBoundedText(PngWithTextChunks(3, 1000), true).empty());

  // The same PNG must convert both with and without its metadata kept.
  for (const bool keep : {false, true}) {
    const SConversionResult result = Convert(png, CSourceFormats::Default(), keep);
    EXPECT_EQ(result.error, EConversionError::kNone) << result.message;
  }
}

// The thumbnail resource is renumbered so that no decoder reads it: the
// image converts although its thumbnail can't be decoded.
TEST(PsdThumbnailsTest, AreHiddenFromTheDecoder) {
  const Bytes psd = PsdBands(true, true);
  // Looks for an image resource header: the '8BIM' signature, then a two-byte id with its high
  // byte first. The fixture's thumbnail is 0x040C, and the hidden copy must hold 0x0FA0 instead.
  const auto has = [](const Bytes& bytes, std::uint8_t high, std::uint8_t low) {
    const Bytes resource = {'8', 'B', 'I', 'M', high, low};
    return std::search(bytes.begin(), bytes.end(), resource.begin(), resource.end()) != bytes.end();
  };
  ASSERT_TRUE(has(psd, 0x04, 0x0C)) << "the fixture has no thumbnail";
  const Bytes hidden = PsdWithoutThumbnails(psd);
  // Renumbering rewrites bytes in place, so the length is unchanged.
  ASSERT_EQ(hidden.size(), psd.size());
  EXPECT_FALSE(has(hidden, 0x04, 0x0C));
  EXPECT_TRUE(has(hidden, 0x0F, 0xA0));
  // A PSD without a thumbnail gives an empty vector, as this expects.
  EXPECT_TRUE(PsdWithoutThumbnails(PsdBands(true, false)).empty());
  const SConversionResult result = Convert(psd, CSourceFormats::Every());
  EXPECT_EQ(result.error, EConversionError::kNone) << result.message;
}

// In a child process, since plugins stay disabled for the process.
TEST(DisableOtherSourceFormatsTest, LeavesOnlyTheAllowedDecodersAndTheEncoders) {
  // The child exits with 0 only if all three checks hold. The empty pattern matches any stderr.
  EXPECT_EXIT(
      {
        std::string error;
        DisableOtherSourceFormats(*CSourceFormats::Parse("jpeg,psd", &error));
        const bool plugins = FreeImage_IsPluginEnabled(FIF_PSD) == TRUE &&
                             FreeImage_IsPluginEnabled(FIF_EXR) == FALSE &&
                             FreeImage_IsPluginEnabled(FIF_TARGA) == FALSE &&
                             FreeImage_IsPluginEnabled(FIF_PNG) == TRUE &&
                             FreeImage_IsPluginEnabled(FIF_WEBP) == TRUE;
        // PNG's plugin stays for encoding; PNG sources are still refused.
        const bool png =
            Convert(EncodeBands(FIF_PNG, 24), *CSourceFormats::Parse("jpeg", &error)).error ==
            EConversionError::kUnsupportedFormat;
        const bool jpeg = Convert(EncodeBands(FIF_JPEG, 24), CSourceFormats::Default()).error ==
                          EConversionError::kNone;
        std::exit(plugins && png && jpeg ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SourceFormatsTest, ParsesNamesAndAliasesAndRefusesUnknownOnes) {
  std::string error;
  // Spaces, upper case and the aliases JPG and tif are accepted. Names() prints the set in its own
  // order, not in the input's.
  const auto formats = CSourceFormats::Parse(" JPG, tif,png,gif,webp,bmp ", &error);
  ASSERT_TRUE(formats) << error;
  EXPECT_EQ(*formats, CSourceFormats::Default());
  EXPECT_EQ(formats->Names(), "jpeg,png,gif,webp,tiff,bmp");
  const auto wider = CSourceFormats::Parse("jpeg,ppm,psd", &error);
  ASSERT_TRUE(wider) << error;
  // Listing ppm also allows FIF_PGMRAW, and psd allows PSD, while PNG, which isn't listed, is not
  // allowed.
  EXPECT_TRUE(wider->Allows(FIF_PGMRAW));
  EXPECT_TRUE(wider->Allows(FIF_PSD));
  EXPECT_FALSE(wider->Allows(FIF_PNG));
  EXPECT_FALSE(CSourceFormats::Parse("jpeg,svg", &error));
  EXPECT_NE(error.find("'svg'"), std::string::npos) << error;
  // A list that is only a separator holds no name and is refused.
  EXPECT_FALSE(CSourceFormats::Parse(",", &error));
  // jp2 is refused with a message containing "never read", apart from the message that quotes an
  // unknown name like 'svg'.
  EXPECT_FALSE(CSourceFormats::Parse("jpeg,jp2", &error));
  EXPECT_NE(error.find("never read"), std::string::npos) << error;
}

}  // namespace
}  // namespace NImageHost
