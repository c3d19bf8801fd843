// quarvo-store-rows: what a hit costs the store under each MemoryFull word,
// with nothing but the standard library, so that the Windows build measures
// it too (under Wine). One thread looks up and gives back 1,000 stored keys
// in turn; each word's figure is the median of several rounds, the words'
// rounds interleaved so that a slow moment of the machine falls on all.
//
//   quarvo-store-rows [--quick]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench/word_rows.h"
#include "cache/cache_settings.h"
#include "cache/image_cache.h"

namespace {

using namespace NQuarvo;
using NQuarvo::NBench::MedianPerWord;
using NQuarvo::NBench::PrintHitCostByWord;

constexpr std::size_t kKeys = 1000;

struct SWord {
  EMemoryFull word;
  const char* name;
};

const SWord kWords[] = {
    {EMemoryFull::Refuse, "Refuse"},
    {EMemoryFull::EvictLeastRecent, "EvictLeastRecent"},
    {EMemoryFull::EvictLeastValuable, "EvictLeastValuable"},
};

// Nanoseconds per Acquire+Release over lookups lookups, with the store
// filled under word.
double MeasureRound(EMemoryFull word, std::size_t lookups, const std::vector<CacheKey>& keys) {
  g_settings = kDefaultSettings;
  g_settings.memoryFull = word;
  g_cache.Init();
  for (const CacheKey& key : keys) {
    CacheEntryPtr entry = MakeCacheEntry(key, reinterpret_cast<const BYTE*>("x"), 1, FILETIME{});
    if (entry && g_cache.Insert(entry.get()) > 0) {
      entry.release();
    }
  }
  const auto start = std::chrono::steady_clock::now();
  std::size_t found = 0;
  for (std::size_t i = 0; i < lookups; ++i) {
    if (CCacheEntry* entry = g_cache.Acquire(keys[(i * 7) % keys.size()])) {
      ++found;
      CImageCache::Release(entry);
    }
  }
  const double nanoseconds =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  g_cache.Init();
  g_cache.Delete();
  g_settings = kDefaultSettings;
  if (found != lookups) {
    std::fprintf(stderr, "quarvo-store-rows: %zu of %zu lookups missed\n", lookups - found,
                 lookups);
  }
  return nanoseconds / static_cast<double>(lookups);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc == 2 && std::string(argv[1]) == "--quick";
  const std::size_t lookups = quick ? 10000 : 2000000;
  const int rounds = quick ? 1 : 7;
  std::vector<CacheKey> keys;
  for (std::size_t i = 0; i < kKeys; ++i) {
    const std::string text = "img/photo" + std::to_string(i) + ".jpg?format=webp&width=320";
    keys.emplace_back(text.begin(), text.end());
  }
  const std::optional<std::vector<double>> medians = MedianPerWord(
      std::size(kWords), rounds,
      [&](std::size_t word) { return MeasureRound(kWords[word].word, lookups, keys); });
  std::vector<std::string> names;
  for (const SWord& word : kWords) {
    names.emplace_back(word.name);
  }
  PrintHitCostByWord("2e hit cost by word", "Acquire+Release, 1000 keys, 1 thread, ", names,
                     *medians);
  return 0;
}
