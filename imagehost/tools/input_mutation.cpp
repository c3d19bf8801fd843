/*
 * Makes one damaged copy of a byte buffer using a seeded 64-bit Mersenne Twister. It picks one of
 * four damages: flipping bytes, truncating, splicing in a run from the donor, or flipping and then
 * trimming the tail. Every choice is drawn from the one generator in a fixed order. Changing the
 * order or number of draws therefore changes the copy that a given seed produces.
 */
#include "imagehost/tools/input_mutation.h"

#include <algorithm>
#include <random>

namespace NImageHost {
namespace {

// Headers are where the decoders' branches are: half the flips land in a
// file's first bytes.
constexpr std::size_t kHeaderBytes = 64;
// Each flip pass touches 1 to 8 positions; the same byte can be picked twice.
constexpr std::size_t kMostFlips = 8;

// A uniform value in [0, bound); 0 when bound is 0, so an empty range is never requested.
std::size_t Below(std::mt19937_64& random, std::size_t bound) {
  return bound == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
}

void Flip(std::mt19937_64& random, std::vector<std::uint8_t>* bytes) {
  const std::size_t flips = 1 + Below(random, kMostFlips);
  for (std::size_t flip = 0; flip < flips; ++flip) {
    // Half the picks fall in the first 64 bytes, or in the whole file if it is shorter.
    const std::size_t span =
        Below(random, 2) == 0 ? std::min(kHeaderBytes, bytes->size()) : bytes->size();
    std::uint8_t& byte = (*bytes)[Below(random, span)];
    switch (Below(random, 3)) {
      case 0:
        byte = static_cast<std::uint8_t>(byte ^ (1u << Below(random, 8)));
        break;
      case 1:
        byte = static_cast<std::uint8_t>(random());
        break;
      default:
        // The values lengths and counts turn into their extremes with.
        byte = Below(random, 2) == 0 ? 0x00 : 0xFF;
        break;
    }
  }
}

void Splice(std::mt19937_64& random, const std::vector<std::uint8_t>& donor,
            std::vector<std::uint8_t>* bytes) {
  if (donor.empty()) {
    return;
  }
  const std::size_t from = Below(random, donor.size());
  // The run is 1 to 4096 bytes and never passes the donor's end: with 5000 donor bytes and from =
  // 4000, length is at most 1000.
  const std::size_t length = 1 + Below(random, std::min<std::size_t>(donor.size() - from, 4096));
  const std::size_t at = Below(random, bytes->size());
  // The run overwrites what fits from at onward, and the remainder is inserted after it: with 300
  // bytes, at = 290 and length 30, 10 bytes are overwritten and 20 inserted, giving 320.
  const std::size_t replaced = std::min(length, bytes->size() - at);
  const auto run = donor.begin() + static_cast<std::ptrdiff_t>(from);
  std::copy(run, run + static_cast<std::ptrdiff_t>(replaced),
            bytes->begin() + static_cast<std::ptrdiff_t>(at));
  bytes->insert(bytes->begin() + static_cast<std::ptrdiff_t>(at + replaced),
                run + static_cast<std::ptrdiff_t>(replaced),
                run + static_cast<std::ptrdiff_t>(length));
}

}  // namespace

std::vector<std::uint8_t> MutateInput(const std::vector<std::uint8_t>& source,
                                      const std::vector<std::uint8_t>& donor, std::uint64_t seed) {
  std::vector<std::uint8_t> bytes = source;
  if (bytes.empty()) {
    return bytes;
  }
  std::mt19937_64 random(seed);
  switch (Below(random, 4)) {
    case 0:
      Flip(random, &bytes);
      break;
    case 1:
      // Cut anywhere, the header included.
      bytes.resize(Below(random, bytes.size()));
      break;
    case 2:
      Splice(random, donor, &bytes);
      break;
    default:
      Flip(random, &bytes);
      // Removes up to half the bytes: 300 bytes lose 0 to 150.
      bytes.resize(bytes.size() - Below(random, bytes.size() / 2 + 1));
      break;
  }
  return bytes;
}

}  // namespace NImageHost
