/*
 * Registers the snapshot measurements: writing and restoring a store filled with 64 KiB images,
 * floors that do only the disk or checksum share of that work, and hit latency with and without a
 * write running alongside. FillStore fills the shared store once per size and store generation, so
 * benchmarks that follow reuse the entries instead of filling again. Every file lives in one
 * private folder made on first use and removed when the program ends. Write, Restore and the
 * floors report GB/s through SetGigabytesPerSecond, and RegisterSnapshot adds table rows that pair
 * each subject with its floor by benchmark name.
 */
#include "bench/snapshot_bench.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_store.h"
#include "cache/cache_settings.h"
#include "cache/image_cache.h"
#include "platform/platform.h"
#include "snapshot/checksum.h"
#include "snapshot/snapshot_reader.h"
#include "snapshot/snapshot_writer.h"

namespace NQuarvo::NBench {
namespace {

namespace fs = std::filesystem;

// A photo-sized answer: 64 KiB, so that 2 GB is some 32,000 entries.
constexpr std::size_t kImageBytes = 64 * 1024;
// Decimal gigabytes, so GB/s is bytes divided by 1e9 per second.
constexpr double kBytesPerGigabyte = 1e9;

// Copies each UTF-16 code unit of the path into one WCHAR, so a character outside the basic plane
// stays as its two surrogate units.
std::basic_string<WCHAR> Wide(const fs::path& path) {
  std::basic_string<WCHAR> wide;
  for (const char16_t unit : path.u16string()) {
    wide.push_back(static_cast<WCHAR>(unit));
  }
  return wide;
}

// A folder of this process's own for the rows' files, removed when the
// program ends: the module reads and writes a snapshot only in a folder no
// other user can change, which the shared temporary folder is not.
const fs::path& BenchFolder() {
  // A function-local static, built on the first call and destroyed at program exit, which is when
  // the folder and every file the rows left in it are removed.
  static const struct SFolder {
    SFolder() {
      std::error_code ignored;
      // Errors are ignored here; if the folder cannot be made, the later writes into it fail and
      // the benchmarks report that through their own checks.
      fs::create_directories(path, ignored);
      // Read, write and search for the owner only.
      fs::permissions(path, fs::perms::owner_all, ignored);
    }
    ~SFolder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
    // Members are initialized before the constructor body runs, so path is already set when the
    // constructor creates the folder; the random suffix keeps two runs at once apart.
    fs::path path =
        fs::temp_directory_path() / ("quarvo-bench-" + std::to_string(std::random_device{}()));
  } folder;
  return folder.path;
}

fs::path SnapshotPath() {
  return BenchFolder() / "quarvo-bench.snapshot";
}

// The store filled with bytes worth of entries, once per size and run.
std::size_t FillStore(std::size_t bytes) {
  // These remember what the store was last filled with; a change of size or of StoreGeneration
  // forces a refill.
  static std::size_t filled = 0;
  static std::uint64_t generation = 0;
  // Rounds down: 8 MiB gives 128 entries, 2000 MiB gives 32,000.
  const std::size_t entries = bytes / kImageBytes;
  if (filled != entries || generation != StoreGeneration()) {
    ResetStore();
    std::vector<BYTE> image(kImageBytes);
    // A fixed seed, so every fill writes the same bytes.
    std::mt19937_64 random(7);
    for (BYTE& byte : image) {
      byte = static_cast<BYTE>(random());
    }
    for (std::size_t i = 0; i < entries; ++i) {
      // Only the low 8 bits of the index go in, so neighbouring entries differ, though every 256th
      // entry repeats the same image.
      image[0] = static_cast<BYTE>(i);
      StoreOrDie(BenchKey(i), image);
    }
    filled = entries;
    generation = StoreGeneration();
  }
  // Returns the count whether or not this call refilled.
  return entries;
}

void SetGigabytesPerSecond(benchmark::State& state, std::size_t bytes) {
  // The counter is bytes/1e9 times the iterations, and kIsRate divides that by elapsed seconds: 3
  // passes of 2000 MiB in 6 s give about 1.05 GB/s.
  state.counters["GB/s"] = benchmark::Counter(
      static_cast<double>(bytes) / kBytesPerGigabyte * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

void Write(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  FillStore(bytes);
  for (auto _ : state) {
    if (!WriteSnapshot(Wide(SnapshotPath()), 0)) {
      state.SkipWithError("the snapshot could not be written");
      return;
    }
  }
  SetGigabytesPerSecond(state, bytes);
}

// The disk's part of a write: the same bytes, in the same 1 MiB pieces
// through the same temporary file, flush and rename, without the walk, the
// checksums or the copies.
void WriteFloor(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  // A 1 MiB piece of constant bytes, reused for every write.
  const std::vector<BYTE> piece(std::size_t{1} << 20, 1);
  for (auto _ : state) {
    NPlatform::CReplacingFile file;
    bool written = file.Create(Wide(BenchFolder() / "quarvo-bench.floor"));
    // Stops at the first failed write; the last piece shrinks to what is left.
    for (std::size_t done = 0; written && done < bytes; done += piece.size()) {
      written = file.Write(piece.data(), std::min(piece.size(), bytes - done));
    }
    // Commit runs only when every write succeeded.
    if (!written || !file.Commit()) {
      state.SkipWithError("the floor's file could not be written");
      return;
    }
  }
  SetGigabytesPerSecond(state, bytes);
}

// Restoring a full store from a file in the page cache, from the empty
// store start-up leaves to the store answering again.
void Restore(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::size_t entries = FillStore(bytes);
  if (!WriteSnapshot(Wide(SnapshotPath()), 0)) {
    state.SkipWithError("the snapshot could not be written");
    return;
  }
  for (auto _ : state) {
    // Emptying the store is left out of the time, so only the restore and the first hit are
    // counted.
    state.PauseTiming();
    ResetStore();
    state.ResumeTiming();
    // The restore must bring back exactly the count FillStore stored.
    if (RestoreSnapshot(Wide(SnapshotPath()), 0) != entries) {
      state.SkipWithError("the snapshot did not restore whole");
      return;
    }
    // One hit shows the restored store answers; the entry is released at once.
    CCacheEntry* entry = g_cache.Acquire(BenchKey(0));
    if (entry == nullptr) {
      state.SkipWithError("the restored store does not answer");
      return;
    }
    CImageCache::Release(entry);
  }
  SetGigabytesPerSecond(state, bytes);
  // Iterations as an inverted rate gives seconds per restore: 3 restores in 4.5 s give 1.5.
  state.counters["seconds"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// What a restore can't go below: one read of the file into memory.
void ReadFloor(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  FillStore(bytes);
  WriteSnapshot(Wide(SnapshotPath()), 0);
  std::unique_ptr<BYTE[]> buffer(new BYTE[std::size_t{1} << 20]);
  for (auto _ : state) {
    NPlatform::CReadableFile file;
    // Only a file judged trusted is read; any other verdict skips the benchmark.
    if (file.Open(Wide(SnapshotPath())).verdict != NPlatform::EFileTrust::kTrusted) {
      state.SkipWithError("the snapshot could not be opened");
      return;
    }
    // Reads the whole file in 1 MiB pieces into the same buffer, the last piece being what
    // remains.
    for (std::uint64_t at = 0; at < file.Size(); at += std::uint64_t{1} << 20) {
      const std::size_t piece = static_cast<std::size_t>(
          std::min<std::uint64_t>(std::uint64_t{1} << 20, file.Size() - at));
      file.ReadAt(at, buffer.get(), piece);
    }
    benchmark::DoNotOptimize(buffer[0]);
  }
  SetGigabytesPerSecond(state, bytes);
}

// The checksums' part: one pass over the same bytes.
void ChecksumFloor(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  // The buffer holds at most 64 MiB: 2000 MiB takes 31 full passes and one of 16 MiB.
  const std::vector<BYTE> data(std::min<std::size_t>(bytes, std::size_t{64} << 20), 3);
  for (auto _ : state) {
    std::uint32_t crc = 0;
    for (std::size_t done = 0; done < bytes; done += data.size()) {
      // The CRC is chained across pieces, so it covers all the bytes as one stream.
      crc = Crc32c(crc, data.data(), std::min(data.size(), bytes - done));
    }
    benchmark::DoNotOptimize(crc);
  }
  SetGigabytesPerSecond(state, bytes);
}

// Hits on four threads, each timed, for as long as one snapshot of the full
// store takes to write (measured first); with or without that snapshot
// being written meanwhile. The counter is the 99th percentile in ns.
void HitsWhileWriting(benchmark::State& state, bool writing) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::size_t entries = FillStore(bytes);
  // Timing one write first also leaves a fresh snapshot on disk.
  const auto begun = std::chrono::steady_clock::now();
  WriteSnapshot(Wide(SnapshotPath()), 0);
  const auto writeTime = std::chrono::steady_clock::now() - begun;
  constexpr int kThreads = 4;
  std::vector<std::uint32_t> all;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::vector<std::uint32_t>> latencies(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread seeds with its own index and draws 1024 keys from the stored entries, then
        // cycles through them.
        std::mt19937 random(static_cast<unsigned>(t));
        std::vector<CacheKey> keys;
        for (int i = 0; i < 1024; ++i) {
          keys.push_back(BenchKey(random() % entries));
        }
        // A relaxed load is enough: only the flag is read, and join orders the latency vectors for
        // the main thread.
        for (std::size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
          const auto start = std::chrono::steady_clock::now();
          CCacheEntry* entry = g_cache.Acquire(keys[i % keys.size()]);
          if (entry != nullptr) {
            benchmark::DoNotOptimize(entry->Data()[0]);
            CImageCache::Release(entry);
          }
          const auto took = std::chrono::steady_clock::now() - start;
          latencies[static_cast<std::size_t>(t)].push_back(static_cast<std::uint32_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
        }
      });
    }
    // The main thread either writes a snapshot or sleeps as long as one took, so both variants run
    // their hits for about the same time.
    if (writing) {
      WriteSnapshot(Wide(SnapshotPath()), 0);
    } else {
      std::this_thread::sleep_for(writeTime);
    }
    stop.store(true);
    for (std::thread& thread : threads) {
      thread.join();
    }
    // Samples are pooled over all iterations before the percentile is taken.
    for (const auto& one : latencies) {
      all.insert(all.end(), one.begin(), one.end());
    }
  }
  // With no samples the counter is not set.
  if (all.empty()) {
    return;
  }
  // With 1000 samples the index is 990; nth_element places the value that belongs there without
  // sorting the rest.
  const auto at = all.begin() + static_cast<std::ptrdiff_t>(all.size() * 99 / 100);
  std::nth_element(all.begin(), at, all.end());
  state.counters["p99 ns"] = static_cast<double>(*at);
}

}  // namespace

void RegisterSnapshot(const SBenchOptions& options, CResultsTable& table) {
  const auto bytes = static_cast<std::int64_t>(options.Count(std::size_t{2000} << 20, 8 << 20));
  const std::int64_t passes = options.quick ? 1 : 3;
  // Whole MiB, rounded down.
  const std::string size = std::to_string(bytes >> 20) + " MiB";
  // Fixed iterations: each benchmark runs exactly passes times, in wall time, reported in
  // milliseconds.
  auto add = [&](const char* name, auto function) {
    return benchmark::RegisterBenchmark(name, function)
        ->Arg(bytes)
        ->Iterations(passes)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  add("snapshot/write", Write);
  add("snapshot/write_floor", WriteFloor);
  add("snapshot/restore", Restore);
  add("snapshot/read_floor", ReadFloor);
  add("snapshot/checksum_floor", ChecksumFloor);
  add("snapshot/hits_while_writing",
      [](benchmark::State& state) { HitsWhileWriting(state, true); });
  add("snapshot/hits_alone", [](benchmark::State& state) { HitsWhileWriting(state, false); });
  // Each row names subject and baseline by their registered names, then the label, the counter to
  // compare and its unit.
  table.Add({"6 snapshot", size + " written, GB/s (goal 0.5)", "snapshot/write",
             "snapshot/write_floor", "plain write + flush", EFigure::kCounter, "GB/s", "GB/s"});
  table.Add({"6 snapshot", size + " written, GB/s", "snapshot/write", "snapshot/checksum_floor",
             "CRC-32C pass", EFigure::kCounter, "GB/s", "GB/s"});
  table.Add({"6 snapshot", size + " restored from the page cache, GB/s (goal 1)",
             "snapshot/restore", "snapshot/read_floor", "plain read", EFigure::kCounter, "GB/s",
             "GB/s"});
  table.Add({"6 snapshot", size + " restored, GB/s", "snapshot/restore", "snapshot/checksum_floor",
             "CRC-32C pass", EFigure::kCounter, "GB/s", "GB/s"});
  // Restore against itself: the row shows the seconds per restore.
  table.Add({"6 snapshot", size + " back to serving, seconds (goal 3)", "snapshot/restore",
             "snapshot/restore", "itself", EFigure::kCounter, "seconds", "s"});
  // The ratio is the p99 with a write over the p99 without one.
  table.Add({"6 snapshot", "p99 of hits, 4 threads, during a write of " + size + " (goal 1.5x)",
             "snapshot/hits_while_writing", "snapshot/hits_alone", "no write", EFigure::kCounter,
             "p99 ns", "ns"});
}

}  // namespace NQuarvo::NBench
