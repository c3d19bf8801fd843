// A stand-in for the host's FreeImage table: memory streams over byte
// vectors, with a format guessed from the first bytes (PNG, JPEG, GIF, BMP)
// and FreeImage's format numbers and MIME types. It counts the streams it
// opens and closes, and can be told to fail each call.
//
// Its calls may come from many threads at once; the counts are safe to read
// once they have ended. The settings in the state are set before requests
// start and only read while they run.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "host/freeimage_table.h"
#include "host/host_links.h"

namespace NQuarvo::NTesting {

// FreeImage's own numbers for the formats the stand-in knows.
constexpr FreeImageFormat kFifBmp = 0;
constexpr FreeImageFormat kFifJpeg = 2;
constexpr FreeImageFormat kFifPng = 13;
constexpr FreeImageFormat kFifGif = 25;

// A stream made by the test: stands for a FIMEMORY.
struct SFakeStream {
  std::vector<BYTE> bytes;
  bool acquireFails = false;
  FIMEMORY* AsStream() { return reinterpret_cast<FIMEMORY*>(this); }
};

struct SFakeFreeImageState {
  int opened = 0;
  int closed = 0;
  bool openFails = false;
  // Formats for which the stand-in has no MIME type.
  FreeImageFormat formatWithoutMime = -2;
  // Runs at the start of each CloseMemory, while the stream is still open.
  std::function<void()> beforeClose;
};

// Installs the stand-in table in a host's table pointer for the lifetime of
// the object, and resets its state. The pointer is the module's FreeImageAPI
// for unit tests, or the export of a loaded module file for black-box tests.
class CFakeFreeImage {
 public:
  explicit CFakeFreeImage(void**& tableSlot = FreeImageAPI);
  ~CFakeFreeImage();
  CFakeFreeImage(const CFakeFreeImage&) = delete;
  CFakeFreeImage& operator=(const CFakeFreeImage&) = delete;

  SFakeFreeImageState& State();

 private:
  std::array<void*, kFreeImageTableSize> m_table{};
  void**& m_slot;
  void** m_previous;
};

// Minimal encoded images: the signature bytes of each format, then filler.
std::vector<BYTE> FakePng(std::size_t size = 64);
std::vector<BYTE> FakeJpeg(std::size_t size = 64);

}  // namespace NQuarvo::NTesting
