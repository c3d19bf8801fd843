#include "imagehost/jobs/encoded_image.h"

#include <utility>

namespace NImageHost {

CEncodedImage::CEncodedImage(CResultMapping mapping)
    : m_data(mapping.Data()), m_size(mapping.Size()) {
  m_owner = std::move(mapping);
}

std::optional<CEncodedImage> CEncodedImage::FromStream(CMemoryStream stream) {
  CEncodedImage image;
  if (!StreamBytes(stream.Get(), &image.m_data, &image.m_size)) {
    return std::nullopt;
  }
  // A memory stream keeps its buffer where it is as it moves.
  image.m_owner = std::move(stream);
  return image;
}

}  // namespace NImageHost
