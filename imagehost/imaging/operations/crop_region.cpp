/*
 * Turns a crop request's four edges into pixels on the picture, each edge a pixel count or a
 * fraction of the matching side over kDecimalOne. It then drops a region whose corner lies off the
 * picture and clips the rest to the picture's far edges.
 */
#include "imagehost/imaging/operations/crop_region.h"

#include <algorithm>
#include <cmath>

namespace NImageHost {
namespace {

std::uint64_t Pixels(const SCropEdge& edge, std::uint64_t side) {
  // A negative pixel count counts as 0.
  if (!edge.fraction) {
    return static_cast<std::uint64_t>(std::max(edge.value, 0));
  }
  return static_cast<std::uint64_t>(
      std::llround(static_cast<double>(edge.value) * static_cast<double>(side) / kDecimalOne));
}

}  // namespace

std::optional<SRect> CropRect(SSize picture, const SCropRegion& region) {
  const std::uint64_t x = Pixels(region.x, picture.width);
  const std::uint64_t y = Pixels(region.y, picture.height);
  if (x >= picture.width || y >= picture.height) {
    return std::nullopt;
  }
  // A fraction of a small side can round to nothing; one pixel remains.
  const std::uint64_t width = std::max<std::uint64_t>(1, Pixels(region.width, picture.width));
  const std::uint64_t height = std::max<std::uint64_t>(1, Pixels(region.height, picture.height));
  // A 100-pixel-wide picture with x 90 and width 30 keeps min(30, 100 - 90) = 10 pixels.
  return SRect{x, y, std::min(width, picture.width - x), std::min(height, picture.height - y)};
}

}  // namespace NImageHost
