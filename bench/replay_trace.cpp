/*
 * Saves and loads measured conversions as tab-separated lines, and builds the synthetic request
 * trace from them. MakeTrace groups conversions by kind and draws the popular items from those
 * groups with one seeded 64-bit Mersenne Twister. It then fills the request list with
 * Zipf-weighted picks and occasional scans of fresh one-time items. Finally it sums the bytes of
 * the items actually requested. Every draw comes from that one generator in a fixed order, so the
 * same catalogue, shape and seed give the same trace.
 */
#include "bench/replay_trace.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <map>
#include <random>
#include <sstream>

namespace NQuarvo::NBench {
namespace {

// FILETIME counts 100 ns ticks, so 2.5 ms becomes 25,000 units.
constexpr double kUnitsPerMillisecond = 10000.0;

}  // namespace

bool WriteCatalogue(const std::vector<SMeasuredConversion>& measured, const std::string& path) {
  std::ofstream file(path, std::ios::trunc);
  // Every digit, so that a replay from the file draws the same trace.
  file << std::setprecision(17);
  for (const SMeasuredConversion& conversion : measured) {
    file << conversion.kind << '\t' << conversion.source << '\t' << conversion.bytes << '\t'
         << conversion.milliseconds << '\n';
  }
  // The stream's state reflects both a failed open and a failed write.
  return static_cast<bool>(file);
}

std::vector<SMeasuredConversion> ReadCatalogue(const std::string& path) {
  std::ifstream file(path);
  std::vector<SMeasuredConversion> measured;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    SMeasuredConversion conversion;
    // Lines with missing fields or a non-numeric size are skipped without notice, and kind and
    // source cannot contain tabs.
    if (std::getline(fields, conversion.kind, '\t') &&
        std::getline(fields, conversion.source, '\t') &&
        fields >> conversion.bytes >> conversion.milliseconds) {
      measured.push_back(conversion);
    }
  }
  return measured;
}

SReplayTrace MakeTrace(const std::vector<SMeasuredConversion>& measured, const STraceShape& shape) {
  // An ordered map, so the fallback below, begin(), is the alphabetically first kind present.
  std::map<std::string, std::vector<const SMeasuredConversion*>> byKind;
  for (const SMeasuredConversion& conversion : measured) {
    byKind[conversion.kind].push_back(&conversion);
  }
  std::mt19937_64 random(shape.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto drawItem = [&]() {
    const double pick = unit(random);
    // The shares are cumulative: with the defaults, a pick of 0.7 falls between 0.55 and 0.80 and
    // chooses "webp".
    const char* kind = pick < shape.thumbnailShare                     ? "thumbnail"
                       : pick < shape.thumbnailShare + shape.webpShare ? "webp"
                       : pick < shape.thumbnailShare + shape.webpShare + shape.pngShare ? "png"
                                                                                        : "bmp";
    // A kind absent from the catalogue falls back to another kind rather than failing.
    auto found = byKind.find(kind);
    if (found == byKind.end()) {
      found = byKind.begin();
    }
    const std::vector<const SMeasuredConversion*>& choices = found->second;
    // The modulo keeps the index below size even if the product rounds up to it.
    const SMeasuredConversion& base =
        *choices[static_cast<std::size_t>(unit(random) * static_cast<double>(choices.size())) %
                 choices.size()];
    // Scales lie in [0.8, 1.2): a draw of 0.75 gives 1.1, turning 100,000 bytes into 110,000.
    const double sizeScale = 0.8 + 0.4 * unit(random);
    const double timeScale = 0.8 + 0.4 * unit(random);
    // The floor of 1 keeps every size and cost nonzero.
    return SReplayItem{
        std::max<std::uint64_t>(
            1, static_cast<std::uint64_t>(static_cast<double>(base.bytes) * sizeScale)),
        std::max<std::uint64_t>(
            1, static_cast<std::uint64_t>(base.milliseconds * timeScale * kUnitsPerMillisecond))};
  };

  SReplayTrace trace;
  // With no conversions there is nothing to draw from, so the trace stays empty.
  if (byKind.empty()) {
    return trace;
  }
  for (std::size_t i = 0; i < shape.popularItems; ++i) {
    trace.items.push_back(drawItem());
  }
  // Rank r (from 1) is asked for with weight 1 / r^exponent; the ranks are
  // the items in the random order they were drawn in.
  std::vector<double> weights(shape.popularItems);
  for (std::size_t rank = 0; rank < weights.size(); ++rank) {
    weights[rank] = 1.0 / std::pow(static_cast<double>(rank + 1), shape.zipfExponent);
  }
  // Picks return indexes 0 to popularItems minus 1, which are the popular items drawn first.
  std::discrete_distribution<std::uint32_t> popular(weights.begin(), weights.end());
  std::vector<bool> asked(shape.popularItems, false);
  while (trace.requests.size() < shape.requests) {
    if (unit(random) < shape.scanChance) {
      // A scan is cut short once the request count is reached.
      for (std::size_t i = 0; i < shape.scanLength && trace.requests.size() < shape.requests; ++i) {
        trace.items.push_back(drawItem());
        trace.requests.push_back(static_cast<std::uint32_t>(trace.items.size() - 1));
        // asked grows in step with items, so scan items, appended after the popular ones, share
        // its indexes.
        asked.push_back(true);
      }
      continue;
    }
    const std::uint32_t item = popular(random);
    trace.requests.push_back(item);
    asked[item] = true;
  }
  // Popular items never requested add nothing to the footprint.
  for (std::size_t i = 0; i < trace.items.size(); ++i) {
    if (asked[i]) {
      trace.footprint += trace.items[i].bytes;
    }
  }
  return trace;
}

}  // namespace NQuarvo::NBench
