// BMPs as a common graphics tool writes them, which FreeImage's own loader
// refuses, converted whole; and the rules a damaged one breaks.
#include "imagehost/imaging/bmp_decoder.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "imagehost/imaging/freeimage_bitmap.h"
#include "imagehost/imaging/image_conversion.h"

namespace NImageHost {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads the named file from the QUARVO_BMP_FIXTURES directory. A missing file gives empty bytes,
// which each test asserts against before using them.
Bytes Fixture(const std::string& name) {
  std::ifstream file(std::string(QUARVO_BMP_FIXTURES) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// int fields, so that mismatches print as numbers rather than as characters.
struct SRgba {
  int red, green, blue, alpha;
  bool operator==(const SRgba& other) const {
    return red == other.red && green == other.green && blue == other.blue && alpha == other.alpha;
  }
};

// gtest uses this to print both colours when EXPECT_EQ fails.
std::ostream& operator<<(std::ostream& out, const SRgba& colour) {
  return out << colour.red << "," << colour.green << "," << colour.blue << "," << colour.alpha;
}

constexpr SRgba kRed{255, 0, 0, 255};
constexpr SRgba kGreen{0, 255, 0, 255};
constexpr SRgba kBlue{0, 0, 255, 255};
constexpr SRgba kWhite{255, 255, 255, 255};

// The fixtures' picture: four bands, reversed in the bottom half.
SRgba Expected(unsigned x, unsigned y, bool alpha) {
  static const SRgba kBands[] = {kRed, kGreen, kBlue, kWhite};
  // y counts from the top. The top four rows run red, green, blue, white in 4-pixel bands from the
  // left, and the bottom rows are reversed: x = 5, y = 6 gives band 3 - 1 = 2, blue.
  const unsigned band = y < 4 ? x / 4 : 3 - x / 4;
  SRgba colour = kBands[band];
  if (alpha && band == 1) {
    colour.alpha = 127;  // half transparent, as the writer rounds it
  } else if (alpha && band == 2) {
    colour.alpha = 0;
  }
  return colour;
}

// The conversion's PNG, decoded to 32 bits.
CBitmap ConvertToPng(const Bytes& source, SConversionResult* result) {
  SImageRequest request;
  request.format = EImageFormat::kPng;
  SConversionLimits limits;
  // Far above the fixtures' 128 pixels, so the limit never refuses them.
  limits.maxPixels = 1U << 20U;
  *result = ConvertImage(source, request, limits);
  BYTE* data = nullptr;
  DWORD size = 0;
  // Any failed conversion, or a stream that can't be read back, gives a null bitmap, which the
  // tests treat as a refusal.
  if (result->error != EConversionError::kNone ||
      !FreeImage_AcquireMemory(result->stream.Get(), &data, &size)) {
    return CBitmap();
  }
  // The memory stream reads the converted PNG's own buffer, and is closed once it has been loaded.
  FIMEMORY* stream = FreeImage_OpenMemory(data, size);
  const CBitmap png(FreeImage_LoadFromMemory(FIF_PNG, stream, 0));
  FreeImage_CloseMemory(stream);
  // Converting to 32 bits means every case can be read back as BGRA, whatever depth the PNG was
  // written at.
  return CBitmap(png ? FreeImage_ConvertTo32Bits(png.Get()) : nullptr);
}

struct SFixtureCase {
  const char* file;
  bool alpha;
};

class BmpFixtureTest : public ::testing::TestWithParam<SFixtureCase> {};

TEST_P(BmpFixtureTest, ConvertsToTheColoursItWasMadeOf) {
  const Bytes source = Fixture(GetParam().file);
  ASSERT_FALSE(source.empty()) << GetParam().file;
  // Every fixture, including rgb24 and the 40-byte rle8-info40, must be one that this reader
  // claims rather than FreeImage.
  EXPECT_TRUE(DecodesBmpItself(source));
  SConversionResult result;
  const CBitmap bitmap = ConvertToPng(source, &result);
  ASSERT_TRUE(bitmap) << result.message;
  ASSERT_EQ(FreeImage_GetWidth(bitmap.Get()), 16u);
  ASSERT_EQ(FreeImage_GetHeight(bitmap.Get()), 8u);
  for (unsigned y = 0; y < 8; ++y) {
    const BYTE* line = FreeImage_GetScanLine(bitmap.Get(), static_cast<int>(7 - y));
    for (unsigned x = 0; x < 16; ++x) {
      const BYTE* pixel = line + 4 * x;
      const SRgba actual{pixel[FI_RGBA_RED], pixel[FI_RGBA_GREEN], pixel[FI_RGBA_BLUE],
                         pixel[FI_RGBA_ALPHA]};
      const SRgba expected = Expected(x, y, GetParam().alpha);
      // A fully transparent pixel has no colour to see.
      if (expected.alpha == 0) {
        EXPECT_EQ(actual.alpha, 0) << "at " << x << "," << y;
      } else {
        EXPECT_EQ(actual, expected) << "at " << x << "," << y;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, BmpFixtureTest,
    ::testing::Values(SFixtureCase{"rgb565.bmp", false}, SFixtureCase{"alpha32.bmp", true},
                      SFixtureCase{"rle8.bmp", false}, SFixtureCase{"rle8-info40.bmp", false},
                      SFixtureCase{"rgb24.bmp", false}, SFixtureCase{"palette4.bmp", false}),
    [](const auto& param) {
      std::string name = param.param.file;
      name = name.substr(0, name.find('.'));
      for (char& c : name) {
        c = c == '-' ? '_' : c;
      }
      return name;
    });

// Writes a little-endian 32-bit value, as BMP header fields are stored.
void Put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (unsigned index = 0; index < 4; ++index) {
    bytes[at + index] = static_cast<std::uint8_t>(value >> (8 * index));
  }
}

// Each case breaks one rule in a valid fixture: the conversion is refused
// as damaged, never decoded from bytes outside the file.
TEST(BmpDecoderTest, AFileThatBreaksARuleIsRefusedAsDamaged) {
  struct SCase {
    const char* name;
    const char* file;
    std::function<void(Bytes&)> damage;
  };
  // Header offsets used: 10 the pixels' start, 18 width, 22 height, 28 bit count, 46 colours used,
  // 54 and 58 the red and green masks. 0xF00F is two separate runs of bits; 0x1F0000 lies above
  // bit 16; 17 colours is more than 4 bits can index; 0xFFFFFFF8 is a height of -8, which means
  // top down.
  const SCase cases[] = {
      {"pixels cut short", "rgb565.bmp", [](Bytes& b) { b.resize(b.size() - 40); }},
      {"header cut short", "rgb565.bmp", [](Bytes& b) { b.resize(60); }},
      {"mask with a gap", "rgb565.bmp", [](Bytes& b) { Put32(b, 54, 0xF00F); }},
      {"mask wider than the pixel", "rgb565.bmp", [](Bytes& b) { Put32(b, 54, 0x1F0000); }},
      {"no green mask", "rgb565.bmp", [](Bytes& b) { Put32(b, 58, 0); }},
      {"pixels start in the header", "rgb24.bmp", [](Bytes& b) { Put32(b, 10, 60); }},
      {"pixels start past the end", "rgb24.bmp",
       [](Bytes& b) { Put32(b, 10, static_cast<std::uint32_t>(b.size())); }},
      {"palette larger than the bits index", "palette4.bmp", [](Bytes& b) { Put32(b, 46, 17); }},
      {"bit count the compression can't have", "rle8.bmp", [](Bytes& b) { b[28] = 24; }},
      {"run-length rows top down", "rle8.bmp", [](Bytes& b) { Put32(b, 22, 0xFFFFFFF8); }},
      {"run past its row", "rle8-info40.bmp",
       [](Bytes& b) { b[1078] = 40; }},  // the first run: 40 pixels in a row of 16
      {"run-length codes cut short", "rle8-info40.bmp", [](Bytes& b) { b.resize(1090); }},
      {"zero width", "alpha32.bmp", [](Bytes& b) { Put32(b, 18, 0); }},
  };
  for (const SCase& test : cases) {
    Bytes source = Fixture(test.file);
    ASSERT_FALSE(source.empty()) << test.file;
    test.damage(source);
    SConversionResult result;
    // Each damaged file must give no bitmap and must be reported as corrupt, not as another error.
    EXPECT_FALSE(ConvertToPng(source, &result)) << test.name;
    EXPECT_EQ(result.error, EConversionError::kCorrupt) << test.name << ": " << result.message;
  }
}

// RLE4, which the fixtures' writer does not produce: a 4×2 picture of a
// run, a move and a literal run, the pixels skipped left black.
TEST(BmpDecoderTest, DecodesFourBitRunLengths) {
  // 14 bytes of file header, 40 of info header and two 4-byte palette entries; the codes are
  // appended after these. The fields set: header size 40, width 4, height 2, one plane, 4 bits,
  // compression 2 (RLE4), two colours used.
  Bytes bmp(14 + 40 + 2 * 4);
  bmp[0] = 'B';
  bmp[1] = 'M';
  Put32(bmp, 14, 40);
  Put32(bmp, 18, 4);
  Put32(bmp, 22, 2);
  bmp[26] = 1;
  bmp[28] = 4;
  Put32(bmp, 30, 2);
  Put32(bmp, 46, 2);
  // Palette entries are stored blue, green, red, so the little-endian 0x0000FF puts 0xFF in the
  // blue byte.
  Put32(bmp, 54, 0x0000FF);  // index 0: blue
  Put32(bmp, 58, 0xFF0000);  // index 1: red
  // The pixels start right where the codes will be appended.
  Put32(bmp, 10, static_cast<std::uint32_t>(bmp.size()));
  // Bottom row: three pixels alternating 1, 0, 1, then the end of the row;
  // top row: a move of one pixel right, a literal 1, 1, 0 and the end.
  const Bytes codes = {3, 0x10, 0, 0, 0, 2, 1, 0, 0, 3, 0x11, 0x00, 0, 1};
  bmp.insert(bmp.end(), codes.begin(), codes.end());
  // The file size field, at offset 2.
  Put32(bmp, 2, static_cast<std::uint32_t>(bmp.size()));
  ASSERT_TRUE(DecodesBmpItself(bmp));
  const CBitmap bitmap = DecodeBmp(bmp, 100);
  ASSERT_TRUE(bitmap);
  const auto at = [&](unsigned x, unsigned line) {
    // Three bytes per pixel, because without an alpha mask the decoder allocates 24 bits.
    const BYTE* pixel = FreeImage_GetScanLine(bitmap.Get(), static_cast<int>(line)) + 3 * x;
    return SRgba{pixel[FI_RGBA_RED], pixel[FI_RGBA_GREEN], pixel[FI_RGBA_BLUE], 255};
  };
  constexpr SRgba kBlack{0, 0, 0, 255};
  constexpr SRgba kRgbBlue{0, 0, 255, 255};
  const SRgba bottom[] = {kRed, kRgbBlue, kRed, kBlack};
  const SRgba top[] = {kBlack, kRed, kRed, kRgbBlue};
  for (unsigned x = 0; x < 4; ++x) {
    EXPECT_EQ(at(x, 0), bottom[x]) << x;
    EXPECT_EQ(at(x, 1), top[x]) << x;
  }
}

// 40 with no compression is the plain header FreeImage reads; 12 is an OS/2 header, outside the
// Windows set, so ReadBmpKind gives none.
TEST(BmpDecoderTest, LeavesOs2AndPlainUncompressedBitmapsToFreeImage) {
  Bytes plain = Fixture("rgb24.bmp");
  ASSERT_FALSE(plain.empty());
  Put32(plain, 14, 40);
  EXPECT_FALSE(DecodesBmpItself(plain));
  Put32(plain, 14, 12);
  EXPECT_FALSE(DecodesBmpItself(plain));
}

}  // namespace
}  // namespace NImageHost
