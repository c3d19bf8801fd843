#include "imagehost/freeimage_host_table.h"

#include <FreeImage.h>

#include <array>
#include <cstddef>
#include <mutex>

#include "imagehost/freeimage_messages.h"

namespace NImageHost {
namespace {

// The positions the module reads (its own table header names them too; that
// header is not included here because it brings the module's integer types
// into the same translation unit as FreeImage's).
constexpr std::size_t kOpenMemory = 12;
constexpr std::size_t kCloseMemory = 13;
constexpr std::size_t kAcquireMemory = 18;
constexpr std::size_t kGetFIFMimeType = 33;
constexpr std::size_t kGetFileTypeFromMemory = 54;
constexpr std::size_t kTableSize = 64;

template <typename Fn>
void* Entry(Fn function) {
  return reinterpret_cast<void*>(function);
}

std::array<void*, kTableSize> MakeTable() {
  std::array<void*, kTableSize> table{};
  table[kOpenMemory] = Entry(&FreeImage_OpenMemory);
  table[kCloseMemory] = Entry(&FreeImage_CloseMemory);
  table[kAcquireMemory] = Entry(&FreeImage_AcquireMemory);
  table[kGetFIFMimeType] = Entry(&FreeImage_GetFIFMimeType);
  table[kGetFileTypeFromMemory] = Entry(&FreeImage_GetFileTypeFromMemory);
  return table;
}

}  // namespace

void** FreeImageHostTable() {
  static std::array<void*, kTableSize> table = MakeTable();
  return table.data();
}

void InitialiseFreeImage() {
  static std::once_flag once;
  std::call_once(once, [] {
    FreeImage_Initialise(FALSE);
    FreeImage_SetOutputMessage(&RecordFreeImageMessage);
  });
}

}  // namespace NImageHost
