#include "bench/store_peer_bench.h"

#include <leveldb/cache.h>
#include <leveldb/slice.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_store.h"
#include "cache/cache_settings.h"
#include "cache/image_cache.h"

namespace NQuarvo::NBench {
namespace {

// Small images, so that the copy every insert makes doesn't hide the store.
constexpr std::size_t kImageBytes = 100;

std::vector<CacheKey> g_keys;
std::vector<std::string> g_peerKeys;
std::unique_ptr<leveldb::Cache> g_peer;
const std::vector<BYTE> g_image(kImageBytes, 0x5A);

// The same key, as the bytes of its 16-bit units.
leveldb::Slice PeerKey(const CacheKey& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size() * sizeof(WCHAR)};
}

void FreePeerValue(const leveldb::Slice&, void* value) {
  std::free(value);
}

void* PeerValue() {
  void* value = std::malloc(kImageBytes);
  std::memcpy(value, g_image.data(), kImageBytes);
  return value;
}

// Both stores hold the same count of the same keys; neither ever evicts.
void PrepareBoth(std::size_t keys) {
  ResetStore();
  g_keys.clear();
  g_peer.reset(leveldb::NewLRUCache(std::size_t{1} << 40));
  for (std::size_t i = 0; i < keys; ++i) {
    g_keys.push_back(BenchKey(i * 7919 % keys));
    StoreOrDie(g_keys.back(), g_image);
    g_peer->Release(
        g_peer->Insert(PeerKey(g_keys.back()), PeerValue(), kImageBytes, &FreePeerValue));
  }
}

// Thread 0 fills both stores once, unless another benchmark emptied the
// store meanwhile; the timed loop starts with a barrier.
void Prepare(benchmark::State& state) {
  static std::uint64_t preparedIn = 0;
  const auto keys = static_cast<std::size_t>(state.range(0));
  if (state.thread_index() == 0 && (g_keys.size() != keys || preparedIn != StoreGeneration())) {
    PrepareBoth(keys);
    preparedIn = StoreGeneration();
  }
}

std::size_t FirstKey(const benchmark::State& state) {
  return static_cast<std::size_t>(state.thread_index()) * g_keys.size() /
         static_cast<std::size_t>(state.threads());
}

void OurLookup(benchmark::State& state) {
  Prepare(state);
  std::size_t next = FirstKey(state);
  for (auto _ : state) {
    CCacheEntry* entry = g_cache.Acquire(g_keys[next++ % g_keys.size()]);
    if (entry == nullptr) {
      state.SkipWithError("a stored key was not found");
      break;
    }
    CImageCache::Release(entry);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same with the store keeping its recency order (MemoryFull
// EvictLeastRecent); the budget is never reached, so nothing is evicted.
void OurLookupEvicting(benchmark::State& state) {
  if (state.thread_index() == 0) {
    Prepare(state);
    g_settings.memoryFull = EMemoryFull::EvictLeastRecent;
  }
  OurLookup(state);
  if (state.thread_index() == 0) {
    g_settings.memoryFull = EMemoryFull::Refuse;
  }
}

void PeerLookup(benchmark::State& state) {
  Prepare(state);
  std::size_t next = FirstKey(state);
  for (auto _ : state) {
    leveldb::Cache::Handle* handle = g_peer->Lookup(PeerKey(g_keys[next++ % g_keys.size()]));
    if (handle == nullptr) {
      state.SkipWithError("a stored key was not found");
      break;
    }
    g_peer->Release(handle);
  }
  state.SetItemsProcessed(state.iterations());
}

// Each insert makes a new entry with its own copy of the image and replaces
// the idle one under its key, as a reconversion does.
void OurInsert(benchmark::State& state) {
  Prepare(state);
  const FILETIME sourceTime = BenchSourceTime();
  std::size_t next = FirstKey(state);
  for (auto _ : state) {
    CacheEntryPtr entry =
        MakeCacheEntry(g_keys[next++ % g_keys.size()], g_image.data(), kImageBytes, sourceTime);
    const std::int32_t result = g_cache.Insert(entry.get());
    if (result > 0) {
      entry.release();
    } else if (result != INSERT_BUSY) {
      state.SkipWithError("the store refused an entry");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void PeerInsert(benchmark::State& state) {
  Prepare(state);
  std::size_t next = FirstKey(state);
  for (auto _ : state) {
    g_peer->Release(g_peer->Insert(PeerKey(g_keys[next++ % g_keys.size()]), PeerValue(),
                                   kImageBytes, &FreePeerValue));
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

void RegisterStorePeer(const SBenchOptions& options, CResultsTable& table) {
  const auto keys = static_cast<std::int64_t>(options.Count(1000, 10));
  struct SPair {
    const char* operation;
    void (*ours)(benchmark::State&);
    void (*peer)(benchmark::State&);
    const char* label;
  };
  for (const SPair& pair :
       {SPair{"lookup", &OurLookup, &PeerLookup, "Acquire+Release vs Lookup+Release"},
        SPair{"insert", &OurInsert, &PeerInsert, "Insert vs Insert"}}) {
    for (const int threads : {1, 2, 4, 8}) {
      const std::string suffix = std::string(pair.operation) + "/t" + std::to_string(threads);
      benchmark::RegisterBenchmark(("peer/quarvo/" + suffix).c_str(), pair.ours)
          ->Arg(keys)
          ->Threads(threads)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("peer/leveldb/" + suffix).c_str(), pair.peer)
          ->Arg(keys)
          ->Threads(threads)
          ->UseRealTime();
      table.Add({"2b store vs peer",
                 std::string(pair.label) + ", " + std::to_string(keys) + " keys, " +
                     std::to_string(threads) + " threads",
                 "peer/quarvo/" + suffix, "peer/leveldb/" + suffix, "LevelDB LRU cache",
                 EFigure::kThroughput, "", ""});
    }
  }

  // Contention: all threads together against one thread alone, for the
  // store and, for scale, for the peer.
  for (const int threads : {2, 4, 8}) {
    const std::string suffix = "lookup/t" + std::to_string(threads);
    for (const char* store : {"quarvo", "leveldb"}) {
      const bool ours = std::string(store) == "quarvo";
      table.Add({"2c contention",
                 std::string(ours ? "Quarvo" : "LevelDB") + " Acquire+Release, " +
                     std::to_string(threads) + " threads together",
                 std::string("peer/") + store + "/" + suffix,
                 std::string("peer/") + store + "/lookup/t1", "the same, 1 thread",
                 EFigure::kThroughput, "", ""});
    }
  }

  // What keeping the recency order costs Acquire+Release.
  for (const int threads : {1, 8}) {
    const std::string suffix = "lookup/t" + std::to_string(threads);
    benchmark::RegisterBenchmark(("peer/quarvo_evicting/" + suffix).c_str(), &OurLookupEvicting)
        ->Arg(keys)
        ->Threads(threads)
        ->UseRealTime();
    table.Add({"2d eviction cost",
               "Acquire+Release, " + std::to_string(keys) + " keys, " + std::to_string(threads) +
                   " threads, MemoryFull EvictLeastRecent",
               "peer/quarvo_evicting/" + suffix, "peer/quarvo/" + suffix, "MemoryFull Refuse",
               EFigure::kThroughput, "", ""});
  }
}

}  // namespace NQuarvo::NBench
