// Measurements 1 and 2: one cached GET answered through a wrapper's
// OutputCached, alone and from several threads, against its floor: an
// ordered-map lookup under a mutex plus formatting the same header block.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_options.h"
#include "bench/bench_store.h"
#include "bench/discarding_request.h"
#include "bench/hit_path_bench.h"
#include "cache/cache_settings.h"
#include "cache/image_cache.h"
#include "output/dadev_output.h"

namespace NQuarvo::NBench {
namespace {

constexpr std::size_t kImageBytes = 100 * 1000;
constexpr std::size_t kFillerBytes = 64;

// The shape the store was last filled to, so that the rounds in which
// Google Benchmark settles on an iteration count don't refill a million keys.
// Changed by thread 0 before the timed loop, whose start is a barrier.
struct SStoreShape {
  std::size_t keys = 0;
  std::size_t hot = 0;
  // The store's generation it was filled in (see StoreGeneration).
  std::uint64_t generation = 0;
  bool operator==(const SStoreShape& other) const {
    return keys == other.keys && hot == other.hot && generation == other.generation;
  }
};

// Requests go to hot keys only; they are spread evenly over the index and
// hold the JPEG, the others a small filler.
std::vector<CacheKey> g_moduleHotKeys;
SStoreShape g_moduleShape;

const std::vector<CacheKey>& PrepareModuleStore(SStoreShape shape) {
  shape.generation = StoreGeneration();
  if (shape == g_moduleShape) {
    return g_moduleHotKeys;
  }
  ResetStore();
  std::vector<CacheKey>& hotKeys = g_moduleHotKeys;
  hotKeys.clear();
  const std::vector<BYTE>& jpeg = NoiseJpeg(kImageBytes);
  const std::vector<BYTE> filler(kFillerBytes, 0);
  const std::size_t stride = shape.keys / shape.hot;
  for (std::size_t i = 0; i < shape.keys; ++i) {
    const bool hot = i % stride == 0 && hotKeys.size() < shape.hot;
    StoreOrDie(BenchKey(i), hot ? jpeg : filler);
    if (hot) {
      hotKeys.push_back(BenchKey(i));
    }
  }
  shape.generation = StoreGeneration();
  g_moduleShape = shape;
  return hotKeys;
}

// The floor's store: what any cache of encoded images must at least do per
// hit is find the entry under a lock, count a reader, and format the header.
struct SFloorEntry {
  SFloorEntry(const BYTE* bytes, std::uint64_t byteCount, std::int64_t seconds, const char* mime)
      : data(bytes), size(byteCount), sourceUnixSeconds(seconds), mimeType(mime) {}

  const BYTE* data;
  std::uint64_t size;
  std::int64_t sourceUnixSeconds;
  const char* mimeType;
  std::atomic<std::int32_t> readers{0};
};

std::mutex g_floorMutex;
std::map<std::u16string, SFloorEntry, std::less<>> g_floor;
std::vector<CacheKey> g_floorHotKeys;
SStoreShape g_floorShape;

const std::vector<CacheKey>& PrepareFloorStore(SStoreShape shape) {
  if (shape == g_floorShape) {
    return g_floorHotKeys;
  }
  g_floor.clear();
  std::vector<CacheKey>& hotKeys = g_floorHotKeys;
  hotKeys.clear();
  const std::vector<BYTE>& jpeg = NoiseJpeg(kImageBytes);
  static const std::vector<BYTE> filler(kFillerBytes, 0);
  const std::size_t stride = shape.keys / shape.hot;
  for (std::size_t i = 0; i < shape.keys; ++i) {
    const bool hot = i % stride == 0 && hotKeys.size() < shape.hot;
    const std::vector<BYTE>& bytes = hot ? jpeg : filler;
    g_floor.try_emplace(BenchKey(i), bytes.data(), bytes.size(), 1709294400, "image/jpeg");
    if (hot) {
      hotKeys.push_back(BenchKey(i));
    }
  }
  g_floorShape = shape;
  return hotKeys;
}

// The floor's own calendar arithmetic (days to civil date): gmtime_r takes
// the C library's time-zone lock, which would make the floor scale worse than
// a floor should.
struct SFloorDate {
  int year;
  unsigned month, day, weekday, hour, minute, second;
};
constexpr const char* kFloorDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr const char* kFloorMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

SFloorDate FloorDate(std::int64_t unixSeconds) {
  const std::int64_t days = unixSeconds / 86400;
  const auto secondOfDay = static_cast<unsigned>(unixSeconds % 86400);
  const std::int64_t shifted = days + 719468;
  const std::int64_t era = shifted / 146097;
  const auto dayOfEra = static_cast<unsigned>(shifted - era * 146097);
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
  const unsigned month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  return {static_cast<int>(yearOfEra + era * 400) + (month <= 2 ? 1 : 0),
          month,
          dayOfYear - (153 * monthIndex + 2) / 5 + 1,
          static_cast<unsigned>(days % 7),
          secondOfDay / 3600,
          secondOfDay / 60 % 60,
          secondOfDay % 60};
}

void FloorAnswer(EXTENSION_CONTROL_BLOCK* request, std::u16string_view key) {
  SFloorEntry* entry = nullptr;
  {
    const std::lock_guard<std::mutex> guard(g_floorMutex);
    const auto found = g_floor.find(key);
    if (found == g_floor.end()) {
      return;
    }
    entry = &found->second;
    entry->readers.fetch_add(1);
  }
  const SFloorDate date = FloorDate(entry->sourceUnixSeconds);
  char header[256];
  std::snprintf(header, sizeof(header),
                "Content-Type: %s\r\nContent-Length: %" PRIu64
                "\r\nLast-Modified: %s, %02u %s %04d %02u:%02u:%02u GMT\r\n\r\n",
                entry->mimeType, entry->size, kFloorDays[date.weekday], date.day,
                kFloorMonths[date.month - 1], date.year, date.hour, date.minute, date.second);
  char status[] = "200 OK";
  request->ServerSupportFunction(request->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status, nullptr,
                                 reinterpret_cast<LPDWORD>(header));
  DWORD size = static_cast<DWORD>(entry->size);
  request->WriteClient(request->ConnID, const_cast<BYTE*>(entry->data), &size, 0);
  entry->readers.fetch_sub(1);
}

// Every request must have been answered with the whole image, or the
// figures are of something else.
void CheckAnswered(benchmark::State& state, const CDiscardingRequest& request,
                   std::uint64_t requests) {
  if (request.headerCalls != requests ||
      request.bodyBytes != requests * NoiseJpeg(kImageBytes).size()) {
    state.SkipWithError("a request was not answered from the cache");
  }
}

// A whole request as the host makes it: a wrapper around its output, the
// key and time, and OutputCached.
void ModuleRequest(benchmark::State& state, SStoreShape shape) {
  if (state.thread_index() == 0) {
    PrepareModuleStore(shape);
  }
  const std::vector<CacheKey>& hotKeys = g_moduleHotKeys;
  CDiscardingRequest request;
  CNullHostOutput host;
  const FILETIME sourceTime = BenchSourceTime();
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * 7;
  std::uint64_t requests = 0;
  for (auto _ : state) {
    const CacheKey& key = hotKeys[next++ % hotKeys.size()];
    CDadevOutput wrapper(request.Block(), &host);
    wrapper.SetCacheKey(key.c_str(), &sourceTime);
    benchmark::DoNotOptimize(wrapper.OutputCached());
    ++requests;
  }
  state.SetItemsProcessed(state.iterations());
  CheckAnswered(state, request, requests);
}

// The same with the store keeping its recency order (MemoryFull
// EvictLeastRecent): what the order costs a hit. Nothing is evicted, since
// the budget is never reached.
void ModuleRequestEvicting(benchmark::State& state, SStoreShape shape) {
  if (state.thread_index() == 0) {
    PrepareModuleStore(shape);
    g_settings.memoryFull = EMemoryFull::EvictLeastRecent;
  }
  ModuleRequest(state, shape);
  if (state.thread_index() == 0) {
    g_settings.memoryFull = EMemoryFull::Refuse;
  }
}

// The same with the store weighing entries by value (MemoryFull
// EvictLeastValuable): a hit also counts itself on its entry.
void ModuleRequestValuable(benchmark::State& state, SStoreShape shape) {
  if (state.thread_index() == 0) {
    PrepareModuleStore(shape);
    g_settings.memoryFull = EMemoryFull::EvictLeastValuable;
  }
  ModuleRequest(state, shape);
  if (state.thread_index() == 0) {
    g_settings.memoryFull = EMemoryFull::Refuse;
  }
}

// OutputCached alone, the wrapper keyed once: the writer's own cost.
void ModuleOutputCachedOnly(benchmark::State& state) {
  const std::vector<CacheKey>& hotKeys = PrepareModuleStore({1, 1});
  CDiscardingRequest request;
  CNullHostOutput host;
  const FILETIME sourceTime = BenchSourceTime();
  CDadevOutput wrapper(request.Block(), &host);
  wrapper.SetCacheKey(hotKeys[0].c_str(), &sourceTime);
  std::uint64_t requests = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(wrapper.OutputCached());
    ++requests;
  }
  state.SetItemsProcessed(state.iterations());
  CheckAnswered(state, request, requests);
}

void FloorRequest(benchmark::State& state, SStoreShape shape) {
  if (state.thread_index() == 0) {
    PrepareFloorStore(shape);
  }
  const std::vector<CacheKey>& hotKeys = g_floorHotKeys;
  CDiscardingRequest request;
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * 7;
  std::uint64_t requests = 0;
  for (auto _ : state) {
    FloorAnswer(request.Block(), hotKeys[next++ % hotKeys.size()]);
    ++requests;
  }
  state.SetItemsProcessed(state.iterations());
  CheckAnswered(state, request, requests);
}

std::string KeysLabel(std::size_t keys) {
  std::string digits = std::to_string(keys);
  for (std::size_t at = digits.size(); at > 3; at -= 3) {
    digits.insert(at - 3, ",");
  }
  return digits + (keys == 1 ? " key" : " keys");
}

}  // namespace

void RegisterHitPath(const SBenchOptions& options, CResultsTable& table) {
  benchmark::RegisterBenchmark("hit/module/output_cached_only", ModuleOutputCachedOnly)
      ->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark("hit/floor/1", FloorRequest, SStoreShape{1, 1, 0})
      ->Unit(benchmark::kNanosecond);
  table.Add({"1 hit path", "1 key, OutputCached alone", "hit/module/output_cached_only",
             "hit/floor/1", "floor", EFigure::kTimePerOp, "", ""});

  const std::size_t storeSizes[] = {options.Count(10, 10), options.Count(10000, 100),
                                    options.Count(1000000, 1000)};
  for (const std::size_t count : storeSizes) {
    const SStoreShape shape{count, count < 1000 ? count : 1000, 0};
    const std::string suffix = std::to_string(count);
    // Module first, then floor: each prepares its own store once.
    benchmark::RegisterBenchmark(("hit/module/" + suffix).c_str(), ModuleRequest, shape)
        ->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark(("hit/floor/" + suffix).c_str(), FloorRequest, shape)
        ->Unit(benchmark::kNanosecond);
    table.Add({"1 hit path", KeysLabel(count) + " in the store, whole request",
               "hit/module/" + suffix, "hit/floor/" + suffix, "floor", EFigure::kTimePerOp, "",
               ""});
  }

  // What keeping the recency order costs a hit, against the same store
  // without it in the same run.
  for (const std::size_t count : {storeSizes[0], storeSizes[1]}) {
    const SStoreShape shape{count, count < 1000 ? count : 1000, 0};
    const std::string suffix = std::to_string(count);
    benchmark::RegisterBenchmark(("hit/module_evicting/" + suffix).c_str(), ModuleRequestEvicting,
                                 shape)
        ->Unit(benchmark::kNanosecond);
    table.Add({"1b eviction cost",
               KeysLabel(count) + " in the store, whole request, MemoryFull EvictLeastRecent",
               "hit/module_evicting/" + suffix, "hit/module/" + suffix, "MemoryFull Refuse",
               EFigure::kTimePerOp, "", ""});
    benchmark::RegisterBenchmark(("hit/module_valuable/" + suffix).c_str(), ModuleRequestValuable,
                                 shape)
        ->Unit(benchmark::kNanosecond);
    table.Add({"1b eviction cost",
               KeysLabel(count) + " in the store, whole request, MemoryFull EvictLeastValuable",
               "hit/module_valuable/" + suffix, "hit/module_evicting/" + suffix,
               "MemoryFull EvictLeastRecent", EFigure::kTimePerOp, "", ""});
  }

  const std::size_t hotKeys = options.Count(1000, 10);
  for (const std::size_t hot : {hotKeys, std::size_t{1}}) {
    for (const int threads : {1, 2, 4, 8}) {
      const SStoreShape shape{hot, hot, 0};
      const std::string suffix = std::to_string(hot) + "/t" + std::to_string(threads);
      benchmark::RegisterBenchmark(("scale/module/" + suffix).c_str(), ModuleRequest, shape)
          ->Threads(threads)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("scale/floor/" + suffix).c_str(), FloorRequest, shape)
          ->Threads(threads)
          ->UseRealTime();
      table.Add({"2 scaling", std::to_string(threads) + " threads, " + KeysLabel(hot) + " hot",
                 "scale/module/" + suffix, "scale/floor/" + suffix, "floor", EFigure::kThroughput,
                 "", ""});
    }
  }
}

}  // namespace NQuarvo::NBench
