// CEncodedImage: the encoded bytes one conversion made, and their one
// owner: a conversion worker's result mapping, or the memory stream of a
// conversion in this process. Movable; the bytes stay where they are when
// it moves, and are read-only once it is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "imagehost/imaging/image_conversion.h"
#include "imagehost/workers/result_mapping.h"

namespace NImageHost {

class CEncodedImage {
 public:
  CEncodedImage() = default;
  explicit CEncodedImage(CResultMapping mapping);
  // None if FreeImage can't give the stream's bytes.
  static std::optional<CEncodedImage> FromStream(CMemoryStream stream);

  const std::uint8_t* Data() const { return m_data; }
  std::size_t Size() const { return m_size; }

 private:
  std::variant<std::monostate, CResultMapping, CMemoryStream> m_owner;
  // Into what m_owner holds.
  const std::uint8_t* m_data = nullptr;
  std::size_t m_size = 0;
};

}  // namespace NImageHost
