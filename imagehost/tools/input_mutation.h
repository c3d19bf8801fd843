// Damaged copies of a source for the worker-filter check: a few bytes
// flipped, the file cut short, or a run of another source's bytes spliced
// in. Deterministic: the same seed gives the same copy, so that a copy that
// made a refused call can be made again from the seed the check prints.
#pragma once

#include <cstdint>
#include <vector>

namespace NImageHost {

// A damaged copy of source; donor gives the bytes a splice takes (source
// itself will do). An empty source gives an empty copy.
std::vector<std::uint8_t> MutateInput(const std::vector<std::uint8_t>& source,
                                      const std::vector<std::uint8_t>& donor, std::uint64_t seed);

}  // namespace NImageHost
