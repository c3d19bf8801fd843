// What a check of a source's layout finds (source_layout.h), and the memory
// bound the checks hold decoders to: the words every check of the folder
// shares, so that the one that dispatches and those it dispatches to
// depend on this alone, not on each other.
#pragma once

#include <cstdint>

namespace NImageHost {

enum class ESourceLayout {
  kFits,           // nothing found wrong
  kTruncated,      // the data the header announces is not all there
  kTooManyPixels,  // the header's size is above maxPixels
  kTooLarge,       // decoding would take more memory than an image within maxPixels
};

// Bytes of decoded pixels an image within maxPixels may take: four 32-bit
// float channels.
constexpr std::uint64_t MaxDecodedBytes(std::uint64_t maxPixels) {
  return maxPixels * 16;
}

}  // namespace NImageHost
