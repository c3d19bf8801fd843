/*
 * Builds a table shaped like the host's from the linked FreeImage library. The five slots the
 * module calls are filled and every other entry stays null.
 */
#include "host/real_freeimage_table.h"

#include <FreeImage.h>

#include <array>

#include "host/freeimage_table.h"

namespace NQuarvo {
namespace {

template <typename Fn>
void* Entry(Fn function) {
  return reinterpret_cast<void*>(function);
}

std::array<void*, kFreeImageTableSize> MakeTable() {
  std::array<void*, kFreeImageTableSize> table{};
  table[kSlotOpenMemory] = Entry(&FreeImage_OpenMemory);
  table[kSlotCloseMemory] = Entry(&FreeImage_CloseMemory);
  table[kSlotAcquireMemory] = Entry(&FreeImage_AcquireMemory);
  table[kSlotGetFIFMimeType] = Entry(&FreeImage_GetFIFMimeType);
  table[kSlotGetFileTypeFromMemory] = Entry(&FreeImage_GetFileTypeFromMemory);
  return table;
}

}  // namespace

void** RealFreeImageTable() {
  // Built once, on the first call; being static, the returned pointer stays valid for the whole
  // process, so it can be stored in FreeImageAPI.
  static std::array<void*, kFreeImageTableSize> table = MakeTable();
  return table.data();
}

}  // namespace NQuarvo
