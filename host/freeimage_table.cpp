/*
 * Typed calls into the host's FreeImage table. Each reads FreeImageAPI at the moment of the call,
 * takes the entry at its fixed slot, casts it to the declared type and passes the arguments and
 * the result through.
 */
#include "host/freeimage_table.h"

#include "host/host_links.h"

namespace NQuarvo {
namespace {

template <typename Fn>
Fn Slot(EFreeImageSlot slot) {
  // FreeImageAPI must already be set and hold this slot; nothing here checks it.
  return reinterpret_cast<Fn>(FreeImageAPI[slot]);
}

}  // namespace

FIMEMORY* FreeImageOpenMemory(BYTE* data, DWORD sizeInBytes) {
  return Slot<FreeImageOpenMemoryFn>(kSlotOpenMemory)(data, sizeInBytes);
}

void FreeImageCloseMemory(FIMEMORY* stream) {
  Slot<FreeImageCloseMemoryFn>(kSlotCloseMemory)(stream);
}

bool FreeImageAcquireMemory(FIMEMORY* stream, BYTE** data, DWORD* sizeInBytes) {
  // Any nonzero BOOL reads as true.
  return Slot<FreeImageAcquireMemoryFn>(kSlotAcquireMemory)(stream, data, sizeInBytes) != 0;
}

const char* FreeImageGetFIFMimeType(FreeImageFormat format) {
  return Slot<FreeImageGetFIFMimeTypeFn>(kSlotGetFIFMimeType)(format);
}

FreeImageFormat FreeImageGetFileTypeFromMemory(FIMEMORY* stream, int size) {
  return Slot<FreeImageGetFileTypeFromMemoryFn>(kSlotGetFileTypeFromMemory)(stream, size);
}

}  // namespace NQuarvo
