/*
 * Gives the benchmarks a known store and known data in the shared g_cache. ResetStore installs the
 * real FreeImage table, resets g_settings to the defaults with the given budget, calls
 * g_cache.Init and bumps a generation count. BenchKey and NoiseJpeg make the keys and the JPEG
 * bytes. StoreOrDie wraps them in an entry with the fixed source time, inserts it and aborts the
 * run if the store refuses it. Encoded images stay in a per-size map for the life of the process.
 */
#include "bench/bench_store.h"

#include <FreeImage.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>

#include "cache/cache_settings.h"
#include "cache/image_cache.h"
#include "host/host_links.h"
#include "host/real_freeimage_table.h"

namespace NQuarvo::NBench {
namespace {

struct SBitmapUnloader {
  void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
struct SStreamCloser {
  void operator()(FIMEMORY* stream) const { FreeImage_CloseMemory(stream); }
};

std::vector<BYTE> EncodeNoise(unsigned side) {
  std::unique_ptr<FIBITMAP, SBitmapUnloader> bitmap(
      FreeImage_Allocate(static_cast<int>(side), static_cast<int>(side), 24));
  std::unique_ptr<FIMEMORY, SStreamCloser> stream(FreeImage_OpenMemory(nullptr, 0));
  if (!bitmap || !stream) {
    return {};
  }
  // The generator is seeded with the side, so a given size always encodes the same noise and so
  // the same JPEG.
  std::mt19937 random(side);
  std::uniform_int_distribution<int> channel(0, 255);
  for (unsigned y = 0; y < side; ++y) {
    for (unsigned x = 0; x < side; ++x) {
      RGBQUAD colour{static_cast<BYTE>(channel(random)), static_cast<BYTE>(channel(random)),
                     static_cast<BYTE>(channel(random)), 0};
      FreeImage_SetPixelColor(bitmap.get(), x, y, &colour);
    }
  }
  BYTE* data = nullptr;
  DWORD size = 0;
  if (!FreeImage_SaveToMemory(FIF_JPEG, bitmap.get(), stream.get(), JPEG_QUALITYGOOD) ||
      !FreeImage_AcquireMemory(stream.get(), &data, &size)) {
    return {};
  }
  // The encoded bytes are copied into the vector here, before the stream's deleter closes the
  // stream on return.
  return {data, data + size};
}

std::uint64_t g_storeGeneration = 0;

}  // namespace

std::uint64_t StoreGeneration() {
  return g_storeGeneration;
}

FILETIME BenchSourceTime() {
  // 2024-03-01 12:00:00 UTC.
  return NPlatform::ToFileTime(133537680000000000ull);
}

void ResetStore(std::uint64_t memoryMax) {
  FreeImageAPI = RealFreeImageTable();
  g_settings = kDefaultSettings;
  g_settings.memoryMax = memoryMax;
  g_cache.Init();
  ++g_storeGeneration;
}

CacheKey BenchKey(std::size_t index) {
  char text[48];
  // Eight zero-padded digits keep every key below index 100,000,000 at 36 units: index 5 gives
  // /photos/album/img-00000005.jpg?w=640.
  std::snprintf(text, sizeof(text), "/photos/album/img-%08zu.jpg?w=640", index);
  CacheKey key;
  for (const char* c = text; *c != '\0'; ++c) {
    key.push_back(static_cast<WCHAR>(*c));
  }
  return key;
}

const std::vector<BYTE>& NoiseJpeg(std::size_t minBytes) {
  static std::map<std::size_t, std::vector<BYTE>> made;
  std::vector<BYTE>& image = made[minBytes];
  // Noise at this quality takes a little over 2 bytes a pixel.
  for (unsigned side = 64; image.size() < minBytes; side += side / 8) {
    image = EncodeNoise(side);
    if (image.empty()) {
      std::fprintf(stderr, "bench: FreeImage could not encode a JPEG\n");
      std::abort();
    }
  }
  return image;
}

void StoreOrDie(const CacheKey& key, const std::vector<BYTE>& bytes) {
  CacheEntryPtr entry =
      MakeCacheEntry(key, bytes.data(), static_cast<DWORD>(bytes.size()), BenchSourceTime());
  if (!entry || g_cache.Insert(entry.get()) <= 0) {
    std::fprintf(stderr, "bench: the store refused an entry\n");
    std::abort();
  }
  // Insert has accepted the entry, so the pointer lets go of it instead of deleting it on return.
  entry.release();
}

}  // namespace NQuarvo::NBench
