/*
 * Builds the image bytes the conversion tests use: one picture in four quadrants, counted from the
 * top left as red, green, blue and a fourth that is opaque yellow or, with clear set, fully
 * transparent, rendered into many pixel layouts and encoded through FreeImage, libjpeg or a
 * hand-built PNG. Quadrant, Colour and At define the picture; each builder walks it top down while
 * writing FreeImage's bottom-up scanlines, and EncodeBitmap turns a bitmap into file bytes. The
 * public makers call InitialiseFreeImage before touching FreeImage, and ConvertFixture runs
 * ConvertImage on a result with fixed limits.
 */
#include "imagehost/testing/conversion_fixtures.h"

#include <FreeImage.h>
#include <jpeglib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "imagehost/imaging/freeimage_bitmap.h"
#include "imagehost/imaging/freeimage_setup.h"

namespace NImageHost::NTesting {
namespace {

struct SRgba {
  BYTE red, green, blue, alpha;
};

// Numbers quadrants 0 top left, 1 top right, 2 bottom left, 3 bottom right; a pixel exactly at
// half the width or height falls in the right or bottom half.
int Quadrant(int x, int y) {
  return (y >= kFixtureHeight / 2 ? 2 : 0) + (x >= kFixtureWidth / 2 ? 1 : 0);
}

// Only quadrant 3 depends on clear: transparent black with it, opaque yellow without; the first
// three are always opaque.
SRgba Colour(int quadrant, bool clear) {
  constexpr SRgba kColours[] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
  if (quadrant < 3) {
    return kColours[quadrant];
  }
  return clear ? SRgba{0, 0, 0, 0} : SRgba{255, 255, 0, 255};
}

// The upright picture's pixel at x, y counted from the top left.
SRgba At(int x, int y, bool clear) {
  return Colour(Quadrant(x, y), clear);
}

// A standard bitmap of the picture; FreeImage's rows run bottom up.
CBitmap Picture(int bpp, bool clear) {
  // bpp is 24 or 32; at 24 no alpha byte is written, so clear changes nothing. Row y from the top
  // goes to scanline height-1-y, and channels go through FI_RGBA_* because FreeImage's byte order
  // differs from SRgba's.
  CBitmap bitmap(FreeImage_Allocate(kFixtureWidth, kFixtureHeight, bpp));
  const int bytes = bpp / 8;
  for (int y = 0; y < kFixtureHeight; ++y) {
    BYTE* line = FreeImage_GetScanLine(bitmap.Get(), kFixtureHeight - 1 - y);
    for (int x = 0; x < kFixtureWidth; ++x) {
      const SRgba colour = At(x, y, clear);
      line[x * bytes + FI_RGBA_RED] = colour.red;
      line[x * bytes + FI_RGBA_GREEN] = colour.green;
      line[x * bytes + FI_RGBA_BLUE] = colour.blue;
      if (bytes == 4) {
        line[x * bytes + FI_RGBA_ALPHA] = colour.alpha;
      }
    }
  }
  return bitmap;
}

template <typename TPixel>
CBitmap Picture16(FREE_IMAGE_TYPE type, bool clear) {
  CBitmap bitmap(FreeImage_AllocateT(type, kFixtureWidth, kFixtureHeight));
  for (int y = 0; y < kFixtureHeight; ++y) {
    auto* line =
        reinterpret_cast<TPixel*>(FreeImage_GetScanLine(bitmap.Get(), kFixtureHeight - 1 - y));
    for (int x = 0; x < kFixtureWidth; ++x) {
      const SRgba colour = At(x, y, clear);
      // Multiplying by 257 maps 8-bit values exactly onto the 16-bit range: 0 stays 0 and 255
      // becomes 65535.
      line[x].red = static_cast<WORD>(colour.red * 257);
      line[x].green = static_cast<WORD>(colour.green * 257);
      line[x].blue = static_cast<WORD>(colour.blue * 257);
      // Only the eight-byte FIRGBA16 pixel has an alpha; FIRGB16's six bytes take none.
      if constexpr (sizeof(TPixel) == 8) {
        line[x].alpha = static_cast<WORD>(colour.alpha * 257);
      }
    }
  }
  return bitmap;
}

// An 8-bit palette image: entries 0..3 the quadrants' colours.
CBitmap PalettePicture(bool clear) {
  CBitmap bitmap(FreeImage_Allocate(kFixtureWidth, kFixtureHeight, 8));
  // Palette entry q is quadrant q's colour and each pixel stores its quadrant's number, so the
  // index alone fixes the colour; RGBQUAD puts blue first.
  RGBQUAD* palette = FreeImage_GetPalette(bitmap.Get());
  for (int q = 0; q < 4; ++q) {
    const SRgba colour = Colour(q, clear);
    palette[q] = RGBQUAD{colour.blue, colour.green, colour.red, 0};
  }
  for (int y = 0; y < kFixtureHeight; ++y) {
    BYTE* line = FreeImage_GetScanLine(bitmap.Get(), kFixtureHeight - 1 - y);
    for (int x = 0; x < kFixtureWidth; ++x) {
      line[x] = static_cast<BYTE>(Quadrant(x, y));
    }
  }
  // Entries 0 to 2 stay opaque and entry 3 is fully transparent, so only the fourth quadrant is
  // clear.
  if (clear) {
    BYTE table[4] = {255, 255, 255, 0};
    FreeImage_SetTransparencyTable(bitmap.Get(), table, 4);
  }
  return bitmap;
}

CBitmap GreyPicture() {
  CBitmap bitmap(FreeImage_Allocate(kFixtureWidth, kFixtureHeight, 8));
  RGBQUAD* palette = FreeImage_GetPalette(bitmap.Get());
  // An identity grey ramp: index i shows grey level i, so each pixel's GreyLevel value is its
  // brightness.
  for (int i = 0; i < 256; ++i) {
    palette[i] = RGBQUAD{static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0};
  }
  for (int y = 0; y < kFixtureHeight; ++y) {
    BYTE* line = FreeImage_GetScanLine(bitmap.Get(), kFixtureHeight - 1 - y);
    for (int x = 0; x < kFixtureWidth; ++x) {
      line[x] = static_cast<BYTE>(GreyLevel(Quadrant(x, y)));
    }
  }
  return bitmap;
}

// Most significant byte first: 0x01020304 becomes 01 02 03 04.
void PutBig32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

void PutChunk(std::vector<std::uint8_t>& png, const char* type,
              const std::vector<std::uint8_t>& body) {
  PutBig32(png, static_cast<std::uint32_t>(body.size()));
  // The CRC covers the chunk type and body but not the length, so it starts just after the length
  // written above.
  const std::size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), body.begin(), body.end());
  PutBig32(png, static_cast<std::uint32_t>(
                    crc32(0, png.data() + start, static_cast<uInt>(png.size() - start))));
}

// FreeImage writes no grey-and-alpha PNG (colour type 4), so it is written
// here: the grey levels, the fourth quadrant fully transparent.
std::vector<std::uint8_t> GreyAlphaPng() {
  std::vector<std::uint8_t> rows;
  for (int y = 0; y < kFixtureHeight; ++y) {
    // Every scanline opens with its filter byte; then two bytes per pixel, grey then alpha (0 in
    // quadrant 3, else 255).
    rows.push_back(0);  // no filter
    for (int x = 0; x < kFixtureWidth; ++x) {
      const int q = Quadrant(x, y);
      rows.push_back(static_cast<std::uint8_t>(GreyLevel(q)));
      rows.push_back(q == 3 ? 0 : 255);
    }
  }
  // compressBound sizes a buffer compress can fill; its zlib stream is what IDAT holds, and the
  // vector is cut to the bytes used.
  std::vector<std::uint8_t> packed(compressBound(static_cast<uLong>(rows.size())));
  uLongf packedSize = static_cast<uLongf>(packed.size());
  compress(packed.data(), &packedSize, rows.data(), static_cast<uLong>(rows.size()));
  packed.resize(packedSize);

  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  PutBig32(header, kFixtureWidth);
  PutBig32(header, kFixtureHeight);
  // Bit depth 8, colour type 4 (grey and alpha), then compression, filter and interlace methods 0.
  header.insert(header.end(), {8, 4, 0, 0, 0});
  PutChunk(png, "IHDR", header);
  PutChunk(png, "IDAT", packed);
  PutChunk(png, "IEND", {});
  return png;
}

// A small but well-formed colour profile (version 2.1, D50, one white point
// tag): libpng drops profiles it finds malformed, and readers look at the
// colour space.
std::vector<std::uint8_t> Profile(const char* space) {
  constexpr std::uint8_t kD50[12] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
  // Exactly 164 bytes: the one tag's data starts at 144 with its type, kD50's 12 bytes follow at
  // 152, and so it ends at 164, the buffer's end.
  std::vector<std::uint8_t> profile(164, 0);
  profile[3] = 164;
  profile[8] = 2;
  profile[9] = 0x10;
  std::memcpy(&profile[12], "mntr", 4);
  // space must be four characters, padded as "RGB " is; it fills the colour-space field that
  // readers check.
  std::memcpy(&profile[16], space, 4);
  std::memcpy(&profile[20], "XYZ ", 4);
  std::memcpy(&profile[36], "acsp", 4);
  std::memcpy(&profile[68], kD50, 12);
  profile[131] = 1;  // one tag: the white point, at 144, 20 bytes
  std::memcpy(&profile[132], "wtpt", 4);
  profile[139] = 144;
  profile[143] = 20;
  std::memcpy(&profile[144], "XYZ ", 4);
  std::memcpy(&profile[152], kD50, 12);
  return profile;
}

// FreeImage writes JPEG only from RGB or grey pixels; libjpeg writes this
// one directly.
std::vector<std::uint8_t> CmykJpeg() {
  std::vector<std::uint8_t> samples;
  samples.reserve(std::size_t{kFixtureWidth} * kFixtureHeight * 4);
  for (int y = 0; y < kFixtureHeight; ++y) {
    for (int x = 0; x < kFixtureWidth; ++x) {
      // Inverted CMYK: 255 is no ink.
      const SRgba colour = At(x, y, false);
      // Read as inverted CMYK, red's 255, 0, 0 means no cyan, full magenta, full yellow and no
      // black, which shows red; the other quadrants keep their colours the same way.
      samples.insert(samples.end(), {colour.red, colour.green, colour.blue, 255});
    }
  }
  SJpegOptions options;
  options.profile = Profile("CMYK");
  return EncodeJpeg(kFixtureWidth, kFixtureHeight, 4, samples, options);
}

// Two pages or frames, the second all black, through a file: FreeImage
// builds multi-page images only there.
std::vector<std::uint8_t> TwoPages(FREE_IMAGE_FORMAT format, CBitmap first) {
  // The process id keeps parallel test processes off each other's file; the extension follows the
  // format.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("quarvo-fixture-" + std::to_string(getpid()) + (format == FIF_GIF ? ".gif" : ".tiff"));
  FIMULTIBITMAP* pages = FreeImage_OpenMultiBitmap(format, path.c_str(), TRUE, FALSE, FALSE);
  CBitmap black(FreeImage_Allocate(kFixtureWidth, kFixtureHeight,
                                   static_cast<int>(FreeImage_GetBPP(first.Get()))));
  // The black page takes first's bit depth; at 8 bits its palette is set all black so that every
  // index shows black.
  if (FreeImage_GetBPP(first.Get()) == 8) {
    RGBQUAD* palette = FreeImage_GetPalette(black.Get());
    std::fill(palette, palette + 256, RGBQUAD{0, 0, 0, 0});
  }
  FreeImage_AppendPage(pages, first.Get());
  FreeImage_AppendPage(pages, black.Get());
  FreeImage_CloseMultiBitmap(pages, 0);
  // Read back only after FreeImage_CloseMultiBitmap has written both pages; the temporary file is
  // then removed.
  std::ifstream file(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return bytes;
}

// Declared ahead because GifWithSmallFrame uses it before its definition below SetTag.
void SetShort(FIBITMAP* bitmap, const char* key, WORD value);

// The frame is placed with GIF's own animation fields, which FreeImage's
// GIF encoder writes from these tags.
std::vector<std::uint8_t> GifWithSmallFrame() {
  // A half-size frame whose every pixel is index 0, green; placed at half the width and at the top
  // of a full-size logical screen, it covers exactly the top-right quadrant, which is green in the
  // picture.
  CBitmap frame(FreeImage_Allocate(kFixtureWidth / 2, kFixtureHeight / 2, 8));
  RGBQUAD* palette = FreeImage_GetPalette(frame.Get());
  palette[0] = RGBQUAD{0, 255, 0, 0};
  for (int y = 0; y < kFixtureHeight / 2; ++y) {
    std::fill_n(FreeImage_GetScanLine(frame.Get(), y), kFixtureWidth / 2, BYTE{0});
  }
  SetShort(frame.Get(), "LogicalWidth", kFixtureWidth);
  SetShort(frame.Get(), "LogicalHeight", kFixtureHeight);
  SetShort(frame.Get(), "FrameLeft", kFixtureWidth / 2);
  SetShort(frame.Get(), "FrameTop", 0);
  return EncodeBitmap(frame.Get(), FIF_GIF);
}

CBitmap HdrPicture() {
  CBitmap bitmap(FreeImage_AllocateT(FIT_RGBF, kFixtureWidth, kFixtureHeight));
  for (int y = 0; y < kFixtureHeight; ++y) {
    auto* line =
        reinterpret_cast<FIRGBF*>(FreeImage_GetScanLine(bitmap.Get(), kFixtureHeight - 1 - y));
    for (int x = 0; x < kFixtureWidth; ++x) {
      // Well above 1, as an HDR scene's highlights are: a plain conversion
      // would clip them all to white.
      const SRgba colour = At(x, y, false);
      // Each channel c becomes c/255*6+0.05: 255 gives 6.05 and 0 gives 0.05, so no channel is
      // zero and full ones sit far above 1.
      line[x] = FIRGBF{colour.red / 255.0f * 6.0f + 0.05f, colour.green / 255.0f * 6.0f + 0.05f,
                       colour.blue / 255.0f * 6.0f + 0.05f};
    }
  }
  return bitmap;
}

// Appends EXIF bytes, big-endian; offsets inside count from the TIFF header's 'MM', so the first
// directory's offset 8 lies just past that header.
class CExifWriter {
 public:
  // Big-endian TIFF structure after "Exif\0\0".
  CExifWriter() : m_bytes{'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8} {}
  void Put16(std::uint32_t value) {
    m_bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    m_bytes.push_back(static_cast<std::uint8_t>(value));
  }
  void Put32(std::uint32_t value) {
    Put16(value >> 16);
    Put16(value & 0xFFFF);
  }
  // One 12-byte directory entry. A SHORT sits in the first two bytes of the four-byte value field,
  // so shortValue writes it and then two bytes of padding.
  void Entry(std::uint32_t tag, std::uint32_t type, std::uint32_t count, std::uint32_t value,
             bool shortValue = false) {
    Put16(tag);
    Put16(type);
    Put32(count);
    if (shortValue) {
      Put16(value);
      Put16(0);
    } else {
      Put32(value);
    }
  }
  std::vector<std::uint8_t>& Bytes() { return m_bytes; }

 private:
  std::vector<std::uint8_t> m_bytes;
};

std::vector<std::uint8_t> ExifBlock(int orientation, bool gps) {
  CExifWriter exif;
  // Offsets follow from the sizes: the directory at 8, its count and two 12-byte entries reach 34,
  // the next-directory link 38, where the GPS directory starts; its count and three entries reach
  // 76, its link 80, where the latitude lies. Without gps the directory holds the orientation
  // alone.
  exif.Put16(gps ? 2 : 1);
  exif.Entry(0x0112, 3, 1, static_cast<std::uint32_t>(orientation), true);
  if (gps) {
    exif.Entry(0x8825, 4, 1, 38);  // the GPS directory, after this one
  }
  exif.Put32(0);
  if (gps) {
    exif.Put16(3);
    exif.Entry(0x0000, 1, 4, 0x02030000);  // version 2.3.0.0
    exif.Entry(0x0001, 2, 2, 0x4E000000);  // "N"
    exif.Entry(0x0002, 5, 3, 80);          // the latitude, after this directory
    exif.Put32(0);
    // Three rationals, each a numerator then a denominator of 1.
    for (const std::uint32_t part : {48u, 51u, 30u}) {  // 48 deg 51' 30"
      exif.Put32(part);
      exif.Put32(1);
    }
  }
  return exif.Bytes();
}

// count values of the type, length bytes in all.
void SetTag(FIBITMAP* bitmap, FREE_IMAGE_MDMODEL model, const char* key, FREE_IMAGE_MDTYPE type,
            const void* value, std::size_t count, std::size_t length, WORD id = 0) {
  // count is the number of values and length their total bytes; id stays 0 unless a caller passes
  // one, as the IPTC by-line does.
  FITAG* tag = FreeImage_CreateTag();
  FreeImage_SetTagKey(tag, key);
  FreeImage_SetTagID(tag, id);
  FreeImage_SetTagType(tag, type);
  FreeImage_SetTagCount(tag, static_cast<DWORD>(count));
  FreeImage_SetTagLength(tag, static_cast<DWORD>(length));
  FreeImage_SetTagValue(tag, value);
  FreeImage_SetMetadata(model, bitmap, key, tag);
  FreeImage_DeleteTag(tag);
}

void SetShort(FIBITMAP* bitmap, const char* key, WORD value) {
  // A single SHORT of two bytes, under FIMD_ANIMATION.
  SetTag(bitmap, FIMD_ANIMATION, key, FIDT_SHORT, &value, 1, sizeof(value));
}

void SetText(FIBITMAP* bitmap, FREE_IMAGE_MDMODEL model, const char* key, const std::string& text,
             WORD id = 0) {
  // Count and length both include the terminating NUL: "abc" is stored as 4 bytes.
  SetTag(bitmap, model, key, FIDT_ASCII, text.c_str(), text.size() + 1, text.size() + 1, id);
}

// The picture stored so that the orientation's transform shows it upright.
CBitmap OrientedPicture(int orientation) {
  // Orientations 5 to 8 transpose, so the stored bitmap is the picture's height wide and width
  // high.
  const bool swapped = orientation >= 5;
  const int width = swapped ? kFixtureHeight : kFixtureWidth;
  const int height = swapped ? kFixtureWidth : kFixtureHeight;
  CBitmap bitmap(FreeImage_Allocate(width, height, 24));
  const int shownWidth = kFixtureWidth;
  const int shownHeight = kFixtureHeight;
  for (int r = 0; r < height; ++r) {
    BYTE* line = FreeImage_GetScanLine(bitmap.Get(), height - 1 - r);
    for (int c = 0; c < width; ++c) {
      // Where stored column c, row r is shown (EXIF's definitions).
      int x = c;
      int y = r;
      // Maps stored column c, row r to the upright pixel it shows. Under 6, stored (0, 0) shows at
      // x = width-1, y = 0, the top right, so it takes green; 1 and any value outside 2 to 8 keep
      // the mapping as is.
      switch (orientation) {
        case 2:
          x = shownWidth - 1 - c;
          break;
        case 3:
          x = shownWidth - 1 - c;
          y = shownHeight - 1 - r;
          break;
        case 4:
          y = shownHeight - 1 - r;
          break;
        case 5:
          x = r;
          y = c;
          break;
        case 6:
          x = shownWidth - 1 - r;
          y = c;
          break;
        case 7:
          x = shownWidth - 1 - r;
          y = shownHeight - 1 - c;
          break;
        case 8:
          x = r;
          y = shownHeight - 1 - c;
          break;
        default:
          break;
      }
      const SRgba colour = At(x, y, false);
      line[c * 3 + FI_RGBA_RED] = colour.red;
      line[c * 3 + FI_RGBA_GREEN] = colour.green;
      line[c * 3 + FI_RGBA_BLUE] = colour.blue;
    }
  }
  return bitmap;
}

void SetExif(FIBITMAP* bitmap, const std::vector<std::uint8_t>& exif) {
  // The whole block, "Exif" header included, goes in as raw EXIF bytes.
  SetTag(bitmap, FIMD_EXIF_RAW, "ExifRaw", FIDT_BYTE, exif.data(), exif.size(), exif.size());
}

}  // namespace

// samples holds height rows of width*components bytes, top row first; 1 component is read as grey,
// 4 as CMYK, any other count as RGB. Returns the whole file from libjpeg's memory destination.
std::vector<std::uint8_t> EncodeJpeg(int width, int height, int components,
                                     const std::vector<std::uint8_t>& samples,
                                     const SJpegOptions& options) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = components;
  info.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&info);
  // Quality 95, with baseline-compatible quantisation tables forced.
  jpeg_set_quality(&info, 95, TRUE);
  // libjpeg's defaults sample the first component 2x2; 1x1 keeps every component at full
  // resolution.
  if (!options.subsampled) {
    info.comp_info[0].h_samp_factor = 1;
    info.comp_info[0].v_samp_factor = 1;
  }
  if (options.progressive) {
    jpeg_simple_progression(&info);
  }
  // Markers go after jpeg_start_compress and before the first scanline, so the EXIF payloads (as
  // APP1) and the profile are written here.
  jpeg_start_compress(&info, TRUE);
  for (const auto& payload : options.exif) {
    jpeg_write_marker(&info, JPEG_APP0 + 1, payload.data(), static_cast<unsigned>(payload.size()));
  }
  if (!options.profile.empty()) {
    jpeg_write_icc_profile(&info, options.profile.data(),
                           static_cast<unsigned>(options.profile.size()));
  }
  const std::size_t rowSize =
      static_cast<std::size_t>(width) * static_cast<std::size_t>(components);
  std::vector<JSAMPLE> row(rowSize);
  while (info.next_scanline < info.image_height) {
    const auto* first = samples.data() + info.next_scanline * rowSize;
    // Copied into a writable row because jpeg_write_scanlines takes non-const rows.
    std::copy(first, first + rowSize, row.begin());
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // The memory destination's buffer is copied out and then released with free.
  std::vector<std::uint8_t> bytes(buffer, buffer + size);
  std::free(buffer);
  return bytes;
}

// A readable name per source kind; "?" covers a value outside the enumeration.
std::string KindName(ESourceKind kind) {
  switch (kind) {
    case ESourceKind::kRgb8:
      return "Rgb8Png";
    case ESourceKind::kRgba8:
      return "Rgba8Png";
    case ESourceKind::kRgb16:
      return "Rgb16Png";
    case ESourceKind::kRgba16:
      return "Rgba16Png";
    case ESourceKind::kGrey:
      return "GreyPng";
    case ESourceKind::kGreyAlpha:
      return "GreyAlphaPng";
    case ESourceKind::kPaletteClear:
      return "PaletteWithClearEntryPng";
    case ESourceKind::kCmykJpeg:
      return "CmykJpeg";
    case ESourceKind::kAnimatedGif:
      return "AnimatedGif";
    case ESourceKind::kGifSmallFrame:
      return "GifWithASmallFirstFrame";
    case ESourceKind::kMultiPageTiff:
      return "MultiPageTiff";
    case ESourceKind::kWebpAlpha:
      return "WebpWithAlpha";
    case ESourceKind::kFloatHdr:
      return "FloatHdr";
  }
  return "?";
}

// 40, 100, 160 and 220 for quadrants 0 to 3: distinct and 60 apart.
int GreyLevel(int quadrant) {
  return 40 + 60 * quadrant;
}

std::vector<std::uint8_t> MakeSource(ESourceKind kind) {
  InitialiseFreeImage();
  // The alpha kinds pass clear, so their fourth quadrant is transparent; the WebP is lossless, so
  // its pixels come back exactly; the animated GIF and the TIFF add an all-black second page. A
  // value outside the enumeration yields no bytes.
  switch (kind) {
    case ESourceKind::kRgb8:
      return EncodeBitmap(Picture(24, false).Get(), FIF_PNG);
    case ESourceKind::kRgba8:
      return EncodeBitmap(Picture(32, true).Get(), FIF_PNG);
    case ESourceKind::kRgb16:
      return EncodeBitmap(Picture16<FIRGB16>(FIT_RGB16, false).Get(), FIF_PNG);
    case ESourceKind::kRgba16:
      return EncodeBitmap(Picture16<FIRGBA16>(FIT_RGBA16, true).Get(), FIF_PNG);
    case ESourceKind::kGrey:
      return EncodeBitmap(GreyPicture().Get(), FIF_PNG);
    case ESourceKind::kGreyAlpha:
      return GreyAlphaPng();
    case ESourceKind::kPaletteClear:
      return EncodeBitmap(PalettePicture(true).Get(), FIF_PNG);
    case ESourceKind::kCmykJpeg:
      return CmykJpeg();
    case ESourceKind::kAnimatedGif:
      return TwoPages(FIF_GIF, PalettePicture(false));
    case ESourceKind::kGifSmallFrame:
      return GifWithSmallFrame();
    case ESourceKind::kMultiPageTiff:
      return TwoPages(FIF_TIFF, Picture(24, false));
    case ESourceKind::kWebpAlpha:
      return EncodeBitmap(Picture(32, true).Get(), FIF_WEBP, WEBP_LOSSLESS);
    case ESourceKind::kFloatHdr:
      return EncodeBitmap(HdrPicture().Get(), FIF_HDR);
  }
  return {};
}

std::vector<std::uint8_t> MakeOrientedJpeg(int orientation) {
  InitialiseFreeImage();
  // The stored pixels are laid out so that applying the EXIF orientation shows the upright
  // picture; the block holds the orientation alone.
  const CBitmap picture = OrientedPicture(orientation);
  SetExif(picture.Get(), ExifBlock(orientation, false));
  return EncodeBitmap(picture.Get(), FIF_JPEG, 95);
}

std::vector<std::uint8_t> MakeJpegWithMetadata() {
  InitialiseFreeImage();
  // Orientation 6 with a GPS directory, a comment, an XMP packet, an IPTC by-line and an RGB ICC
  // profile, one of each kind of metadata this JPEG can carry.
  const CBitmap picture = OrientedPicture(6);
  SetExif(picture.Get(), ExifBlock(6, true));
  SetText(picture.Get(), FIMD_COMMENTS, "Comment", "Created with GIMP");
  SetText(picture.Get(), FIMD_XMP, "XMLPacket",
          "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
          "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
          "xmlns:dc='http://purl.org/dc/elements/1.1/' dc:format='image/jpeg'/></rdf:RDF>"
          "</x:xmpmeta><?xpacket end='w'?>");
  SetText(picture.Get(), FIMD_IPTC, "By-line", "A Photographer", 0x0250);
  std::vector<std::uint8_t> profile = Profile("RGB ");
  FreeImage_CreateICCProfile(picture.Get(), profile.data(), static_cast<long>(profile.size()));
  return EncodeBitmap(picture.Get(), FIF_JPEG, 95);
}

std::vector<std::uint8_t> MakeTiffWithExif() {
  std::vector<std::uint8_t> jpeg = MakeJpegWithMetadata();
  // The stream reads jpeg's bytes in place, so jpeg must outlive it; the TIFF is encoded from
  // whatever FreeImage loaded from the JPEG.
  FIMEMORY* stream = FreeImage_OpenMemory(jpeg.data(), static_cast<DWORD>(jpeg.size()));
  const CBitmap photo(FreeImage_LoadFromMemory(FIF_JPEG, stream, 0));
  FreeImage_CloseMemory(stream);
  return EncodeBitmap(photo.Get(), FIF_TIFF);
}

// No bytes for a null bitmap, a failed save or memory that can't be acquired; the acquired pointer
// belongs to the stream, so the bytes are copied before it is closed.
std::vector<std::uint8_t> EncodeBitmap(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, int flags) {
  std::vector<std::uint8_t> bytes;
  FIMEMORY* stream = FreeImage_OpenMemory(nullptr, 0);
  BYTE* data = nullptr;
  DWORD size = 0;
  if (bitmap != nullptr && FreeImage_SaveToMemory(format, bitmap, stream, flags) &&
      FreeImage_AcquireMemory(stream, &data, &size)) {
    bytes.assign(data, data + size);
  }
  FreeImage_CloseMemory(stream);
  return bytes;
}

SConversionResult ConvertFixture(const std::vector<std::uint8_t>& source, SImageRequest request) {
  // The request comes by value, so its path can be overwritten; up to 50 million pixels are
  // allowed and report discards every message.
  request.path = "fixture";
  SConversionLimits limits{};
  limits.maxPixels = 50'000'000;
  limits.report = [](const std::string&) {};
  return ConvertImage(source, request, limits);
}

}  // namespace NImageHost::NTesting
