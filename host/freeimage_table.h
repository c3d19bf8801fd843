// The host's table of FreeImage functions, as the module uses it.
//
// The host fills the exported variable FreeImageAPI with the address of an
// array of function pointers; the module reads the five entries below at the
// moment of each call and never links FreeImage itself.
#pragma once

#include <cstddef>

#include "platform/types.h"

// FreeImage's opaque memory stream. Declared at global scope, as FreeImage
// declares it, so that a host that also includes FreeImage's header sees one
// type.
struct FIMEMORY;

namespace NQuarvo {

// FreeImage's format number; -1 for an unrecognised format.
using FreeImageFormat = int;
constexpr FreeImageFormat kFifUnknown = -1;

// Positions in the host's table, counted from 0.
enum EFreeImageSlot : std::size_t {
  kSlotOpenMemory = 12,
  kSlotCloseMemory = 13,
  kSlotAcquireMemory = 18,
  kSlotGetFIFMimeType = 33,
  kSlotGetFileTypeFromMemory = 54,
};
// Entries a complete table must hold.
constexpr std::size_t kFreeImageTableSize = 55;

using FreeImageOpenMemoryFn = FIMEMORY* (*)(BYTE* data, DWORD sizeInBytes);
using FreeImageCloseMemoryFn = void (*)(FIMEMORY* stream);
using FreeImageAcquireMemoryFn = BOOL (*)(FIMEMORY* stream, BYTE** data, DWORD* sizeInBytes);
using FreeImageGetFIFMimeTypeFn = const char* (*)(FreeImageFormat format);
using FreeImageGetFileTypeFromMemoryFn = FreeImageFormat (*)(FIMEMORY* stream, int size);

// Typed calls through the table that FreeImageAPI points to at the moment of
// the call. The host fills it before the first hook runs.
FIMEMORY* FreeImageOpenMemory(BYTE* data, DWORD sizeInBytes);
void FreeImageCloseMemory(FIMEMORY* stream);
bool FreeImageAcquireMemory(FIMEMORY* stream, BYTE** data, DWORD* sizeInBytes);
const char* FreeImageGetFIFMimeType(FreeImageFormat format);
FreeImageFormat FreeImageGetFileTypeFromMemory(FIMEMORY* stream, int size);

}  // namespace NQuarvo
