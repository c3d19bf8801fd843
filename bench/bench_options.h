// What one run of the benchmark program measures, and how hard.
#pragma once

#include <cstddef>

namespace NQuarvo::NBench {

struct SBenchOptions {
  // Tiny counts and one short pass of each benchmark, so that a CI run only
  // shows that every measurement still builds and runs; its figures mean
  // nothing.
  bool quick = false;

  // Scales a store size down in quick mode.
  std::size_t Count(std::size_t full, std::size_t quickCount) const {
    return quick ? quickCount : full;
  }
};

}  // namespace NQuarvo::NBench
