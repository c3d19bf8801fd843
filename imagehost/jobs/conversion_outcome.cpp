#include "imagehost/jobs/conversion_outcome.h"

#include <FreeImage.h>

namespace NImageHost {

CMemoryStream SConversionOutcome::OpenReader() const {
  // A stream over memory it was given leaves that memory to its owner.
  return CMemoryStream(FreeImage_OpenMemory(const_cast<std::uint8_t*>(image.Data()),
                                            static_cast<DWORD>(image.Size())));
}

}  // namespace NImageHost
