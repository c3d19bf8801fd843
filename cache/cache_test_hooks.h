// SCacheTestHooks: every seam through which benchmarks and tests change how
// the store behaves. The module never sets one; CImageCache::Init restores
// the defaults, which are the module's behaviour.
#pragma once

namespace NQuarvo {

struct SCacheTestHooks {
  // With EvictLeastValuable, a new entry worth less than the last entry it
  // would push out is stored all the same rather than refused: for the
  // replay benchmark, which measures what the refusal gains.
  bool storesLessValuable = false;
};

}  // namespace NQuarvo
