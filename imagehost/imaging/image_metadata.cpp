/*
 * Separates the metadata to keep from a decoded picture and puts it onto the converted one. The
 * constructor holds the ICC profile (the decoder's own in preference to the header's). When keep
 * is set, it also clones every metadata model onto a 1x1 carrier bitmap, drops the reduced-decode
 * size comments and, if the pixels were turned, sets the EXIF orientation to 1 in both the parsed
 * tag and the raw EXIF block. ApplyTo then clears each model in kModels and the profile from the
 * target, copies the carrier's metadata back, and attaches the profile only when its colour space
 * fits the target's pixels.
 */
#include "imagehost/imaging/image_metadata.h"

#include <cstring>
#include <string_view>

namespace NImageHost {
namespace {

// The models ApplyTo clears from the target before anything is copied back, whatever keep says.
constexpr FREE_IMAGE_MDMODEL kModels[] = {
    FIMD_COMMENTS,       FIMD_EXIF_MAIN,    FIMD_EXIF_EXIF, FIMD_EXIF_GPS,
    FIMD_EXIF_MAKERNOTE, FIMD_EXIF_INTEROP, FIMD_IPTC,      FIMD_XMP,
    FIMD_GEOTIFF,        FIMD_ANIMATION,    FIMD_CUSTOM,    FIMD_EXIF_RAW};

// Owns a FITAG.
class CTag {
 public:
  // Takes ownership of tag, which may be null; the destructor deletes it, so copying is forbidden
  // to keep one tag from being deleted twice.
  explicit CTag(FITAG* tag) : m_tag(tag) {}
  CTag(const CTag&) = delete;
  CTag& operator=(const CTag&) = delete;
  ~CTag() {
    if (m_tag != nullptr) {
      FreeImage_DeleteTag(m_tag);
    }
  }
  FITAG* Get() const { return m_tag; }

 private:
  FITAG* m_tag;
};

// Assembles size bytes starting at at into one value, most significant first when bigEndian; bytes
// 01 12 read as 0x0112 big-endian and 0x1201 little-endian. Callers pass 2 or 4.
std::uint32_t Read(const BYTE* at, int size, bool bigEndian) {
  std::uint32_t value = 0;
  for (int i = 0; i < size; ++i) {
    const int index = bigEndian ? i : size - 1 - i;
    value = (value << 8) | at[index];
  }
  return value;
}

// Sets the Orientation entry of IFD0 in a raw EXIF block ("Exif\0\0" and a
// TIFF structure, as FreeImage keeps it) to 1, in place.
void ResetRawOrientation(std::vector<BYTE>& raw) {
  // The TIFF header starts after the 6-byte "Exif\0\0" prefix; the 8 further bytes (byte order,
  // magic number, IFD0 offset) are the least this needs.
  constexpr std::size_t kTiff = 6;
  if (raw.size() < kTiff + 8 || std::memcmp(raw.data(), "Exif\0\0", 6) != 0) {
    return;
  }
  const BYTE* tiff = raw.data() + kTiff;
  const std::size_t length = raw.size() - kTiff;
  // "MM" means big-endian; any other first byte is read as little-endian.
  const bool bigEndian = tiff[0] == 'M';
  // IFD0's offset counts from the start of the TIFF header, not from the start of raw.
  const std::size_t ifd = Read(tiff + 4, 4, bigEndian);
  // Leaves the block alone if the 2-byte entry count would lie past its end.
  if (ifd + 2 > length) {
    return;
  }
  const std::size_t count = Read(tiff + ifd, 2, bigEndian);
  // Each IFD entry is 12 bytes after the 2-byte count; the loop stops at count or before the first
  // entry that would run past the block.
  for (std::size_t i = 0; i < count && ifd + 2 + (i + 1) * 12 <= length; ++i) {
    BYTE* entry = raw.data() + kTiff + ifd + 2 + i * 12;
    // Tag 0x0112 is Orientation; only a SHORT (type 3) value is patched, held left-aligned in the
    // 4-byte value field at entry offset 8.
    if (Read(entry, 2, bigEndian) == 0x0112 && Read(entry + 2, 2, bigEndian) == 3) {
      // Writes 1 as 16 bits in the block's byte order: 00 01 big-endian, 01 00 little-endian.
      entry[8] = bigEndian ? 0 : 1;
      entry[9] = bigEndian ? 1 : 0;
      return;
    }
  }
}

// Sets orientation 1 in both places EXIF is held, the parsed Orientation tag and the raw EXIF
// block, so the two cannot disagree about the already upright pixels.
void ResetOrientation(FIBITMAP* carrier) {
  FITAG* found = nullptr;
  if (FreeImage_GetMetadata(FIMD_EXIF_MAIN, carrier, "Orientation", &found) && found != nullptr &&
      FreeImage_GetTagType(found) == FIDT_SHORT && FreeImage_GetTagCount(found) == 1) {
    // The tag is cloned, edited and set back rather than changed where it sits; only a single
    // SHORT is rewritten, so the 2-byte WORD matches the tag's length.
    const CTag upright(FreeImage_CloneTag(found));
    const WORD one = 1;
    if (upright.Get() != nullptr && FreeImage_SetTagValue(upright.Get(), &one)) {
      FreeImage_SetMetadata(FIMD_EXIF_MAIN, carrier, "Orientation", upright.Get());
    }
  }
  found = nullptr;
  if (FreeImage_GetMetadata(FIMD_EXIF_RAW, carrier, "ExifRaw", &found) && found != nullptr &&
      FreeImage_GetTagValue(found) != nullptr) {
    const auto* bytes = static_cast<const BYTE*>(FreeImage_GetTagValue(found));
    // Patches a copy of the block; if it holds no SHORT orientation, the copy goes back unchanged.
    std::vector<BYTE> raw(bytes, bytes + FreeImage_GetTagLength(found));
    ResetRawOrientation(raw);
    const CTag patched(FreeImage_CloneTag(found));
    if (patched.Get() != nullptr && FreeImage_SetTagValue(patched.Get(), raw.data())) {
      FreeImage_SetMetadata(FIMD_EXIF_RAW, carrier, "ExifRaw", patched.Get());
    }
  }
}

// The profile's data colour space, from its header.
std::string_view ProfileSpace(const std::vector<BYTE>& profile) {
  if (profile.size() < 20) {
    return {};
  }
  return std::string_view(reinterpret_cast<const char*>(profile.data()) + 16, 4);
}

bool IsGrey(FIBITMAP* bitmap) {
  return FreeImage_GetBPP(bitmap) <= 8 && FreeImage_GetColorType(bitmap) == FIC_MINISBLACK;
}

}  // namespace

CImageMetadata::CImageMetadata(FIBITMAP* decoded, const std::vector<BYTE>& headerProfile, bool keep,
                               bool orientationApplied)
    : m_keep(keep), m_profile(headerProfile) {
  // A profile the decoder kept replaces headerProfile; a missing or empty one leaves headerProfile
  // in place.
  if (const FIICCPROFILE* profile = FreeImage_GetICCProfile(decoded);
      profile != nullptr && profile->data != nullptr && profile->size > 0) {
    const auto* data = static_cast<const BYTE*>(profile->data);
    m_profile.assign(data, data + profile->size);
  }
  // Without keep only the profile is held and m_carrier stays empty.
  if (!keep) {
    return;
  }
  // The carrier only carries metadata, so a 1x1 24-bit bitmap is enough; if allocation or cloning
  // reports failure, the constructor stops here.
  m_carrier.Reset(FreeImage_Allocate(1, 1, 24));
  if (!m_carrier || !FreeImage_CloneMetadata(m_carrier.Get(), decoded)) {
    return;
  }
  // A reduced JPEG decode records the full size as comments of its own.
  FreeImage_SetMetadata(FIMD_COMMENTS, m_carrier.Get(), "OriginalJPEGWidth", nullptr);
  FreeImage_SetMetadata(FIMD_COMMENTS, m_carrier.Get(), "OriginalJPEGHeight", nullptr);
  if (orientationApplied) {
    ResetOrientation(m_carrier.Get());
  }
}

void CImageMetadata::ApplyTo(FIBITMAP* bitmap) const {
  // Strips every listed model first, so without keep nothing but the profile below can remain.
  for (const FREE_IMAGE_MDMODEL model : kModels) {
    FreeImage_SetMetadata(model, bitmap, nullptr, nullptr);
  }
  // The target's own profile goes too, so only m_profile can end up on it.
  FreeImage_DestroyICCProfile(bitmap);
  if (m_keep && m_carrier) {
    FreeImage_CloneMetadata(bitmap, m_carrier.Get());
  }
  // Bytes 16 to 19 of an ICC header name the data colour space, such as "RGB " with its trailing
  // space; a profile under 20 bytes gives an empty view and is never attached.
  const std::string_view space = ProfileSpace(m_profile);
  // An RGB profile goes only on colour pixels, a grey one only on minisblack pixels of 8 bits or
  // fewer; any other space, or a mismatch after conversion, is dropped.
  if ((space == "RGB " && !IsGrey(bitmap)) || (space == "GRAY" && IsGrey(bitmap))) {
    FreeImage_CreateICCProfile(bitmap, const_cast<BYTE*>(m_profile.data()),
                               static_cast<long>(m_profile.size()));
  }
}

}  // namespace NImageHost
