#include "imagehost/imaging/psd_thumbnails.h"

#include "imagehost/imaging/byte_reader.h"

namespace NImageHost {
namespace {

// Thumbnail resources: 1033 from Photoshop 4 (BGR), 1036 from 5 on (RGB).
constexpr std::uint32_t kThumbnailIds[] = {1033, 1036};
// A plug-in resource number: kept by the format, read by no decoder here.
constexpr std::uint32_t kIgnoredId = 4000;

}  // namespace

std::vector<std::uint8_t> PsdWithoutThumbnails(const std::vector<std::uint8_t>& psd) {
  const CByteReader read(psd, true);
  // After the 26-byte header, the colour-mode data, then the resources.
  const auto modeLength = read.U32(26);
  if (!modeLength) {
    return {};
  }
  const std::uint64_t sectionLengthAt = 30 + std::uint64_t{*modeLength};
  const auto sectionLength = read.U32(sectionLengthAt);
  if (!sectionLength || !read.Has(sectionLengthAt + 4, *sectionLength)) {
    return {};
  }
  std::vector<std::uint8_t> copy;
  const std::uint64_t end = sectionLengthAt + 4 + *sectionLength;
  // Each resource: a signature, an id, a name (a length byte and the
  // characters, padded to an even count), a data length and the data,
  // padded to even.
  for (std::uint64_t at = sectionLengthAt + 4; at + 12 <= end;) {
    const auto id = read.U16(at + 4);
    const auto nameLength = read.U8(at + 6);
    if (!id || !nameLength) {
      break;
    }
    const std::uint64_t lengthAt = at + 6 + ((*nameLength + 2u) & ~std::uint64_t{1});
    const auto dataLength = lengthAt + 4 <= end ? read.U32(lengthAt) : std::nullopt;
    if (!dataLength) {
      break;
    }
    for (const std::uint32_t thumbnail : kThumbnailIds) {
      if (*id == thumbnail) {
        if (copy.empty()) {
          copy = psd;
        }
        copy[static_cast<std::size_t>(at + 4)] = static_cast<std::uint8_t>(kIgnoredId >> 8);
        copy[static_cast<std::size_t>(at + 5)] = static_cast<std::uint8_t>(kIgnoredId & 0xFF);
      }
    }
    at = lengthAt + 4 + ((std::uint64_t{*dataLength} + 1) & ~std::uint64_t{1});
  }
  return copy;
}

}  // namespace NImageHost
