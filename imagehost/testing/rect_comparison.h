// SRect compared and printed, for the tests' expectations. Pure functions.
#pragma once

#include <ostream>

#include "imagehost/imaging/image_size.h"

namespace NImageHost {

inline bool operator==(const SRect& a, const SRect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

inline std::ostream& operator<<(std::ostream& out, const SRect& rect) {
  return out << rect.width << "x" << rect.height << " at " << rect.x << "," << rect.y;
}

}  // namespace NImageHost
