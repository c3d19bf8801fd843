// Measurement 4: one sweep over a large store, none expired and all expired,
// against the floor of one pass over an ordered map of the same keys. A sweep
// holds the lock for its whole pass; its time is that, plus freeing the
// removed entries once the lock is left.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_store.h"
#include "bench/store_path_bench.h"
#include "cache/cache_settings.h"
#include "cache/image_cache.h"

namespace NQuarvo::NBench {
namespace {

constexpr std::size_t kImageBytes = 16;
constexpr std::uint32_t kReleaseSeconds = 600;
constexpr std::uint64_t kUnitsPerSecond = 10000000ull;

FILETIME Now() {
  return NPlatform::CurrentFileTime();
}

FILETIME WellAfterExpiry() {
  return NPlatform::ToFileTime(NPlatform::ToUInt64(NPlatform::CurrentFileTime()) +
                               10 * kReleaseSeconds * kUnitsPerSecond);
}

void FillStore(std::size_t entries) {
  ResetStore();
  g_settings.releaseTime = kReleaseSeconds;
  const std::vector<BYTE> image(kImageBytes, 0);
  for (std::size_t i = 0; i < entries; ++i) {
    StoreOrDie(BenchKey(i), image);
  }
}

void ModuleSweep(benchmark::State& state, bool expired) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  FillStore(entries);
  for (auto _ : state) {
    if (expired) {
      state.PauseTiming();
      FillStore(entries);
      state.ResumeTiming();
    }
    g_cache.Sweep(expired ? &WellAfterExpiry : &Now);
  }
  state.counters["entries"] = static_cast<double>(entries);
  ResetStore();
}

// The floor: the same keys over records that hold a time and a malloc'd
// block; one pass reads each time, and for "all expired" erases each node
// and frees its block and record.
struct SFloorRecord {
  std::uint64_t lastAccess;
  void* data;
};
using FloorIndex = std::map<std::u16string, SFloorRecord*>;

// Keys already present keep their records.
void FillFloor(FloorIndex& index, std::size_t entries) {
  for (std::size_t i = 0; i < entries; ++i) {
    const auto [slot, added] = index.try_emplace(BenchKey(i), nullptr);
    if (added) {
      slot->second = new SFloorRecord{NPlatform::ToUInt64(Now()), std::malloc(kImageBytes)};
    }
  }
}

void FreeFloor(FloorIndex& index) {
  for (auto& slot : index) {
    std::free(slot.second->data);
    delete slot.second;
  }
  index.clear();
}

void FloorSweep(benchmark::State& state, bool expired) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  FloorIndex index;
  FillFloor(index, entries);
  for (auto _ : state) {
    if (expired) {
      state.PauseTiming();
      FillFloor(index, entries);
      state.ResumeTiming();
    }
    const std::uint64_t now = NPlatform::ToUInt64(expired ? WellAfterExpiry() : Now());
    const std::uint64_t limit = kReleaseSeconds * kUnitsPerSecond;
    for (auto position = index.begin(); position != index.end();) {
      if (now - position->second->lastAccess > limit) {
        std::free(position->second->data);
        delete position->second;
        position = index.erase(position);
      } else {
        ++position;
      }
    }
  }
  FreeFloor(index);
  state.counters["entries"] = static_cast<double>(entries);
}

}  // namespace

void RegisterSweep(const SBenchOptions& options, CResultsTable& table) {
  const std::size_t sizes[] = {options.Count(10000, 100), options.Count(100000, 1000),
                               options.Count(1000000, 10000)};
  for (const bool expired : {false, true}) {
    for (const std::size_t size : sizes) {
      const std::string suffix =
          std::string(expired ? "all_expired/" : "none_expired/") + std::to_string(size);
      // Enough passes for a steady figure; refilling between passes for
      // "all expired" dominates the wall time, so those get fewer.
      const std::int64_t passes = options.quick ? 2 : (size >= 1000000 ? 5 : 20);
      benchmark::RegisterBenchmark(("sweep/module/" + suffix).c_str(), ModuleSweep, expired)
          ->Arg(static_cast<std::int64_t>(size))
          ->Iterations(passes)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("sweep/floor/" + suffix).c_str(), FloorSweep, expired)
          ->Arg(static_cast<std::int64_t>(size))
          ->Iterations(passes)
          ->Unit(benchmark::kMicrosecond);
      const std::string label =
          std::to_string(size) + " entries, " + (expired ? "all expired" : "none expired");
      table.Add({"4 sweep", label + ", one pass", "sweep/module/" + suffix, "sweep/floor/" + suffix,
                 "map walk", EFigure::kTimePerOp, "", ""});
      table.Add({"4 sweep", label + ", per entry", "sweep/module/" + suffix,
                 "sweep/floor/" + suffix, "map walk", EFigure::kTimePerEntry, "", ""});
    }
  }
}

}  // namespace NQuarvo::NBench
