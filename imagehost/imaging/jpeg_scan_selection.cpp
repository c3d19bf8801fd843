#include "imagehost/imaging/jpeg_scan_selection.h"

#include <cstddef>

namespace NImageHost {
namespace {

constexpr std::uint8_t kProgressiveFrame = 0xC2;  // SOF2, Huffman-coded
constexpr std::uint8_t kStartOfScan = 0xDA;
constexpr std::uint8_t kEndOfImage = 0xD9;

bool IsRestart(std::uint8_t marker) {
  return marker >= 0xD0 && marker <= 0xD7;
}

// Where the entropy-coded data that starts at from ends: at the next marker
// other than a restart (0xFF 0x00 is a stuffed data byte); size if none.
std::size_t EntropyEnd(const std::vector<std::uint8_t>& jpeg, std::size_t from) {
  for (std::size_t at = from; at + 1 < jpeg.size(); ++at) {
    if (jpeg[at] == 0xFF && jpeg[at + 1] != 0x00 && !IsRestart(jpeg[at + 1])) {
      return at;
    }
  }
  return jpeg.size();
}

}  // namespace

std::vector<std::uint8_t> WithoutAcScans(const std::vector<std::uint8_t>& jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
    return {};
  }
  std::vector<std::uint8_t> kept(jpeg.begin(), jpeg.begin() + 2);
  bool progressive = false;
  std::size_t at = 2;
  while (true) {
    if (at >= jpeg.size() || jpeg[at] != 0xFF) {
      return {};
    }
    while (at < jpeg.size() && jpeg[at] == 0xFF) {
      ++at;  // fill bytes
    }
    if (at >= jpeg.size()) {
      return {};
    }
    const std::uint8_t marker = jpeg[at++];
    if (marker == kEndOfImage) {
      if (!progressive) {
        return {};
      }
      kept.insert(kept.end(), {0xFF, kEndOfImage});
      return kept;
    }
    if (at + 2 > jpeg.size()) {
      return {};
    }
    const std::size_t length = (std::size_t{jpeg[at]} << 8) | jpeg[at + 1];
    if (length < 2 || at + length > jpeg.size()) {
      return {};
    }
    const std::size_t segmentEnd = at + length;
    if ((marker & 0xF0) == 0xC0 && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // A frame header: only a progressive Huffman frame is taken apart.
      if (marker != kProgressiveFrame) {
        return {};
      }
      progressive = true;
    }
    if (marker != kStartOfScan) {
      kept.insert(kept.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at - 2),
                  jpeg.begin() + static_cast<std::ptrdiff_t>(segmentEnd));
      at = segmentEnd;
      continue;
    }
    // Components, then Ss, Se and Ah/Al.
    const std::size_t components = length >= 3 ? jpeg[at + 2] : 0;
    if (!progressive || length != 6 + 2 * components) {
      return {};
    }
    const std::uint8_t spectralStart = jpeg[at + 3 + 2 * components];
    const std::size_t dataEnd = EntropyEnd(jpeg, segmentEnd);
    if (dataEnd >= jpeg.size()) {
      return {};
    }
    if (spectralStart == 0) {
      kept.insert(kept.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at - 2),
                  jpeg.begin() + static_cast<std::ptrdiff_t>(dataEnd));
    }
    at = dataEnd;
  }
}

}  // namespace NImageHost
