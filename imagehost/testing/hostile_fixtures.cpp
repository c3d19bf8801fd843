/*
 * Builds small test inputs from one 64x48 picture of four vertical colour bands: red, green, blue
 * and yellow. Some inputs are encoded by FreeImage (EncodeBands, EncodeFloatBands, and AvifBands,
 * whose boxes can then be patched). The rest are written byte by byte, for PCX, Sun raster, ICO,
 * GIF, TIFF, PSD and a cut EXR header. Put16 and Put32 write integers in either byte order, and
 * PutChunk splices a PNG chunk with its CRC at a byte offset. Each entry point that encodes
 * through FreeImage initialises it first, either directly or through EncodeBands.
 */
#include "imagehost/testing/hostile_fixtures.h"

#include <zlib.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "imagehost/imaging/avif_encoder.h"
#include "imagehost/imaging/freeimage_bitmap.h"
#include "imagehost/imaging/freeimage_setup.h"
#include "imagehost/testing/conversion_fixtures.h"

namespace NImageHost::NTesting {
namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;

// Band of the pixel at x, y from the top left: four vertical bands.
int Band(int x) {
  // Each band is kWidth/4 = 16 columns: x=15 gives 60/64 = 0, x=16 gives 1, and x=63 gives 3.
  return x * 4 / kWidth;
}

// Colours are in red, green, blue order.
constexpr BYTE kBands[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}};

// With bpp 8 the pixels are palette indices 0..3. With 24 or 32, channels go through the FI_RGBA_*
// offsets, so they follow FreeImage's byte order, and 32 adds opaque alpha. Because the bands are
// vertical, FreeImage's bottom-up scanlines don't affect the picture.
CBitmap Bands(int bpp) {
  CBitmap bitmap(FreeImage_Allocate(kWidth, kHeight, bpp));
  if (bpp == 8) {
    RGBQUAD* palette = FreeImage_GetPalette(bitmap.Get());
    // Unused indices 4..255 stay black, so only entries 0..3 carry the bands.
    for (int i = 0; i < 256; ++i) {
      palette[i] = RGBQUAD{0, 0, 0, 0};
    }
    for (int band = 0; band < 4; ++band) {
      // RGBQUAD is aggregate-initialised blue component first, so kBands' order is reversed here.
      palette[band] = RGBQUAD{kBands[band][2], kBands[band][1], kBands[band][0], 0};
    }
  }
  for (int y = 0; y < kHeight; ++y) {
    BYTE* line = FreeImage_GetScanLine(bitmap.Get(), y);
    for (int x = 0; x < kWidth; ++x) {
      if (bpp == 8) {
        line[x] = static_cast<BYTE>(Band(x));
        continue;
      }
      BYTE* pixel = line + x * (bpp / 8);
      pixel[FI_RGBA_RED] = kBands[Band(x)][0];
      pixel[FI_RGBA_GREEN] = kBands[Band(x)][1];
      pixel[FI_RGBA_BLUE] = kBands[Band(x)][2];
      if (bpp == 32) {
        pixel[FI_RGBA_ALPHA] = 255;
      }
    }
  }
  return bitmap;
}

// Writes the low 16 bits of value: 0x1234 becomes 12 34 when big and 34 12 otherwise.
void Put16(Bytes& out, std::uint32_t value, bool big) {
  const BYTE low = static_cast<BYTE>(value);
  const BYTE high = static_cast<BYTE>(value >> 8);
  out.insert(out.end(), {big ? high : low, big ? low : high});
}

// 0x00010203 becomes 00 01 02 03 big-endian and 03 02 01 00 little-endian.
void Put32(Bytes& out, std::uint32_t value, bool big) {
  if (big) {
    Put16(out, value >> 16, true);
    Put16(out, value & 0xFFFF, true);
  } else {
    Put16(out, value & 0xFFFF, false);
    Put16(out, value >> 16, false);
  }
}

// A chunk is a big-endian length, a 4-byte type, the data, then a CRC over type and data only,
// hence the skipped first 4 bytes. Repeated calls at one offset put later chunks before earlier
// ones.
void PutChunk(Bytes& png, std::size_t at, const char* type, const Bytes& data) {
  Bytes chunk;
  Put32(chunk, static_cast<std::uint32_t>(data.size()), true);
  chunk.insert(chunk.end(), type, type + 4);
  chunk.insert(chunk.end(), data.begin(), data.end());
  const uLong crc =
      crc32(crc32(0, nullptr, 0), chunk.data() + 4, static_cast<uInt>(chunk.size() - 4));
  Put32(chunk, static_cast<std::uint32_t>(crc), true);
  png.insert(png.begin() + static_cast<long>(at), chunk.begin(), chunk.end());
}

}  // namespace

Bytes EncodeBands(FREE_IMAGE_FORMAT format, int bpp, int flags) {
  InitialiseFreeImage();
  // The temporary bitmap lives until the end of the full expression, so EncodeBitmap reads a live
  // bitmap.
  return EncodeBitmap(Bands(bpp).Get(), format, flags);
}

Bytes EncodeFloatBands(FREE_IMAGE_FORMAT format, int flags) {
  InitialiseFreeImage();
  const CBitmap floats(FreeImage_ConvertToRGBF(Bands(24).Get()));
  return EncodeBitmap(floats.Get(), format, flags);
}

Bytes AvifBands(std::uint32_t ispeWidth, std::uint32_t ispeHeight) {
  InitialiseFreeImage();
  Bytes avif = EncodeAvif(Bands(24).Get(), 90);
  // A zero width leaves the AVIF as encoded, whatever ispeHeight is.
  if (ispeWidth == 0) {
    return avif;
  }
  // ispe: size, "ispe", version and flags, then width and height.
  for (std::size_t at = 4; at + 16 <= avif.size(); ++at) {
    // Every match is patched. Each value is written big-endian: i=0 shifts by 24, giving the most
    // significant byte, at 8 and 12 bytes past the type.
    if (std::memcmp(avif.data() + at, "ispe", 4) == 0) {
      for (int i = 0; i < 4; ++i) {
        avif[at + 8 + static_cast<std::size_t>(i)] = static_cast<BYTE>(ispeWidth >> (24 - 8 * i));
        avif[at + 12 + static_cast<std::size_t>(i)] = static_cast<BYTE>(ispeHeight >> (24 - 8 * i));
      }
    }
  }
  return avif;
}

Bytes PcxBands() {
  // A 128-byte header: byte 3 is 8 bits a pixel, bytes 8 and 10 the inclusive maximum x and y (63,
  // 47), 65 one plane, and 66 the 64 bytes a line.
  Bytes pcx(128, 0);
  pcx[0] = 0x0A;
  pcx[1] = 5;  // version with a 256-colour palette
  pcx[2] = 1;  // run-length encoded
  pcx[3] = 8;
  pcx[8] = kWidth - 1;
  pcx[10] = kHeight - 1;
  pcx[65] = 1;
  pcx[66] = kWidth;
  for (int y = 0; y < kHeight; ++y) {
    for (int band = 0; band < 4; ++band) {
      // 0xC0|16 is a run of 16 copies of the next byte, the band's palette index, so each row is
      // four runs.
      pcx.push_back(static_cast<BYTE>(0xC0 | (kWidth / 4)));
      pcx.push_back(static_cast<BYTE>(band));
    }
  }
  // 0x0C marks the trailing 768-byte RGB palette.
  pcx.push_back(0x0C);
  for (int i = 0; i < 256; ++i) {
    for (int channel = 0; channel < 3; ++channel) {
      pcx.push_back(i < 4 ? kBands[i][channel] : 0);
    }
  }
  return pcx;
}

Bytes RasBands() {
  Bytes ras;
  // Eight big-endian words: magic, width, height, depth 24, data length, type 1 (standard), then
  // no colour map. Each row is 192 bytes, an even count, so no row padding follows.
  for (const std::uint32_t field : {0x59A66A95u, std::uint32_t{kWidth}, std::uint32_t{kHeight}, 24u,
                                    std::uint32_t{kWidth * kHeight * 3}, 1u, 0u, 0u}) {
    Put32(ras, field, true);
  }
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Standard rasters store blue, green, red.
      ras.insert(ras.end(), {kBands[Band(x)][2], kBands[Band(x)][1], kBands[Band(x)][0]});
    }
  }
  return ras;
}

Bytes IcoBands() {
  const Bytes png = EncodeBands(FIF_PNG, 32);
  // The directory (reserved, type 1, one image) is followed by an entry: width 64, height 48, no
  // colour count, reserved. Offset 22 is the 6-byte directory plus the 16-byte entry.
  Bytes ico = {0, 0, 1, 0, 1, 0, kWidth, kHeight, 0, 0};
  Put16(ico, 1, false);   // planes
  Put16(ico, 32, false);  // bits a pixel
  Put32(ico, static_cast<std::uint32_t>(png.size()), false);
  Put32(ico, 22, false);
  ico.insert(ico.end(), png.begin(), png.end());
  return ico;
}

Bytes GifWithFrame(int screenWidth, int screenHeight, int left, int top, int frameWidth,
                   int frameHeight) {
  Bytes gif = {'G', 'I', 'F', '8', '9', 'a'};
  Put16(gif, static_cast<std::uint32_t>(screenWidth), false);
  Put16(gif, static_cast<std::uint32_t>(screenHeight), false);
  // 0xF7 sets the global table flag, and its low bits 7 mean 2^(7+1) = 256 entries.
  gif.insert(gif.end(), {0xF7, 0, 0});  // a global table of 256 colours
  for (int i = 0; i < 256; ++i) {
    gif.insert(gif.end(), {0, static_cast<BYTE>(i == 1 ? 255 : 0), 0});
  }
  // Graphics control block of 4 bytes: flag 1 enables transparency, delay 0, transparent index
  // 255, terminator.
  gif.insert(gif.end(), {0x21, 0xF9, 4, 1, 0, 0, 255, 0});  // entry 255 transparent
  gif.push_back(0x2C);
  for (const int value : {left, top, frameWidth, frameHeight}) {
    Put16(gif, static_cast<std::uint32_t>(value), false);
  }
  // Packed byte 0 means no local colour table and no interlace.
  gif.push_back(0);
  // LZW of 9-bit codes, a clear code before the table would widen them, so
  // that every pixel is one literal code.
  gif.push_back(8);
  Bytes codes;
  std::uint32_t buffer = 0;
  int bits = 0;
  // Codes are packed least significant bit first, 9 bits each.
  const auto emit = [&](std::uint32_t code) {
    buffer |= code << bits;
    bits += 9;
    while (bits >= 8) {
      codes.push_back(static_cast<BYTE>(buffer));
      buffer >>= 8;
      bits -= 8;
    }
  };
  // Counted in long so that large frames don't overflow int.
  const long pixels = static_cast<long>(frameWidth) * frameHeight;
  for (long i = 0; i < pixels; ++i) {
    // After a clear the table holds 258 entries, and each further literal adds about one. 250
    // codes keep it below 512, so 9 bits always suffice.
    if (i % 250 == 0) {
      emit(256);
    }
    emit(1);
  }
  emit(257);
  if (bits > 0) {
    codes.push_back(static_cast<BYTE>(buffer));
  }
  // Data goes in sub-blocks of at most 255 bytes, each preceded by its length. A zero block and
  // the 0x3B trailer end the file.
  for (std::size_t at = 0; at < codes.size(); at += 255) {
    const std::size_t length = std::min<std::size_t>(255, codes.size() - at);
    gif.push_back(static_cast<BYTE>(length));
    gif.insert(gif.end(), codes.begin() + static_cast<long>(at),
               codes.begin() + static_cast<long>(at + length));
  }
  gif.insert(gif.end(), {0, 0x3B});
  return gif;
}

Bytes PngWithTextChunks(int count, std::uint64_t inflatedBytes) {
  Bytes png = EncodeBands(FIF_PNG, 24);
  const Bytes zeros(inflatedBytes, 'z');
  // The repeated input compresses to a tiny zlib stream, so count chunks can claim far more
  // inflated text than the file holds.
  uLongf compressedSize = compressBound(static_cast<uLong>(zeros.size()));
  Bytes compressed(compressedSize);
  compress2(compressed.data(), &compressedSize, zeros.data(), static_cast<uLong>(zeros.size()), 9);
  compressed.resize(compressedSize);
  // zTXt data is the keyword, its null, compression method 0, then the zlib stream.
  Bytes ztxt = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
  ztxt.insert(ztxt.end(), compressed.begin(), compressed.end());
  // 8-byte signature, IHDR's 12 bytes of length, type and CRC, and its 13 data bytes: the
  // insertions land right after IHDR.
  const std::size_t afterHeader = 8 + 12 + 13;
  for (int i = 0; i < count; ++i) {
    PutChunk(png, afterHeader, "zTXt", ztxt);
  }
  // Keyword, null, text: the explicit length 11 keeps the embedded null. Inserted last, this chunk
  // precedes the zTXt chunks.
  const std::string comment("Title\0bands", 11);
  PutChunk(png, afterHeader, "tEXt", Bytes(comment.begin(), comment.end()));
  return png;
}

Bytes TiledTiffClaiming(std::uint32_t width, std::uint32_t height, std::uint32_t tileWidth,
                        std::uint32_t tileHeight) {
  Bytes tiff = {'I', 'I', 42, 0};
  Put32(tiff, 8, false);
  // Standard TIFF tags in ascending order, type 3 SHORT or 4 LONG, each one value held inline:
  // width, length, bits per sample, photometric RGB, samples, tile sizes, and zero tile offsets
  // and byte counts.
  const std::uint32_t entries[][3] = {{256, 4, width},      {257, 4, height}, {258, 3, 8},
                                      {262, 3, 2},          {277, 3, 3},      {322, 4, tileWidth},
                                      {323, 4, tileHeight}, {324, 4, 0},      {325, 4, 0}};
  Put16(tiff, sizeof entries / sizeof entries[0], false);
  for (const auto& entry : entries) {
    Put16(tiff, entry[0], false);
    Put16(tiff, entry[1], false);
    Put32(tiff, 1, false);
    if (entry[1] == 3) {
      // A SHORT value fills the first two bytes of the 4-byte value field.
      Put16(tiff, entry[2], false);
      Put16(tiff, 0, false);
    } else {
      Put32(tiff, entry[2], false);
    }
  }
  // A zero next-directory offset ends the directory chain.
  Put32(tiff, 0, false);
  return tiff;
}

Bytes PsdClaimingChannels(std::uint16_t channels) {
  // Signature, version 1, six reserved bytes, then channels, height, width, depth and mode.
  Bytes psd = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
  Put16(psd, channels, true);
  Put32(psd, 16, true);
  Put32(psd, 16, true);
  Put16(psd, 8, true);
  Put16(psd, 3, true);  // RGB
  for (int section = 0; section < 3; ++section) {
    Put32(psd, 0, true);
  }
  Put16(psd, 0, true);  // raw data, which is missing
  return psd;
}

Bytes PsdBands(bool runLengths, bool thumbnail) {
  // Height is written before width, as the PSD header orders them.
  Bytes psd = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
  Put16(psd, 3, true);
  Put32(psd, kHeight, true);
  Put32(psd, kWidth, true);
  Put16(psd, 8, true);
  Put16(psd, 3, true);  // RGB
  Put32(psd, 0, true);  // no colour-mode data
  Bytes resources;
  if (thumbnail) {
    // Resource 0x040C with an empty name padded to two bytes.
    resources = {'8', 'B', 'I', 'M', 0x04, 0x0C, 0, 0};  // 1036, no name
    const std::string junk = "not a JPEG thumbnail";
    Bytes data;
    // Thumbnail fields: format 1 (JPEG), width 16, height 12, row bytes 48, total 576, data size,
    // then 24 bits and 1 plane. 28+20 = 48 bytes, even, so no pad byte follows.
    for (const std::uint32_t field : {1u, 16u, 12u, 48u, 576u, std::uint32_t(junk.size())}) {
      Put32(data, field, true);
    }
    Put16(data, 24, true);
    Put16(data, 1, true);
    data.insert(data.end(), junk.begin(), junk.end());
    Put32(resources, static_cast<std::uint32_t>(data.size()), true);
    resources.insert(resources.end(), data.begin(), data.end());
  }
  Put32(psd, static_cast<std::uint32_t>(resources.size()), true);
  psd.insert(psd.end(), resources.begin(), resources.end());
  Put32(psd, 0, true);  // no layers
  Put16(psd, runLengths ? 1 : 0, true);
  if (runLengths) {
    // Each row one literal packet: a count byte, then the row.
    for (int row = 0; row < 3 * kHeight; ++row) {
      Put16(psd, kWidth + 1, true);
    }
  }
  // Channels are stored planar: every red row, then green, then blue.
  for (int channel = 0; channel < 3; ++channel) {
    for (int y = 0; y < kHeight; ++y) {
      if (runLengths) {
        // PackBits header 63 means the next 64 bytes are literal.
        psd.push_back(kWidth - 1);
      }
      for (int x = 0; x < kWidth; ++x) {
        psd.push_back(kBands[Band(x)][channel]);
      }
    }
  }
  return psd;
}

Bytes ExrCutInHeader() {
  // Four magic bytes, a four-byte version field, then an attribute name with no terminating null
  // or type. The explicit length keeps the zero bytes.
  const std::string head("\x76\x2F\x31\x01\x02\0\0\0channels", 16);
  return Bytes(head.begin(), head.end());
}

}  // namespace NImageHost::NTesting
