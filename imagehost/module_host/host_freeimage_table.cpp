#include "imagehost/module_host/host_freeimage_table.h"

#include <FreeImage.h>

#include <algorithm>
#include <array>

#include "host/freeimage_table.h"
#include "host/real_freeimage_table.h"
#include "imagehost/imaging/avif_encoder.h"

namespace NImageHost {
namespace {

NQuarvo::FreeImageFormat FileTypeFromMemory(FIMEMORY* stream, int size) {
  BYTE* data = nullptr;
  DWORD length = 0;
  if (FreeImage_AcquireMemory(stream, &data, &length)) {
    const long position = FreeImage_TellMemory(stream);
    if (position >= 0 && static_cast<DWORD>(position) <= length &&
        IsAvif(data + position, length - static_cast<DWORD>(position))) {
      return kAvifTableFormat;
    }
  }
  return FreeImage_GetFileTypeFromMemory(stream, size);
}

const char* MimeType(NQuarvo::FreeImageFormat format) {
  return format == kAvifTableFormat
             ? "image/avif"
             : FreeImage_GetFIFMimeType(static_cast<FREE_IMAGE_FORMAT>(format));
}

std::array<void*, NQuarvo::kFreeImageTableSize> MakeTable() {
  std::array<void*, NQuarvo::kFreeImageTableSize> table{};
  void** const real = NQuarvo::RealFreeImageTable();
  std::copy(real, real + table.size(), table.begin());
  table[NQuarvo::kSlotGetFileTypeFromMemory] = reinterpret_cast<void*>(&FileTypeFromMemory);
  table[NQuarvo::kSlotGetFIFMimeType] = reinterpret_cast<void*>(&MimeType);
  return table;
}

}  // namespace

void** HostFreeImageTable() {
  static std::array<void*, NQuarvo::kFreeImageTableSize> table = MakeTable();
  return table.data();
}

}  // namespace NImageHost
