#include "imagehost/imaging/jpeg_decoder.h"

#include <FreeImage.h>

// libjpeg's header needs size_t and FILE declared before it.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>

#include <jpeglib.h>

#include "imagehost/imaging/jpeg_scan_selection.h"
#include "imagehost/imaging/library_messages.h"

namespace NImageHost {
namespace {

static_assert(FI_RGBA_RED == 2 && FI_RGBA_GREEN == 1 && FI_RGBA_BLUE == 0,
              "24-bit FreeImage pixels are decoded as libjpeg's BGR");

// libjpeg's error manager, extended with where its error exit jumps to.
struct SErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf escape;
};

void Record(j_common_ptr info) {
  char text[JMSG_LENGTH_MAX];
  info->err->format_message(info, text);
  RecordLibraryMessage("libjpeg", true, text);
}

// libjpeg must not return from its error exit; it jumps back to Guarded,
// past libjpeg's own frames only, which hold nothing to release.
[[noreturn]] void ErrorExit(j_common_ptr info) {
  Record(info);
  std::longjmp(reinterpret_cast<SErrorManager*>(info->err)->escape, 1);
}

// Warnings (level -1) mean damaged data: libjpeg carries on past a
// truncation or a corrupt segment with made-up pixels. Trace messages
// (levels 0 and up) are dropped.
void EmitMessage(j_common_ptr info, int level) {
  if (level < 0) {
    Record(info);
    ++info->err->num_warnings;
  }
}

void DropMessage(j_common_ptr /*info*/) {}

// A reduced decode averages each 8x8, 4x4 or 2x2 block, a box filter that
// leaves some aliasing and extra sharpness behind; the resize that follows
// smooths it out only if it still reduces by about two or more. A margin of
// one (decoding to just above the target) cost about 3 dB of PSNR against a
// Lanczos resize of the full picture; libvips' thumbnailer keeps the same
// factor of two.
constexpr std::uint64_t kFilterMargin = 2;

// Owns a libjpeg decompressor whose errors jump rather than exit the
// process.
class CDecompressor {
 public:
  CDecompressor() {
    info.err = jpeg_std_error(&error.base);
    error.base.error_exit = ErrorExit;
    error.base.emit_message = EmitMessage;
    error.base.output_message = DropMessage;
    m_created = Guarded([this] { jpeg_create_decompress(&info); });
  }
  CDecompressor(const CDecompressor&) = delete;
  CDecompressor& operator=(const CDecompressor&) = delete;
  ~CDecompressor() {
    if (m_created) {
      jpeg_destroy_decompress(&info);
    }
  }

  bool Created() const { return m_created; }
  bool Warned() const { return error.base.num_warnings > 0; }

  // Runs step, which calls libjpeg and holds no object with a destructor,
  // so that libjpeg's error exit may jump out of it; false if it did.
  template <typename Step>
  bool Guarded(const Step& step) {
    if (setjmp(error.escape) != 0) {
      return false;
    }
    step();
    return true;
  }

  // Reads the header of bytes, which must outlive the decompressor.
  void ReadHeader(const std::vector<std::uint8_t>& bytes) {
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
  }

  jpeg_decompress_struct info{};
  SErrorManager error{};

 private:
  bool m_created = false;
};

std::uint32_t Read(const std::uint8_t* at, int size, bool bigEndian) {
  std::uint32_t value = 0;
  for (int i = 0; i < size; ++i) {
    value = (value << 8) | at[bigEndian ? i : size - 1 - i];
  }
  return value;
}

// The Orientation entry of IFD0 in the first EXIF segment; 1 if there is
// none or it is out of range.
int ExifOrientation(const jpeg_decompress_struct& info) {
  for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next) {
    if (marker->marker != JPEG_APP0 + 1 || marker->data_length < 6 + 8 ||
        std::memcmp(marker->data, "Exif\0\0", 6) != 0) {
      continue;
    }
    const std::uint8_t* tiff = marker->data + 6;
    const std::size_t length = marker->data_length - 6;
    if ((tiff[0] != 'I' || tiff[1] != 'I') && (tiff[0] != 'M' || tiff[1] != 'M')) {
      return 1;
    }
    const bool bigEndian = tiff[0] == 'M';
    const std::size_t ifd = Read(tiff + 4, 4, bigEndian);
    if (ifd > length || length - ifd < 2) {
      return 1;
    }
    const std::size_t count = Read(tiff + ifd, 2, bigEndian);
    for (std::size_t i = 0; i < count && (length - ifd - 2) / 12 > i; ++i) {
      const std::uint8_t* entry = tiff + ifd + 2 + i * 12;
      if (Read(entry, 2, bigEndian) == 0x0112) {
        const bool isShort =
            Read(entry + 2, 2, bigEndian) == 3 && Read(entry + 4, 4, bigEndian) >= 1;
        const std::uint32_t value = isShort ? Read(entry + 8, 2, bigEndian) : 1;
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
      }
    }
    return 1;
  }
  return 1;
}

// The ICC profile from its APP2 segments, in their sequence order; empty if
// there is none or its segments don't make one whole profile.
std::vector<BYTE> IccProfile(const jpeg_decompress_struct& info) {
  static constexpr char kSignature[] = "ICC_PROFILE";  // with its terminating zero
  constexpr std::size_t kHeader = sizeof(kSignature) + 2;
  std::map<unsigned, jpeg_saved_marker_ptr> chunks;
  unsigned total = 0;
  for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next) {
    if (marker->marker != JPEG_APP0 + 2 || marker->data_length < kHeader ||
        std::memcmp(marker->data, kSignature, sizeof(kSignature)) != 0) {
      continue;
    }
    const unsigned sequence = marker->data[sizeof(kSignature)];
    const unsigned count = marker->data[sizeof(kSignature) + 1];
    if (sequence == 0 || sequence > count || (total != 0 && count != total) ||
        !chunks.emplace(sequence, marker).second) {
      return {};
    }
    total = count;
  }
  if (chunks.size() != total) {
    return {};
  }
  std::vector<BYTE> profile;
  for (const auto& [sequence, marker] : chunks) {
    profile.insert(profile.end(), marker->data + kHeader, marker->data + marker->data_length);
  }
  return profile;
}

// Reads every row of the started decompression into bitmap, bottom-up as
// FreeImage stores them; a CMYK row goes through cmykRow first.
void ReadRows(jpeg_decompress_struct& info, FIBITMAP* bitmap, JSAMPLE* cmykRow) {
  jpeg_start_decompress(&info);
  const int height = static_cast<int>(info.output_height);
  while (info.output_scanline < info.output_height) {
    BYTE* const line =
        FreeImage_GetScanLine(bitmap, height - 1 - static_cast<int>(info.output_scanline));
    if (cmykRow == nullptr) {
      JSAMPROW row = line;
      jpeg_read_scanlines(&info, &row, 1);
      continue;
    }
    JSAMPROW row = cmykRow;
    jpeg_read_scanlines(&info, &row, 1);
    // Adobe's CMYK is stored inverted: each value is already 255 - ink.
    for (JDIMENSION x = 0; x < info.output_width; ++x) {
      const unsigned black = cmykRow[x * 4 + 3];
      line[x * 3 + FI_RGBA_RED] = static_cast<BYTE>(cmykRow[x * 4] * black / 255);
      line[x * 3 + FI_RGBA_GREEN] = static_cast<BYTE>(cmykRow[x * 4 + 1] * black / 255);
      line[x * 3 + FI_RGBA_BLUE] = static_cast<BYTE>(cmykRow[x * 4 + 2] * black / 255);
    }
  }
  jpeg_finish_decompress(&info);
}

void SetResolution(FIBITMAP* bitmap, const jpeg_decompress_struct& info) {
  double perMetre = 0;
  if (info.density_unit == 1) {
    perMetre = 10000.0 / 254.0;  // dots per inch
  } else if (info.density_unit == 2) {
    perMetre = 100.0;  // dots per centimetre
  }
  if (perMetre > 0) {
    FreeImage_SetDotsPerMeterX(bitmap, static_cast<unsigned>(info.X_density * perMetre + 0.5));
    FreeImage_SetDotsPerMeterY(bitmap, static_cast<unsigned>(info.Y_density * perMetre + 0.5));
  }
}

// bitmap as a viewer shows it: FreeImage rotates counter-clockwise.
CBitmap Upright(CBitmap bitmap, int orientation) {
  const auto rotated = [](const CBitmap& from, double degrees) {
    return CBitmap(FreeImage_Rotate(from.Get(), degrees, nullptr));
  };
  switch (orientation) {
    case 2:
      return FreeImage_FlipHorizontal(bitmap.Get()) ? std::move(bitmap) : CBitmap();
    case 3:
      return rotated(bitmap, 180);
    case 4:
      return FreeImage_FlipVertical(bitmap.Get()) ? std::move(bitmap) : CBitmap();
    case 5:
    case 7: {
      CBitmap turned = rotated(bitmap, orientation == 5 ? 270 : 90);
      return turned && FreeImage_FlipHorizontal(turned.Get()) ? std::move(turned) : CBitmap();
    }
    case 6:
      return rotated(bitmap, 270);
    case 8:
      return rotated(bitmap, 90);
    default:
      return bitmap;
  }
}

}  // namespace

std::optional<SSourceHeader> ReadJpegHeader(const std::vector<std::uint8_t>& bytes) {
  CDecompressor decoder;
  if (!decoder.Created() || !decoder.Guarded([&] {
        jpeg_save_markers(&decoder.info, JPEG_APP0 + 1, 0xFFFF);
        jpeg_save_markers(&decoder.info, JPEG_APP0 + 2, 0xFFFF);
        decoder.ReadHeader(bytes);
      })) {
    return std::nullopt;
  }
  SSourceHeader header;
  header.stored = {decoder.info.image_width, decoder.info.image_height};
  header.orientation = ExifOrientation(decoder.info);
  header.profile = IccProfile(decoder.info);
  return header;
}

unsigned JpegScaleEighths(const SSourceHeader& header, SSize target) {
  const SSize wanted = header.orientation >= 5 ? SSize{target.height, target.width} : target;
  for (const unsigned eighths : {1u, 2u, 4u}) {
    // libjpeg rounds a reduced side up.
    if ((header.stored.width * eighths + 7) / 8 >= kFilterMargin * wanted.width &&
        (header.stored.height * eighths + 7) / 8 >= kFilterMargin * wanted.height) {
      return eighths;
    }
  }
  return 8;
}

CBitmap DecodeJpeg(const std::vector<std::uint8_t>& bytes, const SSourceHeader& header,
                   SSize target) {
  const unsigned eighths = JpegScaleEighths(header, target);
  const std::vector<std::uint8_t> dcScans =
      eighths == 1 ? WithoutAcScans(bytes) : std::vector<std::uint8_t>();
  CDecompressor decoder;
  jpeg_decompress_struct& info = decoder.info;
  if (!decoder.Created() || !decoder.Guarded([&] {
        decoder.ReadHeader(dcScans.empty() ? bytes : dcScans);
        info.scale_num = eighths;
        info.scale_denom = 8;
        if (!dcScans.empty()) {
          info.do_block_smoothing = FALSE;
        }
        if (info.jpeg_color_space == JCS_GRAYSCALE) {
          info.out_color_space = JCS_GRAYSCALE;
        } else if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
          info.out_color_space = JCS_CMYK;
        } else {
          info.out_color_space = JCS_EXT_BGR;
        }
        jpeg_calc_output_dimensions(&info);
      })) {
    return CBitmap();
  }
  const bool grey = info.out_color_space == JCS_GRAYSCALE;
  CBitmap bitmap(FreeImage_Allocate(static_cast<int>(info.output_width),
                                    static_cast<int>(info.output_height), grey ? 8 : 24));
  if (!bitmap) {
    return bitmap;
  }
  std::vector<JSAMPLE> cmykRow(info.out_color_space == JCS_CMYK ? info.output_width * 4 : 0);
  JSAMPLE* const cmyk = cmykRow.empty() ? nullptr : cmykRow.data();
  if (!decoder.Guarded([&] { ReadRows(info, bitmap.Get(), cmyk); }) || decoder.Warned()) {
    return CBitmap();
  }
  SetResolution(bitmap.Get(), info);
  return Upright(std::move(bitmap), header.orientation);
}

}  // namespace NImageHost
