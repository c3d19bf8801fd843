// A colour's luminance, as the operations that weigh detail see it.
// Thread-safety: a pure function.
#pragma once

namespace NImageHost {

// The luminance of blue, green and red levels (BT.601's weights in 256ths),
// times 256: 0..65280.
inline unsigned Luminance256(unsigned blue, unsigned green, unsigned red) {
  return 29 * blue + 150 * green + 77 * red;
}

}  // namespace NImageHost
