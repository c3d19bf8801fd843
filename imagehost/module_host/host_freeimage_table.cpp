/*
 * Builds the FreeImage function table handed to the module. It copies the real library's table and
 * replaces the file-type and MIME-type slots with wrappers that also recognise the answer formats
 * FreeImage does not write, giving them the table's own format numbers.
 */
#include "imagehost/module_host/host_freeimage_table.h"

#include <FreeImage.h>

#include <algorithm>
#include <array>

#include "host/freeimage_table.h"
#include "host/real_freeimage_table.h"
#include "imagehost/imaging/answer_formats.h"

namespace NImageHost {
namespace {

NQuarvo::FreeImageFormat FileTypeFromMemory(FIMEMORY* stream, int size) {
  BYTE* data = nullptr;
  DWORD length = 0;
  // Only a stream whose bytes can be acquired is checked, from its current position onward.
  // Otherwise, or if no answer format matches, FreeImage's own detection decides.
  if (FreeImage_AcquireMemory(stream, &data, &length)) {
    const long position = FreeImage_TellMemory(stream);
    if (position >= 0 && static_cast<DWORD>(position) <= length) {
      const SAnswerFormat* answer =
          NonFreeImageAnswerOf(data + position, length - static_cast<DWORD>(position));
      if (answer != nullptr) {
        return answer->format == EImageFormat::kAvif ? kAvifTableFormat : kInfoTableFormat;
      }
    }
  }
  return FreeImage_GetFileTypeFromMemory(stream, size);
}

// The table's own format numbers' MIME types are the answer formats' texts,
// which are constants, so the pointers stay valid.
const char* MimeType(NQuarvo::FreeImageFormat format) {
  if (format == kAvifTableFormat) {
    return AnswerFormat(EImageFormat::kAvif).mimeType.data();
  }
  if (format == kInfoTableFormat) {
    return AnswerFormat(EImageFormat::kJson).mimeType.data();
  }
  return FreeImage_GetFIFMimeType(static_cast<FREE_IMAGE_FORMAT>(format));
}

std::array<void*, NQuarvo::kFreeImageTableSize> MakeTable() {
  std::array<void*, NQuarvo::kFreeImageTableSize> table{};
  void** const real = NQuarvo::RealFreeImageTable();
  // Copies exactly kFreeImageTableSize entries, so the real table must hold at least that many.
  std::copy(real, real + table.size(), table.begin());
  table[NQuarvo::kSlotGetFileTypeFromMemory] = reinterpret_cast<void*>(&FileTypeFromMemory);
  table[NQuarvo::kSlotGetFIFMimeType] = reinterpret_cast<void*>(&MimeType);
  return table;
}

}  // namespace

void** HostFreeImageTable() {
  // A function-local static, so the table is built once, on the first call, and initialised
  // thread-safely.
  static std::array<void*, NQuarvo::kFreeImageTableSize> table = MakeTable();
  return table.data();
}

}  // namespace NImageHost
