// quarvo-dll-replay: the replay benchmark's traffic, and its hit rows, driven
// through the built module file loaded by path (Quarvo.dll under Wine, or
// Quarvo.so natively), through its exported hooks as a host drives them.
//
//   quarvo-dll-replay [--quick] [--scale N] [--shrink N] [--requests N] [--seed N]
//                     [--module FILE] [--where TEXT] [--catalogue FILE] [--hits]
//
// --catalogue: replays the trace quarvo-replay draws from that catalogue of
// measured conversions (the same shape, so the same requests), at budgets
// of a tenth, a quarter and half of its footprint, under each MemoryFull
// word. Each run is a fresh copy of the module in a folder of its own with a
// Quarvo.setting giving the budget and the word; each request goes through
// OnConvert, whose next link (the host) asks the cache and, on a miss, waits
// the answer's conversion time divided by --scale (default 1000) before it
// hands over a stream of the answer's size. The module measures that wait
// as the answer's cost, so it sees the conversions' ratios, not their
// lengths; the misses are counted with their unscaled times.
//
// --shrink N divides every answer's size and the budget by N (default 1):
// the module copies each answer it is handed, and copying the full sizes
// (some 100 GB over the nine runs) takes most of a run's time. The budget
// against the sizes stays the same but for rounding to whole megabytes
// (which moves MemoryFull Refuse, whose rows depend on what filled the
// cache first); the bytes missed are counted unshrunk.
//
// --hits: what a hit costs through the module's hook (SetCacheKey and
// OutputCached on one of 1,000 stored keys, the answer written to a request
// that discards it) under each MemoryFull word, the words' rounds
// interleaved.
//
// --where labels the rows (default: "through " and the module file's name).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/discarding_request.h"
#include "bench/dll_replay_host.h"
#include "bench/installed_module.h"
#include "bench/replay_figures.h"
#include "bench/replay_trace.h"
#include "bench/word_rows.h"
#include "testing/counting_host_output.h"
#include "testing/host_apartment.h"
#include "testing/test_keys.h"

namespace {

using namespace NQuarvo;
using namespace NQuarvo::NBench;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBytesPerMemoryMaxUnit = 1000000;
constexpr std::uint64_t kSourceTime = 132000000000000000ull;

struct SWord {
  const char* name;
};

const SWord kWords[] = {{"Refuse"}, {"EvictLeastRecent"}, {"EvictLeastValuable"}};
constexpr std::size_t kLeastRecent = 1;

struct SOptions {
  std::filesystem::path module = QUARVO_MODULE_FILE;
  std::string where;
  std::string catalogue;
  bool hits = false;
  bool quick = false;
  double scale = 1000;
  std::uint64_t shrink = 1;
  STraceShape shape;
};

struct SRunResult {
  std::uint64_t misses = 0;
  std::uint64_t bytesMissed = 0;
  std::uint64_t costLost = 0;  // FILETIME units, unscaled
};

std::string SettingsText(std::uint64_t memoryMax, const char* word) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Quarvo>\n  <MemoryMax>" +
         std::to_string(memoryMax) + "</MemoryMax>\n  <MemoryFull>" + word +
         "</MemoryFull>\n</Quarvo>\n";
}

CacheKey ItemKey(std::size_t item) {
  return NTesting::Key("img/answer" + std::to_string(item) + ".jpg?format=webp&width=320");
}

std::unique_ptr<CInstalledModule> InstallOrSay(const SOptions& options, std::uint64_t memoryMax,
                                               const char* word) {
  std::string error;
  std::unique_ptr<CInstalledModule> installed = CInstalledModule::Install(
      options.module, SettingsText(memoryMax, word), &HostConvert, &error);
  if (!installed) {
    std::fprintf(stderr, "quarvo-dll-replay: %s\n", error.c_str());
    return nullptr;
  }
  // A store that is not empty, or another budget, would mean the module
  // kept state from an earlier run or did not read its settings file.
  QuarvoCacheStatistics figures;
  if (!installed->Statistics(&figures) || figures.entries != 0 || figures.hits != 0 ||
      figures.misses != 0 || figures.memoryMax != memoryMax * kBytesPerMemoryMaxUnit) {
    std::fprintf(stderr, "quarvo-dll-replay: the module did not start empty with MemoryMax %llu\n",
                 static_cast<unsigned long long>(memoryMax));
    return nullptr;
  }
  return installed;
}

// One replay of the trace; false (with a line on stderr) if the module
// failed a request or counted other misses than the host saw.
bool ReplayRun(const SOptions& options, const SReplayTrace& trace, std::uint64_t memoryMax,
               const char* word, SRunResult* result) {
  const std::unique_ptr<CInstalledModule> module = InstallOrSay(options, memoryMax, word);
  if (!module) {
    return false;
  }
  CAnswerStream stream;
  CDiscardingRequest request;
  NTesting::CCountingHostOutput hostOutput;
  SHostJob job;
  job.sourceTime = NTesting::Time(kSourceTime);
  job.stream = &stream;
  for (const std::uint32_t index : trace.requests) {
    const SReplayItem& item = trace.items[index];
    job.key = ItemKey(index);
    job.bytes = item.bytes / options.shrink;
    // Cost is in 100-ns units.
    job.convertFor = std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>(item.cost) * 100.0 / options.scale));
    job.answeredFromCache = false;
    job.outputFailed = false;
    if (!module->Request(request.Block(), &job, &hostOutput) || job.outputFailed) {
      std::fprintf(stderr, "quarvo-dll-replay: a request failed under %s\n", word);
      return false;
    }
    if (!job.answeredFromCache) {
      ++result->misses;
      result->bytesMissed += item.bytes;
      result->costLost += item.cost;
    }
  }
  QuarvoCacheStatistics figures;
  if (!module->Statistics(&figures) || figures.misses != result->misses) {
    std::fprintf(stderr, "quarvo-dll-replay: the module counted %llu misses, the host %llu\n",
                 static_cast<unsigned long long>(figures.misses),
                 static_cast<unsigned long long>(result->misses));
    return false;
  }
  return true;
}

// What the system's shortest sleep and the steady clock's step come to
// here, for the heading: the scaled waits must stay well above both.
void DescribeClock(double* sleepMilliseconds, double* stepNanoseconds) {
  std::vector<double> sleeps;
  for (int i = 0; i < 21; ++i) {
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sleeps.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(sleeps.begin(), sleeps.end());
  *sleepMilliseconds = sleeps[sleeps.size() / 2];
  Clock::duration step = Clock::duration::max();
  for (int i = 0; i < 1000; ++i) {
    const auto first = Clock::now();
    auto next = Clock::now();
    while (next == first) {
      next = Clock::now();
    }
    step = std::min(step, next - first);
  }
  *stepNanoseconds = std::chrono::duration<double, std::nano>(step).count();
}

bool ReplayRows(const SOptions& options) {
  const std::vector<SMeasuredConversion> measured = ReadCatalogue(options.catalogue);
  if (measured.empty()) {
    std::fprintf(stderr, "quarvo-dll-replay: no conversion read from %s\n",
                 options.catalogue.c_str());
    return false;
  }
  const SReplayTrace trace = MakeTrace(measured, options.shape);
  std::uint64_t cheapest = ~0ull;
  for (const SReplayItem& item : trace.items) {
    cheapest = std::min(cheapest, item.cost);
  }
  double sleepMilliseconds = 0;
  double stepNanoseconds = 0;
  DescribeClock(&sleepMilliseconds, &stepNanoseconds);
  std::printf(
      "Replay %s, loaded by path, through its hooks: %zu requests, %zu distinct answers "
      "(footprint %s), the trace quarvo-replay draws from the same catalogue; each miss waits "
      "its conversion time divided by %.0f (the cheapest %.0f ns; here a 1 ms sleep took "
      "%.2f ms and the steady clock steps by %.0f ns) and hands over a stream of the answer's "
      "size divided by %llu, in a budget divided by as much; the time lost and the bytes missed "
      "count the conversions' own figures.\n\n",
      options.where.c_str(), trace.requests.size(), trace.items.size(),
      Megabytes(trace.footprint).c_str(), options.scale,
      static_cast<double>(cheapest) * 100.0 / options.scale, sleepMilliseconds, stepNanoseconds,
      static_cast<unsigned long long>(options.shrink));
  std::printf(
      "| budget | policy | misses | bytes missed | conversion time lost | time lost vs "
      "EvictLeastRecent | misses vs EvictLeastRecent |\n|---|---|---|---|---|---|---|\n");
  const auto started = Clock::now();
  for (const int percent : {10, 25, 50}) {
    const std::uint64_t memoryMax = std::max<std::uint64_t>(
        1, (trace.footprint * static_cast<std::uint64_t>(percent) / 100 / options.shrink +
            kBytesPerMemoryMaxUnit / 2) /
               kBytesPerMemoryMaxUnit);
    SRunResult results[std::size(kWords)];
    for (std::size_t w = 0; w < std::size(kWords); ++w) {
      if (!ReplayRun(options, trace, memoryMax, kWords[w].name, &results[w])) {
        return false;
      }
    }
    const SRunResult& recent = results[kLeastRecent];
    for (std::size_t w = 0; w < std::size(kWords); ++w) {
      const SRunResult& row = results[w];
      std::printf(
          "| %d%% (%s) | %s, %s | %llu | %s | %s | %s | %s |\n", percent,
          Megabytes(memoryMax * kBytesPerMemoryMaxUnit * options.shrink).c_str(), kWords[w].name,
          options.where.c_str(), static_cast<unsigned long long>(row.misses),
          Megabytes(row.bytesMissed).c_str(), Seconds(row.costLost).c_str(),
          Ratio(static_cast<double>(row.costLost), static_cast<double>(recent.costLost)).c_str(),
          Ratio(static_cast<double>(row.misses), static_cast<double>(recent.misses)).c_str());
    }
    std::fflush(stdout);
  }
  std::printf("\nThe nine runs took %.1f s.\n",
              std::chrono::duration<double>(Clock::now() - started).count());
  return true;
}

constexpr std::size_t kHitKeys = 1000;
constexpr std::size_t kHitAnswerBytes = 1000;

// Nanoseconds per hit through the hook over lookups lookups, with 1,000 keys
// stored under word; a negative figure if the module could not be installed
// or a lookup missed.
double HitRound(const SOptions& options, const char* word, std::size_t lookups) {
  const std::unique_ptr<CInstalledModule> module = InstallOrSay(options, 64, word);
  if (!module) {
    return -1;
  }
  CAnswerStream stream;
  CDiscardingRequest request;
  NTesting::CCountingHostOutput hostOutput;
  std::vector<CacheKey> keys;
  SHostJob job;
  job.sourceTime = NTesting::Time(kSourceTime);
  job.stream = &stream;
  job.bytes = kHitAnswerBytes;
  for (std::size_t i = 0; i < kHitKeys; ++i) {
    job.key = ItemKey(i);
    if (!module->Request(request.Block(), &job, &hostOutput) || job.outputFailed) {
      return -1;
    }
    keys.push_back(job.key);
  }
  std::size_t found = 0;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < lookups; ++i) {
    job.key = keys[(i * 7) % keys.size()];
    job.answeredFromCache = false;
    module->Request(request.Block(), &job, &hostOutput);
    found += job.answeredFromCache ? 1 : 0;
  }
  const double nanoseconds = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  if (found != lookups) {
    std::fprintf(stderr, "quarvo-dll-replay: %zu of %zu lookups missed under %s\n", lookups - found,
                 lookups, word);
    return -1;
  }
  return nanoseconds / static_cast<double>(lookups);
}

bool HitRows(const SOptions& options) {
  const std::size_t lookups = options.quick ? 10000 : 200000;
  const std::optional<std::vector<double>> medians = MedianPerWord(
      std::size(kWords), options.quick ? 1 : 7,
      [&](std::size_t word) { return HitRound(options, kWords[word].name, lookups); });
  if (!medians) {
    return false;
  }
  std::vector<std::string> names;
  for (const SWord& word : kWords) {
    names.emplace_back(word.name);
  }
  PrintHitCostByWord("2e hit cost by word, " + options.where,
                     "whole request (SetCacheKey, OutputCached, " +
                         std::to_string(kHitAnswerBytes) +
                         "-byte answer written), 1000 keys, 1 thread, ",
                     names, *medians);
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: quarvo-dll-replay [--quick] [--scale N] [--shrink N] [--requests N] "
               "[--seed N] "
               "[--module FILE] [--where TEXT] [--catalogue FILE] [--hits]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  SOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--quick") {
      options.quick = true;
      options.shape.popularItems = 100;
      options.shape.requests = 1000;
    } else if (argument == "--hits") {
      options.hits = true;
    } else if (argument == "--scale" && hasValue) {
      options.scale = std::strtod(argv[++i], nullptr);
    } else if (argument == "--shrink" && hasValue) {
      options.shrink = std::strtoull(argv[++i], nullptr, 10);
    } else if (argument == "--requests" && hasValue) {
      options.shape.requests = std::strtoul(argv[++i], nullptr, 10);
    } else if (argument == "--seed" && hasValue) {
      options.shape.seed = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (argument == "--module" && hasValue) {
      options.module = argv[++i];
    } else if (argument == "--where" && hasValue) {
      options.where = argv[++i];
    } else if (argument == "--catalogue" && hasValue) {
      options.catalogue = argv[++i];
    } else {
      return Usage();
    }
  }
  if ((options.catalogue.empty() && !options.hits) || !(options.scale >= 1) ||
      options.shrink == 0) {
    return Usage();
  }
  if (options.where.empty()) {
    options.where = "through " + options.module.filename().string();
  }
  // The host's thread, as a host sets it up before it calls the module.
  const NTesting::CHostApartment apartment;
  if (!options.catalogue.empty() && !ReplayRows(options)) {
    return 1;
  }
  if (options.hits) {
    if (!options.catalogue.empty()) {
      std::printf("\n");
    }
    if (!HitRows(options)) {
      return 1;
    }
  }
  return 0;
}
