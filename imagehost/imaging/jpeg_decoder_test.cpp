// The direct JPEG path: layouts FreeImage's loader handled (progressive,
// grey, subsampled chroma, reduced decodes), damage, and what the header
// reader takes from the markers.
#include "imagehost/imaging/jpeg_decoder.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "imagehost/imaging/freeimage_bitmap.h"
#include "imagehost/imaging/image_conversion.h"
#include "imagehost/imaging/jpeg_scan_selection.h"
#include "imagehost/testing/conversion_fixtures.h"

namespace NImageHost {
namespace {

// Top left red, top right green, bottom left blue, bottom right yellow; in
// grey, four levels.
constexpr int kColours[4][3] = {{230, 20, 20}, {20, 230, 20}, {20, 20, 230}, {230, 230, 20}};
constexpr int kGreys[4] = {30, 90, 160, 220};

// The picture that Jpeg encodes has four flat quadrants of kColours or kGreys, so a colour can be
// checked at each quadrant's centre, away from the edges where compression and filtering blur.
struct SJpegLayout {
  int width = 160;
  int height = 96;
  bool progressive = false;
  bool grey = false;
  bool subsampled = false;                      // 4:2:0 rather than 4:4:4
  std::vector<std::vector<std::uint8_t>> exif;  // APP1 payloads
  std::vector<std::uint8_t> profile;
};

// Samples go top to bottom, interleaved per pixel: three bytes in kColours' channel order, or one
// grey. They are passed with the layout's options to the shared test encoder.
std::vector<std::uint8_t> Jpeg(const SJpegLayout& layout) {
  const int components = layout.grey ? 1 : 3;
  std::vector<std::uint8_t> samples;
  samples.reserve(static_cast<std::size_t>(layout.width * layout.height * components));
  for (int y = 0; y < layout.height; ++y) {
    for (int x = 0; x < layout.width; ++x) {
      // Quadrant 0 is top left, 1 top right, 2 bottom left and 3 bottom right, matching the rows
      // of kColours; at 160 wide, x from 80 up is the right half.
      const int quadrant = (y >= layout.height / 2 ? 2 : 0) + (x >= layout.width / 2 ? 1 : 0);
      if (layout.grey) {
        samples.push_back(static_cast<std::uint8_t>(kGreys[quadrant]));
        continue;
      }
      for (int channel = 0; channel < 3; ++channel) {
        samples.push_back(static_cast<std::uint8_t>(kColours[quadrant][channel]));
      }
    }
  }
  NTesting::SJpegOptions options;
  options.progressive = layout.progressive;
  options.subsampled = layout.subsampled;
  options.exif = layout.exif;
  options.profile = layout.profile;
  return NTesting::EncodeJpeg(layout.width, layout.height, components, samples, options);
}

// Converts to PNG, which is lossless, so the colours checked come from the decode and resize
// alone.
SConversionResult Convert(const std::vector<std::uint8_t>& bytes, int width,
                          std::string* report = nullptr) {
  SImageRequest request;
  request.path = "fixture.jpg";
  request.format = EImageFormat::kPng;
  request.width = width;
  SConversionLimits limits{};
  limits.maxPixels = 50'000'000;
  // The lambda copies the pointer, so report must outlive the conversion; each line overwrites the
  // one before.
  limits.report = [report](const std::string& line) {
    if (report != nullptr) {
      *report = line;
    }
  };
  return ConvertImage(bytes, request, limits);
}

// The result is converted to 24 bits, so every pixel reads as three bytes whatever depth the PNG
// was written at. The bitmap is null if the stream or the load fails.
CBitmap DecodeResult(const SConversionResult& result) {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  if (!StreamBytes(result.stream.Get(), &data, &size)) {
    return CBitmap();
  }
  FIMEMORY* stream = FreeImage_OpenMemory(const_cast<BYTE*>(data), static_cast<DWORD>(size));
  CBitmap loaded(FreeImage_LoadFromMemory(FIF_PNG, stream, 0));
  FreeImage_CloseMemory(stream);
  return CBitmap(loaded ? FreeImage_ConvertTo24Bits(loaded.Get()) : nullptr);
}

struct SLayoutCase {
  const char* name;
  SJpegLayout layout;
  int width;  // of the result
};

class JpegLayoutTest : public ::testing::TestWithParam<SLayoutCase> {};

TEST_P(JpegLayoutTest, DecodesToTheRightSizeAndColours) {
  const SLayoutCase& test = GetParam();
  const SConversionResult result = Convert(Jpeg(test.layout), test.width);
  ASSERT_EQ(result.error, EConversionError::kNone) << result.message;
  const CBitmap bitmap = DecodeResult(result);
  ASSERT_TRUE(bitmap);
  const int width = test.width;
  // The height keeps the aspect ratio: 96 * 40 / 160 = 24 for the 160x96 layouts at width 40.
  const int height = test.layout.height * width / test.layout.width;
  ASSERT_EQ(FreeImage_GetWidth(bitmap.Get()), static_cast<unsigned>(width));
  ASSERT_EQ(FreeImage_GetHeight(bitmap.Get()), static_cast<unsigned>(height));
  for (int quadrant = 0; quadrant < 4; ++quadrant) {
    // Each quadrant is sampled at its centre, a quarter and three quarters of the way across, far
    // from the boundary where colours mix.
    const int x = quadrant % 2 == 0 ? width / 4 : width * 3 / 4;
    const int y = quadrant < 2 ? height / 4 : height * 3 / 4;
    // FreeImage stores rows bottom up, so row y from the top is scan line height - 1 - y.
    const BYTE* pixel = FreeImage_GetScanLine(bitmap.Get(), height - 1 - y) + x * 3;
    const int got[3] = {pixel[FI_RGBA_RED], pixel[FI_RGBA_GREEN], pixel[FI_RGBA_BLUE]};
    for (int channel = 0; channel < 3; ++channel) {
      const int expected = test.layout.grey ? kGreys[quadrant] : kColours[quadrant][channel];
      // A tolerance of 12 levels covers quantisation and the resize filter; a swapped channel or
      // grey read as colour misses by far more.
      EXPECT_NEAR(got[channel], expected, 12) << "quadrant " << quadrant << " channel " << channel;
    }
  }
}

SJpegLayout Layout(int width, int height, bool progressive, bool grey, bool subsampled) {
  SJpegLayout layout;
  layout.width = width;
  layout.height = height;
  layout.progressive = progressive;
  layout.grey = grey;
  layout.subsampled = subsampled;
  return layout;
}

// By JpegScaleEighths' rule, ProgressiveEighth (1280x768 to 40x24, needing 80x48) decodes at 1/8,
// since 160x96 is enough. BaselineHalf (640x384 to 160x96, needing 320x192) decodes at 4/8, since
// 80 and 160 are too narrow. Enlarged decodes at full size.
INSTANTIATE_TEST_SUITE_P(
    Layouts, JpegLayoutTest,
    ::testing::Values(SLayoutCase{"Progressive", Layout(160, 96, true, false, false), 40},
                      SLayoutCase{"ProgressiveSubsampled", Layout(160, 96, true, false, true), 40},
                      SLayoutCase{"ProgressiveGrey", Layout(160, 96, true, true, false), 40},
                      SLayoutCase{"BaselineGrey", Layout(160, 96, false, true, false), 40},
                      // Reduced decodes: at 1/8 and at 1/2 of the size.
                      SLayoutCase{"ProgressiveEighth", Layout(1280, 768, true, false, true), 40},
                      SLayoutCase{"BaselineHalf", Layout(640, 384, false, false, true), 160},
                      SLayoutCase{"Enlarged", Layout(160, 96, true, false, false), 320}),
    [](const ::testing::TestParamInfo<SLayoutCase>& param) { return param.param.name; });

// Each case damages a 640x384 picture with subsampled chroma, either by cutting it short or by
// overwriting one frame header byte.
struct SDamageCase {
  const char* name;
  bool progressive;
  // The bytes kept from the front of the file, in parts of a thousand; the
  // rest cut off.
  int keptPerMille;
  // A byte overwritten in the frame header (SOF), 0 for none.
  std::uint8_t frameByte;
};

class JpegDamageTest : public ::testing::TestWithParam<SDamageCase> {};

// libjpeg pads a truncated file with grey and carries on; that and its
// errors must come out as damage, reported in one line, and never on stderr.
TEST_P(JpegDamageTest, IsCorruptAndReportedOnlyInTheLog) {
  const SDamageCase& test = GetParam();
  // Width 40 gives 40x24, which needs 80x48, so by JpegScaleEighths' rule the damaged file is
  // decoded at 1/8.
  std::vector<std::uint8_t> bytes = Jpeg(Layout(640, 384, test.progressive, false, true));
  // 500 keeps the first half, which ends inside scan data; 990 drops the last hundredth, and the
  // EOI marker with it.
  bytes.resize(bytes.size() * static_cast<std::size_t>(test.keptPerMille) / 1000);
  if (test.frameByte != 0) {
    // Stopping at i + 5 keeps bytes[i + 4] in range. An SOF0 or SOF2 marker is followed by two
    // length bytes and then the precision.
    for (std::size_t i = 0; i + 5 < bytes.size(); ++i) {
      if (bytes[i] == 0xFF && (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC2)) {
        // 3 bits is not a precision libjpeg decodes, so it stops with an error, where truncation
        // only produced a warning.
        bytes[i + 4] = test.frameByte;  // the sample precision
        break;
      }
    }
  }
  std::string report;
  ::testing::internal::CaptureStderr();
  const SConversionResult result = Convert(bytes, 40, &report);
  // An empty stderr shows that libjpeg's default message output is replaced; what it would have
  // printed must be in report instead.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(result.error, EConversionError::kCorrupt) << result.message;
  // Both the truncation warning and the precision error have to arrive as damage, which makes the
  // summary start with "error: ".
  EXPECT_NE(report.find("error: libjpeg: "), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Damage, JpegDamageTest,
                         ::testing::Values(SDamageCase{"ProgressiveHalf", true, 500, 0},
                                           SDamageCase{"ProgressiveMostly", true, 990, 0},
                                           SDamageCase{"BaselineHalf", false, 500, 0},
                                           SDamageCase{"BadPrecision", false, 1000, 3}),
                         [](const ::testing::TestParamInfo<SDamageCase>& param) {
                           return param.param.name;
                         });

// stored is the size in the file, target the upright result, and eighths the expected numerator
// over 8.
struct SScaleCase {
  SSize stored;
  int orientation;
  SSize target;
  unsigned eighths;
};

class JpegScaleTest : public ::testing::TestWithParam<SScaleCase> {};

// For example, 3840x2160 to 320x180 needs 640x360: 1/8 gives 480 wide, too few, while 2/8 gives
// 960x540, so the answer is 2.
TEST_P(JpegScaleTest, LeavesTheFilterTwiceTheTarget) {
  const SScaleCase& test = GetParam();
  SSourceHeader header;
  header.stored = test.stored;
  header.orientation = test.orientation;
  EXPECT_EQ(JpegScaleEighths(header, test.target), test.eighths);
}

// With orientation 6, a target of 640x853 is turned to 853x640 and needs 1706x1280. 2/8 of
// 4032x3024 is 1008x756, too small, and 4/8 is 2016x1512, so the answer is 4. A target larger than
// twice the source gets 8.
INSTANTIATE_TEST_SUITE_P(Scales, JpegScaleTest,
                         ::testing::Values(SScaleCase{{5640, 3172}, 1, {320, 180}, 1},
                                           SScaleCase{{3840, 2160}, 1, {320, 180}, 2},
                                           SScaleCase{{4032, 3024}, 1, {320, 240}, 2},
                                           // Upright 3024x4032: the stored sides are compared with
                                           // the target's turned.
                                           SScaleCase{{4032, 3024}, 6, {240, 320}, 2},
                                           SScaleCase{{4032, 3024}, 6, {640, 853}, 4},
                                           // Both sides must reach twice the target.
                                           SScaleCase{{4000, 1000}, 1, {500, 200}, 4},
                                           SScaleCase{{800, 600}, 1, {400, 300}, 8},
                                           SScaleCase{{800, 600}, 1, {1600, 1200}, 8}));

// The APP1 payload is the Exif identifier and its two zero bytes, then a TIFF header and one
// directory holding Model and Orientation, in the chosen byte order.
std::vector<std::uint8_t> ExifWithOrientation(bool bigEndian, int orientation) {
  std::vector<std::uint8_t> exif = {'E', 'x', 'i', 'f', 0, 0};
  // put16 writes the high byte first for "MM" and the low byte first for "II".
  const auto put16 = [&](unsigned value) {
    const std::uint8_t high = static_cast<std::uint8_t>(value >> 8);
    const std::uint8_t low = static_cast<std::uint8_t>(value);
    exif.insert(exif.end(), bigEndian ? std::initializer_list<std::uint8_t>{high, low}
                                      : std::initializer_list<std::uint8_t>{low, high});
  };
  // For example, put32(8) writes 00 00 00 08 big endian and 08 00 00 00 little endian.
  const auto put32 = [&](unsigned value) {
    if (bigEndian) {
      put16(value >> 16);
      put16(value & 0xFFFF);
    } else {
      put16(value & 0xFFFF);
      put16(value >> 16);
    }
  };
  exif.push_back(bigEndian ? 'M' : 'I');
  exif.push_back(bigEndian ? 'M' : 'I');
  // 42 marks a TIFF header. The 8 after it is the directory's offset from the start of the header,
  // which is just past the header itself.
  put16(42);
  put32(8);
  put16(2);  // entries: Model, then Orientation
  // Model has type 2 (ASCII) and count 4. Four bytes fit in the entry's value field, so "Cam" and
  // its NUL go there instead of an offset.
  put16(0x0110);
  put16(2);
  put32(4);
  exif.insert(exif.end(), {'C', 'a', 'm', 0});
  // Orientation has type 3 (SHORT) and count 1. The value fills the field's first two bytes, and
  // put16(0) pads the rest.
  put16(0x0112);
  put16(3);
  put32(1);
  put16(static_cast<unsigned>(orientation));
  put16(0);
  // A next-directory offset of 0 means there are no further directories.
  put32(0);
  return exif;
}

TEST(JpegHeaderTest, ReadsTheOrientationInEitherByteOrderAndTheProfileAcrossSegments) {
  // Over one segment's capacity, so that it is written in two.
  std::vector<std::uint8_t> profile(70'000);
  for (std::size_t i = 0; i < profile.size(); ++i) {
    // i * 7 alone would repeat every 256 bytes, and adding i / 251 shifts the pattern, so a
    // segment joined at the wrong offset is unlikely to match.
    profile[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  }
  for (const bool bigEndian : {false, true}) {
    SJpegLayout layout;
    // Each byte order carries its own value, 3 or 8, so a test that passes reads each value in its
    // own order.
    layout.exif = {ExifWithOrientation(bigEndian, bigEndian ? 8 : 3)};
    layout.profile = profile;
    const std::optional<SSourceHeader> header = ReadJpegHeader(Jpeg(layout));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->stored.width, 160u);
    EXPECT_EQ(header->stored.height, 96u);
    EXPECT_EQ(header->orientation, bigEndian ? 8 : 3);
    EXPECT_EQ(header->profile, profile);
  }
}

TEST(JpegHeaderTest, IgnoresAnOrientationOutOfRangeOrOfTheWrongType) {
  SJpegLayout layout;
  // 9 is past EXIF's eight orientations, so the default of 1 stays.
  layout.exif = {ExifWithOrientation(false, 9)};
  std::optional<SSourceHeader> header = ReadJpegHeader(Jpeg(layout));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->orientation, 1);

  std::vector<std::uint8_t> exif = ExifWithOrientation(false, 6);
  // The offsets are 6 for the Exif identifier, 8 for the TIFF header, 2 for the entry count, 12
  // for the Model entry and 2 for Orientation's tag. That lands on the low byte of its type,
  // little endian.
  exif[6 + 8 + 2 + 12 + 2] = 4;  // Orientation's type: LONG
  layout.exif = {exif};
  header = ReadJpegHeader(Jpeg(layout));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->orientation, 1);
}

// bytes decoded by libjpeg at 1/8 of their size, as packed rows.
std::vector<std::uint8_t> EighthSize(const std::vector<std::uint8_t>& bytes, bool smoothing) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  // jpeg_start_decompress sets output_width and output_height to the size at scale_num over
  // scale_denom, rounded up.
  info.scale_num = 1;
  info.scale_denom = 8;
  // Smoothing is off for the copy without AC scans, where it would estimate the dropped
  // coefficients, and on for the whole file.
  info.do_block_smoothing = smoothing ? TRUE : FALSE;
  jpeg_start_decompress(&info);
  const std::size_t stride =
      std::size_t{info.output_width} * static_cast<std::size_t>(info.output_components);
  std::vector<std::uint8_t> pixels(stride * info.output_height);
  // Each jpeg_read_scanlines call advances output_scanline, so every row lands in its own slot.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels.data() + stride * info.output_scanline;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return pixels;
}

TEST(JpegScanSelectionTest, DecodesAtAnEighthToTheSamePixelsWithoutTheAcScans) {
  for (const bool subsampled : {false, true}) {
    const std::vector<std::uint8_t> full = Jpeg(Layout(640, 384, true, false, subsampled));
    // The copy keeps SOI, every marker segment, the scans whose spectral selection starts at 0,
    // and EOI; it must be non-empty and smaller.
    const std::vector<std::uint8_t> dc = WithoutAcScans(full);
    ASSERT_FALSE(dc.empty());
    EXPECT_LT(dc.size(), full.size());
    // Equal bytes show the dropped AC scans leave the 1/8 decode unchanged, both with and without
    // subsampled chroma.
    EXPECT_EQ(EighthSize(dc, false), EighthSize(full, true)) << "subsampled " << subsampled;
  }
}

// Anything but a whole progressive file is left to libjpeg, which reports
// what is wrong with it.
TEST(JpegScanSelectionTest, LeavesOtherFilesWhole) {
  const std::vector<std::uint8_t> progressive = Jpeg(Layout(640, 384, true, false, true));
  const auto cut = [&](std::size_t size) {
    return std::vector<std::uint8_t>(progressive.begin(),
                                     progressive.begin() + static_cast<std::ptrdiff_t>(size));
  };
  std::vector<std::uint8_t> badLength = progressive;
  // Bytes 2 and 3 are the first marker and 4 and 5 its length; a high byte of 0xFF makes that
  // length at least 65280.
  badLength[4] = 0xFF;  // the first segment's length, past the end
  // The baseline file stops at its SOF0. Without EOI the walk runs off the end, and the half
  // file's scan data finds no marker before the end. 3 bytes is under the 4 needed, and an empty
  // file has no SOI.
  const std::vector<std::vector<std::uint8_t>> others = {
      Jpeg(Layout(640, 384, false, false, true)),  // baseline
      cut(progressive.size() - 2),                 // no EOI
      cut(progressive.size() / 2),                 // ends within a scan
      cut(3),
      badLength,
      {}};
  for (std::size_t i = 0; i < others.size(); ++i) {
    EXPECT_TRUE(WithoutAcScans(others[i]).empty()) << "case " << i;
  }
}

}  // namespace
}  // namespace NImageHost
