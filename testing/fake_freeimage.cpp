#include "testing/fake_freeimage.h"

#include <cstring>
#include <mutex>

#include "host/host_links.h"

namespace NQuarvo::NTesting {
namespace {

SFakeFreeImageState g_state;
// Request threads open and close streams at once; the counts are read once
// they have ended.
std::mutex g_countLock;

// A stream opened by the stand-in over bytes it does not own.
struct SOpenedStream {
  BYTE* data;
  DWORD size;
};

FIMEMORY* OpenMemory(BYTE* data, DWORD size) {
  if (g_state.openFails) {
    return nullptr;
  }
  {
    const std::lock_guard<std::mutex> hold(g_countLock);
    ++g_state.opened;
  }
  // Freed by CloseMemory; the bytes it points at must stay alive until then.
  return reinterpret_cast<FIMEMORY*>(new SOpenedStream{data, size});
}

void CloseMemory(FIMEMORY* stream) {
  if (g_state.beforeClose) {
    g_state.beforeClose();
  }
  {
    const std::lock_guard<std::mutex> hold(g_countLock);
    ++g_state.closed;
  }
  delete reinterpret_cast<SOpenedStream*>(stream);
}

BOOL AcquireMemory(FIMEMORY* stream, BYTE** data, DWORD* size) {
  auto* fake = reinterpret_cast<SFakeStream*>(stream);
  if (fake->acquireFails) {
    return 0;
  }
  *data = fake->bytes.data();
  *size = static_cast<DWORD>(fake->bytes.size());
  return 1;
}

bool StartsWith(const SOpenedStream& stream, const std::vector<BYTE>& signature) {
  return stream.size >= signature.size() &&
         std::memcmp(stream.data, signature.data(), signature.size()) == 0;
}

FreeImageFormat GetFileTypeFromMemory(FIMEMORY* stream, int) {
  const auto& opened = *reinterpret_cast<SOpenedStream*>(stream);
  if (StartsWith(opened, {0x89, 'P', 'N', 'G'})) {
    return kFifPng;
  }
  if (StartsWith(opened, {0xFF, 0xD8, 0xFF})) {
    return kFifJpeg;
  }
  if (StartsWith(opened, {'G', 'I', 'F', '8'})) {
    return kFifGif;
  }
  if (StartsWith(opened, {'B', 'M'})) {
    return kFifBmp;
  }
  return kFifUnknown;
}

const char* GetFIFMimeType(FreeImageFormat format) {
  // Checked before the switch, so a test can withhold the MIME type of a known format; the default
  // -2 matches none of the four formats known here.
  if (format == g_state.formatWithoutMime) {
    return nullptr;
  }
  switch (format) {
    case kFifPng:
      return "image/png";
    case kFifJpeg:
      return "image/jpeg";
    case kFifGif:
      return "image/gif";
    case kFifBmp:
      return "image/bmp";
    default:
      return nullptr;
  }
}

template <typename Fn>
void* Entry(Fn function) {
  return reinterpret_cast<void*>(function);
}

std::vector<BYTE> WithSignature(std::vector<BYTE> signature, std::size_t size) {
  // Pads to size with 0x5A but never cuts the signature: FakePng(4) still holds all 8 signature
  // bytes.
  signature.resize(size < signature.size() ? signature.size() : size, 0x5A);
  return signature;
}

}  // namespace

// m_slot refers to the host's own pointer, so assigning it below installs the table, and the
// destructor puts the saved pointer back.
CFakeFreeImage::CFakeFreeImage(void**& tableSlot) : m_slot(tableSlot), m_previous(tableSlot) {
  g_state = SFakeFreeImageState{};
  m_table[kSlotOpenMemory] = Entry(&OpenMemory);
  m_table[kSlotCloseMemory] = Entry(&CloseMemory);
  m_table[kSlotAcquireMemory] = Entry(&AcquireMemory);
  m_table[kSlotGetFIFMimeType] = Entry(&GetFIFMimeType);
  m_table[kSlotGetFileTypeFromMemory] = Entry(&GetFileTypeFromMemory);
  m_slot = m_table.data();
}

CFakeFreeImage::~CFakeFreeImage() {
  m_slot = m_previous;
}

SFakeFreeImageState& CFakeFreeImage::State() {
  return g_state;
}

std::vector<BYTE> FakePng(std::size_t size) {
  return WithSignature({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, size);
}

std::vector<BYTE> FakeJpeg(std::size_t size) {
  return WithSignature({0xFF, 0xD8, 0xFF, 0xE0}, size);
}

}  // namespace NQuarvo::NTesting
