/*
 * Measures memory per entry for three stores: the module's store, a map owning a copy of each
 * image, and a LevelDB LRU cache. RegisterMemory adds two rows per peer (C heap and resident),
 * each comparing memory/module with that peer. MeasureMemory then fills each store with the same
 * keys and a 1000-byte image per key, records the growth per entry less the image bytes, and
 * empties the store before the next one is measured.
 */
#include "bench/memory_bench.h"

#include <leveldb/cache.h>
#include <leveldb/slice.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_store.h"

namespace NQuarvo::NBench {
namespace {

constexpr std::size_t kImageBytes = 1000;

// Bytes the C heap has handed out and not taken back.
double HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  // Bytes in use from the arenas plus bytes in blocks mapped on their own.
  return static_cast<double>(info.uordblks + info.hblkhd);
}

double ResidentBytes() {
  long pages = 0;
  long resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    // statm's first two fields are the total and resident sizes in pages; a failed read leaves
    // zero.
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
      resident = 0;
    }
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Fills with fill, records both figures per entry beyond the image bytes
// under name, then empties with empty.
void Measure(CResultsTable& table, const std::string& name, std::size_t entries,
             const std::function<void()>& fill, const std::function<void()>& empty) {
  // Hands freed heap back to the system first, so memory released by the previous store's emptying
  // is not counted in the baseline.
  malloc_trim(0);
  const double heapBefore = HeapInUse();
  const double residentBefore = ResidentBytes();
  fill();
  const double images = static_cast<double>(entries * kImageBytes);
  const double count = static_cast<double>(entries);
  // With 200000 entries and a heap grown by 260,000,000 bytes, this records (260,000,000 −
  // 200,000,000) / 200,000 = 300 B per entry.
  table.RecordValue(name, "heap", (HeapInUse() - heapBefore - images) / count);
  table.RecordValue(name, "resident", (ResidentBytes() - residentBefore - images) / count);
  empty();
}

void FreePeerValue(const leveldb::Slice&, void* value) {
  std::free(value);
}

}  // namespace

void RegisterMemory(const SBenchOptions& options, CResultsTable& table) {
  const std::string label = std::to_string(options.Count(200000, 1000)) + " keys of 1 KB, ";
  for (const char* peer : {"floor", "leveldb"}) {
    const std::string baseline = std::string("memory/") + peer;
    const std::string baselineLabel =
        std::string(peer) == "floor" ? "ordered map of copies" : "LevelDB LRU cache";
    table.Add({"5 memory per entry", label + "C heap", "memory/module", baseline, baselineLabel,
               EFigure::kCounter, "heap", "B"});
    table.Add({"5 memory per entry", label + "resident", "memory/module", baseline, baselineLabel,
               EFigure::kCounter, "resident", "B"});
  }
}

void MeasureMemory(const SBenchOptions& options, CResultsTable& table) {
  const std::size_t entries = options.Count(200000, 1000);
  std::vector<CacheKey> keys;
  for (std::size_t i = 0; i < entries; ++i) {
    keys.push_back(BenchKey(i));
  }
  const std::vector<BYTE> image(kImageBytes, 0x5A);

  // Starts the module's store empty, so the fill counts only these entries.
  ResetStore();
  Measure(
      table, "memory/module", entries,
      [&] {
        for (const CacheKey& key : keys) {
          StoreOrDie(key, image);
        }
      },
      [] { ResetStore(); });

  std::map<std::u16string, std::unique_ptr<BYTE[]>> floor;
  Measure(
      table, "memory/floor", entries,
      [&] {
        for (const CacheKey& key : keys) {
          auto copy = std::make_unique<BYTE[]>(kImageBytes);
          std::memcpy(copy.get(), image.data(), kImageBytes);
          floor.emplace(key, std::move(copy));
        }
      },
      [&] { floor.clear(); });

  std::unique_ptr<leveldb::Cache> peer;
  Measure(
      table, "memory/leveldb", entries,
      [&] {
        // A capacity of 2^40 bytes is far above 200000 × 1000 bytes, so the cache never evicts
        // during the fill.
        peer.reset(leveldb::NewLRUCache(std::size_t{1} << 40));
        for (const CacheKey& key : keys) {
          void* copy = std::malloc(kImageBytes);
          std::memcpy(copy, image.data(), kImageBytes);
          // The handle is released at once, leaving the cache as the only holder; FreePeerValue
          // frees each copy when peer.reset destroys the cache. The key's slice covers its raw
          // characters, size() × sizeof(WCHAR) bytes.
          peer->Release(peer->Insert(
              leveldb::Slice(reinterpret_cast<const char*>(key.data()), key.size() * sizeof(WCHAR)),
              copy, kImageBytes, &FreePeerValue));
        }
      },
      [&] { peer.reset(); });
}

}  // namespace NQuarvo::NBench
