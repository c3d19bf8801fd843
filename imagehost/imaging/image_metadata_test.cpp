// What metadata a converted photograph leaves with, read back by decoding.
#include <FreeImage.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "imagehost/imaging/avif_decoder.h"
#include "imagehost/imaging/freeimage_format.h"
#include "imagehost/imaging/image_conversion.h"
#include "imagehost/imaging/image_metadata.h"
#include "imagehost/testing/conversion_fixtures.h"

namespace NImageHost {
namespace {

// What decoding the converted output turned up; with decoded false the other fields were never
// read.
struct SFound {
  bool decoded = false;
  bool gps = false;
  bool exif = false;  // any EXIF model
  bool xmp = false;
  bool iptc = false;
  bool comment = false;
  bool profile = false;
  int orientation = 0;  // 0: none
};

// Converts the metadata-laden JPEG fixture to format at width 48, with or without keepMetadata,
// and reads the result back; a conversion or stream failure returns an SFound with decoded false.
SFound Convert(EImageFormat format, bool keep) {
  SImageRequest request;
  request.path = "photo.jpg";
  request.format = format;
  request.width = 48;
  SConversionLimits limits{};
  limits.maxPixels = 1'000'000;
  limits.keepMetadata = keep;
  // The report callback discards every message.
  limits.report = [](const std::string&) {};
  const SConversionResult result = ConvertImage(NTesting::MakeJpegWithMetadata(), request, limits);
  SFound found;
  BYTE* data = nullptr;
  DWORD size = 0;
  if (result.error != EConversionError::kNone ||
      !FreeImage_AcquireMemory(result.stream.Get(), &data, &size)) {
    return found;
  }
  if (format == EImageFormat::kAvif) {
    // The AVIF decoder gives pixels and the profile only.
    const CBitmap decoded = DecodeAvif(std::vector<std::uint8_t>(data, data + size), 1'000'000);
    found.decoded = static_cast<bool>(decoded);
    // The other fields stay false and 0, which is what the AVIF row of the table expects.
    found.profile = decoded && FreeImage_GetICCProfile(decoded.Get())->size > 0;
    return found;
  }
  // FreeImage's PNG reader leaves out profiles that libpng writes.
  found.profile =
      std::string(reinterpret_cast<const char*>(data), size).find("iCCP") != std::string::npos;
  FIMEMORY* stream = FreeImage_OpenMemory(data, size);
  // Reads the output back with FreeImage's reader for format, flag 0.
  FIBITMAP* bitmap = FreeImage_LoadFromMemory(ToFreeImage(format), stream, 0);
  FreeImage_CloseMemory(stream);
  if (bitmap == nullptr) {
    return found;
  }
  found.decoded = true;
  found.gps = FreeImage_GetMetadataCount(FIMD_EXIF_GPS, bitmap) > 0;
  // exif is true if any EXIF model, the raw block included, has a tag.
  for (const FREE_IMAGE_MDMODEL model : {FIMD_EXIF_MAIN, FIMD_EXIF_EXIF, FIMD_EXIF_GPS,
                                         FIMD_EXIF_MAKERNOTE, FIMD_EXIF_INTEROP, FIMD_EXIF_RAW}) {
    found.exif = found.exif || FreeImage_GetMetadataCount(model, bitmap) > 0;
  }
  found.xmp = FreeImage_GetMetadataCount(FIMD_XMP, bitmap) > 0;
  found.iptc = FreeImage_GetMetadataCount(FIMD_IPTC, bitmap) > 0;
  found.comment = FreeImage_GetMetadataCount(FIMD_COMMENTS, bitmap) > 0;
  found.profile = found.profile || FreeImage_GetICCProfile(bitmap)->size > 0;
  FITAG* tag = nullptr;
  // Read as a WORD; stays 0 when the tag is absent, which the table writes as orientation=0.
  if (FreeImage_GetMetadata(FIMD_EXIF_MAIN, bitmap, "Orientation", &tag) && tag != nullptr) {
    found.orientation = *static_cast<const WORD*>(FreeImage_GetTagValue(tag));
  }
  FreeImage_Unload(bitmap);
  return found;
}

// One line in fixed field order, so each case compares against a single expected string and a
// failure shows every field at once.
std::string Describe(const SFound& found) {
  return std::string("gps=") + (found.gps ? "1" : "0") + " exif=" + (found.exif ? "1" : "0") +
         " xmp=" + (found.xmp ? "1" : "0") + " iptc=" + (found.iptc ? "1" : "0") +
         " comment=" + (found.comment ? "1" : "0") + " profile=" + (found.profile ? "1" : "0") +
         " orientation=" + std::to_string(found.orientation);
}

// One row per output format: the expected Describe line without and with keepMetadata.
struct SMetadataCase {
  EImageFormat format;
  const char* stripped;  // by default
  const char* kept;      // with keepMetadata: what the format has room for
};

// Names a case by its format in test output instead of dumping its bytes.
void PrintTo(const SMetadataCase& tested, std::ostream* out) {
  *out << FormatName(tested.format);
}

class ConversionMetadataTest : public ::testing::TestWithParam<SMetadataCase> {};

// The source is a photograph turned by EXIF orientation 6, with GPS, XMP,
// IPTC, a comment and an RGB colour profile.
TEST_P(ConversionMetadataTest, OnlyTheProfileByDefaultEverythingTheFormatHoldsWithTheFlag) {
  // Converts twice, stripped then kept; decoded is asserted first so a failed decode isn't
  // reported as missing metadata.
  const SFound stripped = Convert(GetParam().format, false);
  ASSERT_TRUE(stripped.decoded);
  EXPECT_EQ(Describe(stripped), GetParam().stripped);
  const SFound kept = Convert(GetParam().format, true);
  ASSERT_TRUE(kept.decoded);
  EXPECT_EQ(Describe(kept), GetParam().kept);
}

// Kept EXIF says orientation 1: the pixels are upright already.
INSTANTIATE_TEST_SUITE_P(
    Formats, ConversionMetadataTest,
    ::testing::Values(SMetadataCase{EImageFormat::kJpeg,
                                    "gps=0 exif=0 xmp=0 iptc=0 comment=0 profile=1 orientation=0",
                                    "gps=1 exif=1 xmp=1 iptc=1 comment=1 profile=1 orientation=1"},
                      SMetadataCase{EImageFormat::kPng,
                                    "gps=0 exif=0 xmp=0 iptc=0 comment=0 profile=1 orientation=0",
                                    "gps=0 exif=0 xmp=1 iptc=0 comment=1 profile=1 orientation=0"},
                      SMetadataCase{EImageFormat::kWebp,
                                    "gps=0 exif=0 xmp=0 iptc=0 comment=0 profile=1 orientation=0",
                                    "gps=1 exif=1 xmp=1 iptc=0 comment=0 profile=1 orientation=1"},
                      SMetadataCase{EImageFormat::kTiff,
                                    "gps=0 exif=0 xmp=0 iptc=0 comment=0 profile=1 orientation=0",
                                    "gps=0 exif=1 xmp=1 iptc=1 comment=0 profile=1 orientation=0"},
                      SMetadataCase{EImageFormat::kGif,
                                    "gps=0 exif=0 xmp=0 iptc=0 comment=0 profile=0 orientation=0",
                                    "gps=0 exif=0 xmp=0 iptc=0 comment=1 profile=0 orientation=0"},
                      SMetadataCase{EImageFormat::kAvif,
                                    "gps=0 exif=0 xmp=0 iptc=0 comment=0 profile=1 orientation=0",
                                    "gps=0 exif=0 xmp=0 iptc=0 comment=0 profile=1 orientation=0"},
                      SMetadataCase{
                          EImageFormat::kBmp,
                          "gps=0 exif=0 xmp=0 iptc=0 comment=0 profile=0 orientation=0",
                          "gps=0 exif=0 xmp=0 iptc=0 comment=0 profile=0 orientation=0"}));

}  // namespace
}  // namespace NImageHost
