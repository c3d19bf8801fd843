/*
 * Maps --source-formats names to a 64-bit set of FreeImage format numbers and back. Two tables
 * drive it: kNames holds every format a server may decode, kRecognisedOnly those it can name to a
 * client but refuses to read, and aliases are folded to a kNames name before lookup. Parse builds
 * a set from the user's list, Allows tests one decoder's number against it, and Names and
 * SourceFormatDisplayName turn bits back into text.
 */
#include "imagehost/source_formats.h"

#include <FreeImage.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>

namespace NImageHost {
namespace {

struct SFormatName {
  const char* name;     // as --source-formats takes it
  const char* display;  // as a client is told it
  // Several FreeImage formats may share one entry: pnm sets six bits, so naming pnm allows every
  // one of its variants.
  std::uint64_t bits;
};

// Sets bit n for each FREE_IMAGE_FORMAT n, at compile time; every format listed in the tables must
// be below 64, as AVIF's 63 is.
constexpr std::uint64_t Bits(std::initializer_list<FREE_IMAGE_FORMAT> formats) {
  std::uint64_t bits = 0;
  for (const FREE_IMAGE_FORMAT format : formats) {
    bits |= std::uint64_t{1} << static_cast<unsigned>(format);
  }
  return bits;
}

// The formats that can be allowed; the first six are the default set.
// Kodak PhotoCD is absent: it has no signature to tell it by.
constexpr SFormatName kNames[] = {
    {"jpeg", "JPEG", Bits({FIF_JPEG})},
    {"png", "PNG", Bits({FIF_PNG})},
    {"gif", "GIF", Bits({FIF_GIF})},
    {"webp", "WebP", Bits({FIF_WEBP})},
    {"tiff", "TIFF", Bits({FIF_TIFF})},
    {"bmp", "BMP", Bits({FIF_BMP})},
    {"psd", "PSD", Bits({FIF_PSD})},
    {"exr", "OpenEXR", Bits({FIF_EXR})},
    {"hdr", "Radiance HDR", Bits({FIF_HDR})},
    {"jxr", "JPEG XR", Bits({FIF_JXR})},
    {"pnm", "PNM", Bits({FIF_PBM, FIF_PBMRAW, FIF_PGM, FIF_PGMRAW, FIF_PPM, FIF_PPMRAW})},
    {"pfm", "PFM", Bits({FIF_PFM})},
    {"pcx", "PCX", Bits({FIF_PCX})},
    {"ras", "Sun raster", Bits({FIF_RAS})},
    {"tga", "TGA", Bits({FIF_TARGA})},
    {"ico", "ICO", Bits({FIF_ICO})},
    {"jng", "JNG", Bits({FIF_JNG})},
    {"xpm", "XPM", Bits({FIF_XPM})},
    {"cut", "CUT", Bits({FIF_CUT})},
    {"raw", "camera raw", Bits({FIF_RAW})},
    {"avif", "AVIF", Bits({static_cast<FREE_IMAGE_FORMAT>(kAvifSourceFormat)})},
};

// Formats told by their signature, so that a client hears which format its
// file is in, but never decoded: FreeImage has no header-only pass for them,
// so an image's size could not be checked before its pixels are decoded.
constexpr SFormatName kRecognisedOnly[] = {
    {"j2k", "JPEG 2000 codestream", Bits({FIF_J2K})},
    {"jp2", "JPEG 2000", Bits({FIF_JP2})},
    {"dds", "DDS", Bits({FIF_DDS})},
    {"sgi", "SGI", Bits({FIF_SGI})},
    {"iff", "IFF", Bits({FIF_LBM})},
    {"mng", "MNG", Bits({FIF_MNG})},
    {"xbm", "XBM", Bits({FIF_XBM})},
};

struct SAlias {
  const char* alias;
  const char* name;
};

// Aliases resolve only into kNames; kRecognisedOnly names have none.
constexpr SAlias kAliases[] = {{"jpg", "jpeg"}, {"tif", "tiff"}, {"pbm", "pnm"},
                               {"pgm", "pnm"},  {"ppm", "pnm"},  {"targa", "tga"}};

// Default takes this many entries from the front of kNames, so those six must stay first.
constexpr std::size_t kDefaultCount = 6;

std::string Lower(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char keeps tolower's argument in range for bytes above 127.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::string Trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// Folds an alias first, so "jpg" finds the jpeg entry; null for a name absent from kNames, which
// includes every recognised-only name.
const SFormatName* Find(const std::string& name) {
  std::string wanted = name;
  for (const SAlias& alias : kAliases) {
    if (wanted == alias.alias) {
      wanted = alias.name;
    }
  }
  for (const SFormatName& entry : kNames) {
    if (wanted == entry.name) {
      return &entry;
    }
  }
  return nullptr;
}

const SFormatName* FindRecognisedOnly(const std::string& name) {
  for (const SFormatName& entry : kRecognisedOnly) {
    if (name == entry.name) {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace

CSourceFormats CSourceFormats::Default() {
  CSourceFormats formats;
  for (std::size_t i = 0; i < kDefaultCount; ++i) {
    formats.m_bits |= kNames[i].bits;
  }
  return formats;
}

CSourceFormats CSourceFormats::Every() {
  CSourceFormats formats;
  for (const SFormatName& entry : kNames) {
    formats.m_bits |= entry.bits;
  }
  return formats;
}

// Splits on commas, trimming and lowering each name: " Jpeg, PNG" yields jpeg and png. The first
// bad name ends the parse with error set.
std::optional<CSourceFormats> CSourceFormats::Parse(std::string_view list, std::string* error) {
  CSourceFormats formats;
  std::size_t start = 0;
  // The <= reads the text after the last comma too: for "jpeg,png" (size 8) the second pass takes
  // 5 to 8, "png", then start is 9 and the loop ends; an empty list runs once with an empty name.
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(',', start), list.size());
    const std::string name = Lower(Trimmed(list.substr(start, end - start)));
    start = end + 1;
    // Blank entries, as in "jpeg,,png" or after a trailing comma, are skipped rather than refused.
    if (name.empty()) {
      continue;
    }
    const SFormatName* entry = Find(name);
    // Tested before entry's null check, so a recognised-only name gets its own reason instead of
    // the unknown-name message.
    if (const SFormatName* unread = FindRecognisedOnly(name); unread != nullptr) {
      *error = std::string(unread->display) +
               " sources are never read: their size can't be checked before decoding";
      return std::nullopt;
    }
    if (entry == nullptr) {
      *error = "'" + name + "' is not a source format this server knows (" +
               KnownSourceFormatNames() + ")";
      return std::nullopt;
    }
    formats.m_bits |= entry->bits;
  }
  // Reached only when every entry was blank, the empty list included.
  if (formats.m_bits == 0) {
    *error = "no source format named (" + KnownSourceFormatNames() + ")";
    return std::nullopt;
  }
  return formats;
}

// The range test keeps the shift within 0 to 63; any other number, such as FIF_UNKNOWN's -1, is
// not allowed.
bool CSourceFormats::Allows(int freeImageFormat) const {
  return freeImageFormat >= 0 && freeImageFormat < 64 &&
         (m_bits >> static_cast<unsigned>(freeImageFormat) & 1u) != 0;
}

std::string CSourceFormats::Names() const {
  std::string names;
  for (const SFormatName& entry : kNames) {
    // An entry is named only when all its bits are set; Parse adds whole entries, so a parsed set
    // names each format given, under its kNames name and in kNames' order, not the list's.
    if ((m_bits & entry.bits) == entry.bits) {
      names += (names.empty() ? "" : ",") + std::string(entry.name);
    }
  }
  return names;
}

std::string KnownSourceFormatNames() {
  return CSourceFormats::Every().Names();
}

std::string SourceFormatDisplayName(int freeImageFormat) {
  // The same bit test as Allows, entry by entry; kNames is searched before kRecognisedOnly, so a
  // format Parse refuses can still be named to a client, and any other number gives "unknown".
  const auto find = [freeImageFormat](const auto& entries) -> const char* {
    for (const SFormatName& entry : entries) {
      if (freeImageFormat >= 0 && freeImageFormat < 64 &&
          (entry.bits >> static_cast<unsigned>(freeImageFormat) & 1u) != 0) {
        return entry.display;
      }
    }
    return nullptr;
  };
  const char* name = find(kNames);
  if (name == nullptr) {
    name = find(kRecognisedOnly);
  }
  return name != nullptr ? name : "unknown";
}

}  // namespace NImageHost
