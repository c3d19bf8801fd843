// quarvo-replay: replays Zipf-popular traffic with scans through the
// module's store under each MemoryFull word, and through S3-FIFO and
// Belady's offline bound, at budgets of a tenth, a quarter and half of the
// traffic's footprint; prints a Markdown table of misses, bytes missed and
// the conversion time the misses cost.
//
//   quarvo-replay [--quick] [--requests N] [--seed N] [--write-catalogue FILE] SOURCE...
//   quarvo-replay [--quick] [--requests N] [--seed N] --catalogue FILE
//
// The answers' sizes and conversion times come from converting each SOURCE
// (the sample images) with the image server's own conversion (native build
// only), or from a catalogue of such conversions that an earlier run wrote:
// the Windows build replays the native build's measurements through its
// own store, so the two builds' rows come from one trace.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/replay_figures.h"
#include "bench/replay_policies.h"
#include "bench/replay_trace.h"

namespace {

using namespace NQuarvo;
using namespace NQuarvo::NBench;

void PrintCatalogue(const std::vector<SMeasuredConversion>& measured) {
  std::printf("| answer | source | bytes | conversion |\n|---|---|---|---|\n");
  for (const SMeasuredConversion& conversion : measured) {
    std::printf("| %s | %s | %llu | %.1f ms |\n", conversion.kind.c_str(),
                conversion.source.c_str(), static_cast<unsigned long long>(conversion.bytes),
                conversion.milliseconds);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  STraceShape shape;
  std::vector<std::string> sources;
  std::string catalogueIn;
  std::string catalogueOut;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--quick") {
      shape.popularItems = 100;
      shape.requests = 1000;
    } else if (argument == "--requests" && i + 1 < argc) {
      shape.requests = std::strtoul(argv[++i], nullptr, 10);
    } else if (argument == "--seed" && i + 1 < argc) {
      shape.seed = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (argument == "--catalogue" && i + 1 < argc) {
      catalogueIn = argv[++i];
    } else if (argument == "--write-catalogue" && i + 1 < argc) {
      catalogueOut = argv[++i];
    } else if (!argument.empty() && argument[0] != '-') {
      sources.push_back(argument);
    } else {
      std::fprintf(stderr,
                   "usage: quarvo-replay [--quick] [--requests N] [--seed N] "
                   "[--write-catalogue FILE] SOURCE...\n"
                   "       quarvo-replay [--quick] [--requests N] [--seed N] --catalogue FILE\n");
      return 2;
    }
  }
  const std::vector<SMeasuredConversion> measured =
      catalogueIn.empty() ? MeasureConversions(sources) : ReadCatalogue(catalogueIn);
  if (measured.empty()) {
    std::fprintf(stderr, "quarvo-replay: no conversion measured or read\n");
    return 1;
  }
  if (!catalogueOut.empty() && !WriteCatalogue(measured, catalogueOut)) {
    std::fprintf(stderr, "quarvo-replay: cannot write %s\n", catalogueOut.c_str());
    return 1;
  }
  const SReplayTrace trace = MakeTrace(measured, shape);

  std::printf(
      "Replay: %zu requests, %zu distinct answers (footprint %s), Zipf exponent %.1f over %zu "
      "popular answers, scans of %zu one-time answers starting at %.1f%% of requests; sizes and "
      "times drawn from these conversions by imagehost's ConvertImage:\n\n",
      trace.requests.size(), trace.items.size(), Megabytes(trace.footprint).c_str(),
      shape.zipfExponent, shape.popularItems, shape.scanLength, shape.scanChance * 100);
  PrintCatalogue(measured);

  std::printf(
      "| budget | policy | misses | bytes missed | conversion time lost | time lost vs "
      "EvictLeastRecent | misses vs EvictLeastRecent |\n|---|---|---|---|---|---|---|\n");
  for (const int percent : {10, 25, 50}) {
    const std::uint64_t budget = trace.footprint * static_cast<std::uint64_t>(percent) / 100;
    struct SRow {
      const char* policy;
      SReplayResult result;
    };
    const SReplayResult recent = ReplayThroughStore(trace, budget, EMemoryFull::EvictLeastRecent);
    const SRow rows[] = {
        {"Refuse", ReplayThroughStore(trace, budget, EMemoryFull::Refuse)},
        {"EvictLeastRecent", recent},
        {"EvictLeastValuable", ReplayThroughStore(trace, budget, EMemoryFull::EvictLeastValuable)},
        {"EvictLeastValuable, storing every newcomer",
         ReplayThroughStore(trace, budget, EMemoryFull::EvictLeastValuable, false)},
        {"S3-FIFO (peer)", ReplayS3Fifo(trace, budget)},
        {"Belady, offline (fewest misses bound)", ReplayBelady(trace, budget)},
    };
    for (const SRow& row : rows) {
      std::printf(
          "| %d%% (%s) | %s | %llu | %s | %s | %s | %s |\n", percent, Megabytes(budget).c_str(),
          row.policy, static_cast<unsigned long long>(row.result.misses),
          Megabytes(row.result.bytesMissed).c_str(), Seconds(row.result.costLost).c_str(),
          Ratio(static_cast<double>(row.result.costLost), static_cast<double>(recent.costLost))
              .c_str(),
          Ratio(static_cast<double>(row.result.misses), static_cast<double>(recent.misses))
              .c_str());
    }
  }
  return 0;
}
