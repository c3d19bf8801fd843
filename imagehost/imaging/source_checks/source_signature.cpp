#include "imagehost/imaging/source_checks/source_signature.h"

#include <cstring>
#include <string_view>

#include "imagehost/imaging/avif_encoder.h"

namespace NImageHost {
namespace {

struct SSignature {
  FREE_IMAGE_FORMAT format;
  std::string_view bytes;  // at the start of the file
};

using namespace std::string_view_literals;

// Checked in order; none is a prefix of a later one's.
constexpr SSignature kSignatures[] = {
    {FIF_JPEG, "\xFF\xD8\xFF"sv},
    {FIF_PNG, "\x89PNG\r\n\x1A\n"sv},
    {FIF_GIF, "GIF87a"sv},
    {FIF_GIF, "GIF89a"sv},
    {FIF_TIFF, "II*\0"sv},
    {FIF_TIFF, "MM\0*"sv},
    {FIF_TIFF, "II+\0"sv},  // BigTIFF
    {FIF_TIFF, "MM\0+"sv},
    {FIF_BMP, "BM"sv},
    {FIF_BMP, "BA"sv},  // an OS/2 bitmap array
    {FIF_PSD, "8BPS"sv},
    {FIF_EXR, "\x76\x2F\x31\x01"sv},
    {FIF_HDR, "#?RADIANCE"sv},
    {FIF_HDR, "#?RGBE"sv},
    {FIF_J2K, "\xFF\x4F\xFF\x51"sv},
    {FIF_JP2, "\0\0\0\x0CjP  \r\n\x87\n"sv},
    {FIF_JXR, "II\xBC"sv},
    {FIF_RAS, "\x59\xA6\x6A\x95"sv},
    {FIF_ICO, "\0\0\1\0"sv},
    {FIF_DDS, "DDS "sv},
    {FIF_SGI, "\x01\xDA"sv},
    {FIF_MNG, "\x8AMNG\r\n\x1A\n"sv},
    {FIF_JNG, "\x8BJNG\r\n\x1A\n"sv},
    {FIF_XPM, "/* XPM */"sv},
    {FIF_XBM, "#define "sv},
};

bool StartsWith(const std::vector<std::uint8_t>& bytes, std::size_t at, std::string_view prefix) {
  return bytes.size() >= at + prefix.size() &&
         std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

bool IsSpace(std::uint8_t c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

FREE_IMAGE_FORMAT PortableFormat(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 3 || bytes[0] != 'P' || !IsSpace(bytes[2])) {
    return FIF_UNKNOWN;
  }
  constexpr FREE_IMAGE_FORMAT kByDigit[] = {FIF_PBM,    FIF_PGM,    FIF_PPM,
                                            FIF_PBMRAW, FIF_PGMRAW, FIF_PPMRAW};
  if (bytes[1] >= '1' && bytes[1] <= '6') {
    return kByDigit[bytes[1] - '1'];
  }
  return bytes[1] == 'F' || bytes[1] == 'f' ? FIF_PFM : FIF_UNKNOWN;
}

bool IsPcx(const std::vector<std::uint8_t>& bytes) {
  // Manufacturer 10, a known version, run-length encoding, a known depth.
  return bytes.size() >= 128 && bytes[0] == 0x0A &&
         (bytes[1] == 0 || (bytes[1] >= 2 && bytes[1] <= 5)) && bytes[2] == 1 &&
         (bytes[3] == 1 || bytes[3] == 2 || bytes[3] == 4 || bytes[3] == 8);
}

bool IsIff(const std::vector<std::uint8_t>& bytes) {
  return StartsWith(bytes, 0, "FORM") &&
         (StartsWith(bytes, 8, "ILBM") || StartsWith(bytes, 8, "PBM "));
}

bool IsWebp(const std::vector<std::uint8_t>& bytes) {
  return StartsWith(bytes, 0, "RIFF") && StartsWith(bytes, 8, "WEBP");
}

// TGA files of version 2 end with this footer; older ones carry nothing to
// tell them by.
bool HasTgaFooter(const std::vector<std::uint8_t>& bytes) {
  constexpr std::string_view kFooter("TRUEVISION-XFILE.\0", 18);
  return bytes.size() >= 18 + kFooter.size() &&
         StartsWith(bytes, bytes.size() - kFooter.size(), kFooter);
}

// Probed by their decoders, in FreeImage's own order, only when allowed.
// (Koala, WBMP, G3 fax and PICT have no signature either, and are never
// read: FreeImage can't read their headers alone.)
constexpr FREE_IMAGE_FORMAT kWithoutSignature[] = {FIF_TARGA, FIF_CUT, FIF_RAW};

}  // namespace

FREE_IMAGE_FORMAT SourceFormatFromSignature(const std::vector<std::uint8_t>& bytes,
                                            const CSourceFormats& allowed) {
  for (const SSignature& signature : kSignatures) {
    if (StartsWith(bytes, 0, signature.bytes)) {
      return signature.format;
    }
  }
  if (const FREE_IMAGE_FORMAT portable = PortableFormat(bytes); portable != FIF_UNKNOWN) {
    return portable;
  }
  if (IsWebp(bytes)) {
    return FIF_WEBP;
  }
  if (IsAvif(bytes.data(), bytes.size())) {
    return static_cast<FREE_IMAGE_FORMAT>(kAvifSourceFormat);
  }
  if (IsIff(bytes)) {
    return FIF_LBM;
  }
  if (IsPcx(bytes)) {
    return FIF_PCX;
  }
  if (HasTgaFooter(bytes)) {
    return FIF_TARGA;
  }
  for (const FREE_IMAGE_FORMAT format : kWithoutSignature) {
    if (!allowed.Allows(format) || FreeImage_IsPluginEnabled(format) != TRUE ||
        bytes.size() > 0x7FFFFFFFu) {
      continue;
    }
    // FreeImage only reads this stream, although its signature is not const.
    FIMEMORY* stream =
        FreeImage_OpenMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
    const bool matches = stream != nullptr && FreeImage_ValidateFromMemory(format, stream) == TRUE;
    if (stream != nullptr) {
      FreeImage_CloseMemory(stream);
    }
    if (matches) {
      return format;
    }
  }
  return FIF_UNKNOWN;
}

}  // namespace NImageHost
