// Fuzzes the snapshot reader: the input is the snapshot file. Whatever it
// holds, what the store holds (each entry's image, key and record) stays
// within its budget, and what came back survives a second trip (written
// out, read into an empty store) unchanged: the reader takes only records
// that are whole and consistent.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "cache/cache_settings.h"
#include "cache/image_cache.h"
#include "snapshot/snapshot_reader.h"
#include "snapshot/snapshot_writer.h"
#include "testing/store_contents.h"

namespace {

using namespace NQuarvo;
using NTesting::StoreContents;

std::basic_string<WCHAR> Wide(const std::string& path) {
  return std::basic_string<WCHAR>(path.begin(), path.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A folder of the fuzzer's own: the reader and the writer refuse one that
  // other users can change, as /tmp is.
  static const std::string folder = [] {
    char name[] = "/tmp/quarvo-snapshot-fuzz-XXXXXX";
    if (mkdtemp(name) == nullptr) {
      std::abort();
    }
    return std::string(name);
  }();
  static const std::string input = folder + "/input";
  static const std::string again = folder + "/again";
  std::ofstream(input, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  g_settings = kDefaultSettings;
  g_settings.memoryMax = 1000000;
  // The word in force decides the order of the restore: take it from the
  // input's last byte, which a file's own layout leaves alone.
  g_settings.memoryFull = static_cast<EMemoryFull>(size == 0 ? 0 : data[size - 1] % 3);
  g_cache.Init();
  const std::uint64_t restored = RestoreSnapshot(Wide(input), 0);
  const SCacheCounts counts = g_cache.Counts();
  std::uint64_t footprints = 0;
  g_cache.ForEach([&footprints](const CacheKey&, const CCacheEntry& entry) {
    footprints += EntryFootprint(entry.keyLength, entry.size);
  });
  if (counts.entries != restored || counts.restored != restored ||
      footprints >= g_settings.memoryMax) {
    std::abort();
  }
  const auto first = StoreContents();
  if (!WriteSnapshot(Wide(again), 0)) {
    std::abort();
  }
  g_cache.Delete();
  g_cache.Init();
  RestoreSnapshot(Wide(again), 0);
  if (StoreContents() != first) {
    std::abort();
  }
  g_cache.Delete();
  return 0;
}
