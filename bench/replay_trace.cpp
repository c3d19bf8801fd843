#include "bench/replay_trace.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "imagehost/imaging/freeimage_setup.h"
#include "imagehost/imaging/image_conversion.h"
#include "imagehost/requests/image_request.h"

namespace NQuarvo::NBench {
namespace {

using namespace NImageHost;

constexpr double kUnitsPerMillisecond = 10000.0;

struct SKind {
  const char* name;
  const char* query;
};

const SKind kKinds[] = {
    {"thumbnail", "/source?format=jpeg&width=320&quality=80"},
    {"webp", "/source?format=webp&width=1280&quality=80"},
    {"png", "/source?format=png"},
    {"bmp", "/source?format=bmp"},
};

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {});
}

}  // namespace

std::vector<SMeasuredConversion> MeasureConversions(const std::vector<std::string>& sources) {
  InitialiseFreeImage();
  SConversionLimits limits{};
  limits.maxPixels = 50'000'000;
  limits.report = [](const std::string&) {};
  std::vector<SMeasuredConversion> measured;
  for (const std::string& path : sources) {
    const std::vector<std::uint8_t> source = ReadFile(path);
    if (source.empty()) {
      std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
      continue;
    }
    const std::string name = path.substr(path.find_last_of('/') + 1);
    for (const SKind& kind : kKinds) {
      const SParsedRequest parsed = ParseImageRequest(kind.query);
      if (!parsed.request) {
        continue;
      }
      const auto start = std::chrono::steady_clock::now();
      const SConversionResult result = ConvertImage(source, *parsed.request, limits);
      const double milliseconds =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      const std::uint8_t* data = nullptr;
      std::size_t size = 0;
      if (result.error != EConversionError::kNone ||
          !StreamBytes(result.stream.Get(), &data, &size)) {
        std::fprintf(stderr, "replay: %s as %s: %s\n", name.c_str(), kind.name,
                     result.message.c_str());
        continue;
      }
      measured.push_back({kind.name, name, size, milliseconds});
    }
  }
  return measured;
}

SReplayTrace MakeTrace(const std::vector<SMeasuredConversion>& measured, const STraceShape& shape) {
  std::map<std::string, std::vector<const SMeasuredConversion*>> byKind;
  for (const SMeasuredConversion& conversion : measured) {
    byKind[conversion.kind].push_back(&conversion);
  }
  std::mt19937_64 random(shape.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto drawItem = [&]() {
    const double pick = unit(random);
    const char* kind = pick < shape.thumbnailShare                     ? "thumbnail"
                       : pick < shape.thumbnailShare + shape.webpShare ? "webp"
                       : pick < shape.thumbnailShare + shape.webpShare + shape.pngShare ? "png"
                                                                                        : "bmp";
    auto found = byKind.find(kind);
    if (found == byKind.end()) {
      found = byKind.begin();
    }
    const std::vector<const SMeasuredConversion*>& choices = found->second;
    const SMeasuredConversion& base =
        *choices[static_cast<std::size_t>(unit(random) * static_cast<double>(choices.size())) %
                 choices.size()];
    const double sizeScale = 0.8 + 0.4 * unit(random);
    const double timeScale = 0.8 + 0.4 * unit(random);
    return SReplayItem{
        std::max<std::uint64_t>(
            1, static_cast<std::uint64_t>(static_cast<double>(base.bytes) * sizeScale)),
        std::max<std::uint64_t>(
            1, static_cast<std::uint64_t>(base.milliseconds * timeScale * kUnitsPerMillisecond))};
  };

  SReplayTrace trace;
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
  std::discrete_distribution<std::uint32_t> popular(weights.begin(), weights.end());
  std::vector<bool> asked(shape.popularItems, false);
  while (trace.requests.size() < shape.requests) {
    if (unit(random) < shape.scanChance) {
      for (std::size_t i = 0; i < shape.scanLength && trace.requests.size() < shape.requests; ++i) {
        trace.items.push_back(drawItem());
        trace.requests.push_back(static_cast<std::uint32_t>(trace.items.size() - 1));
        asked.push_back(true);
      }
      continue;
    }
    const std::uint32_t item = popular(random);
    trace.requests.push_back(item);
    asked[item] = true;
  }
  for (std::size_t i = 0; i < trace.items.size(); ++i) {
    if (asked[i]) {
      trace.footprint += trace.items[i].bytes;
    }
  }
  return trace;
}

}  // namespace NQuarvo::NBench
