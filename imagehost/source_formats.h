// The source formats a server reads: a set of FreeImage's decoders, named as
// --source-formats names them. By default the six that sites serve (JPEG,
// PNG, GIF, WebP, TIFF, BMP); every other decoder is old code that few files
// exercise and hostile ones reach easily, so it runs only when named.
//
// A value type; safe to share between threads once built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace NImageHost {

// AVIF's number among the formats: FreeImage has no decoder for it (libavif
// decodes it, imaging/avif_decoder.h), so it takes the last of the 64,
// far above FreeImage's own.
inline constexpr int kAvifSourceFormat = 63;

class CSourceFormats {
 public:
  // JPEG, PNG, GIF, WebP, TIFF and BMP.
  static CSourceFormats Default();
  // Every format that can be allowed, for tests.
  static CSourceFormats Every();
  // A comma-separated list of names ("jpeg,png,psd"), case-insensitive;
  // none, with error set, for an empty list, a name not known, or a format
  // that is recognised but never read (JPEG 2000, DDS, SGI, IFF, MNG, XBM:
  // FreeImage can't read their headers alone, so their size could not be
  // checked before decoding).
  static std::optional<CSourceFormats> Parse(std::string_view list, std::string* error);

  // freeImageFormat is a FREE_IMAGE_FORMAT.
  bool Allows(int freeImageFormat) const;
  // The names of the formats in the set, comma-separated, in a fixed order.
  std::string Names() const;

  bool operator==(const CSourceFormats& other) const { return m_bits == other.m_bits; }

 private:
  // Bit n stands for FREE_IMAGE_FORMAT n; FreeImage numbers its formats
  // from 0 to well below 64.
  std::uint64_t m_bits = 0;
};

// Every name Parse accepts, comma-separated, for the usage text.
std::string KnownSourceFormatNames();

// The name a client is told for a FREE_IMAGE_FORMAT ("PSD", "OpenEXR").
std::string SourceFormatDisplayName(int freeImageFormat);

}  // namespace NImageHost
