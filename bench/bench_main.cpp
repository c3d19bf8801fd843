// The benchmark program: every in-process measurement of the module against
// its floor or its peer, then one Markdown table of the figures.
//
//   quarvo_bench [--quick] [--table=FILE] [Google Benchmark flags]
//
// --quick runs tiny stores for a moment each (for CI: it proves the
// measurements build and run; its figures mean nothing). Otherwise each
// figure is the median of three runs. --table writes the table to FILE as
// well as printing it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_options.h"
#include "bench/hit_path_bench.h"
#include "bench/memory_bench.h"
#include "bench/results_table.h"
#include "bench/snapshot_bench.h"
#include "bench/store_path_bench.h"
#include "bench/store_peer_bench.h"
#include "cache/image_cache.h"
#include "platform/platform.h"

namespace {

using NQuarvo::NBench::CResultsTable;
using NQuarvo::NBench::SBenchOptions;

std::string Heading(const SBenchOptions& options) {
  const benchmark::CPUInfo& cpu = benchmark::CPUInfo::Get();
  char text[256];
  std::snprintf(text, sizeof(text),
                "Quarvo benchmarks%s: %d cores at %.0f MHz, %u hardware threads%s",
                options.quick ? " (quick mode: figures mean nothing)" : "", cpu.num_cpus,
                cpu.cycles_per_second / 1e6, std::thread::hardware_concurrency(),
                cpu.scaling == benchmark::CPUInfo::ENABLED ? ", CPU scaling enabled" : "");
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  SBenchOptions options;
  std::string tablePath;
  std::vector<char*> arguments;
  static char quickTime[] = "--benchmark_min_time=0.002";
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      options.quick = true;
    } else if (std::strncmp(argv[i], "--table=", 8) == 0) {
      tablePath = argv[i] + 8;
    } else {
      arguments.push_back(argv[i]);
    }
  }
  // A full run repeats every measurement three times in random order and
  // takes the medians: on a shared machine a single run of one side of a
  // pair can land in a slow moment, or pay for being first. Flags given on
  // the command line come later and win.
  static char repetitions[] = "--benchmark_repetitions=3";
  static char interleaving[] = "--benchmark_enable_random_interleaving=true";
  if (options.quick) {
    arguments.insert(arguments.begin() + 1, quickTime);
  } else {
    arguments.insert(arguments.begin() + 1, {repetitions, interleaving});
  }
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) {
    return 2;
  }

  // As Loaded leaves it: the lock exists for the whole run.
  NQuarvo::g_cache.Init();

  CResultsTable table;
  NQuarvo::NBench::RegisterHitPath(options, table);
  NQuarvo::NBench::RegisterStorePeer(options, table);
  NQuarvo::NBench::RegisterStorePath(options, table);
  NQuarvo::NBench::RegisterSweep(options, table);
  NQuarvo::NBench::RegisterSnapshot(options, table);
  NQuarvo::NBench::RegisterMemory(options, table);

  NQuarvo::NBench::CTableReporter reporter(table);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Not a timed benchmark, so the filter can't select it; it runs when the
  // filter is the default or names it.
  const std::string filter = benchmark::GetBenchmarkFilter();
  if (filter.empty() || filter == "." || filter == "all" ||
      filter.find("memory") != std::string::npos) {
    NQuarvo::NBench::MeasureMemory(options, table);
  }
  benchmark::Shutdown();

  const std::string markdown = table.Markdown(Heading(options));
  std::printf("\n%s", markdown.c_str());
  if (!tablePath.empty()) {
    std::ofstream(tablePath) << markdown;
  }
  NQuarvo::g_cache.Init();
  NQuarvo::g_cache.Delete();
  return 0;
}
