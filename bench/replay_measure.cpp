/*
 * Times imagehost's ConvertImage on each source file for four fixed request kinds, and keeps the
 * answer size and elapsed milliseconds of each conversion that succeeds. Each kind's query string
 * is parsed into a request key, and only the key's image part reaches the conversion. FreeImage is
 * initialised on each call, before any conversion.
 */
#include "bench/replay_trace.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "imagehost/imaging/freeimage_setup.h"
#include "imagehost/imaging/image_conversion.h"
#include "imagehost/requests/image_request.h"

namespace NQuarvo::NBench {
namespace {

using namespace NImageHost;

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
  // An unopenable file and an empty file both give an empty vector, and the caller treats both as
  // unreadable.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {});
}

}  // namespace

std::vector<SMeasuredConversion> MeasureConversions(const std::vector<std::string>& sources) {
  InitialiseFreeImage();
  SConversionLimits limits{};
  limits.maxPixels = 50'000'000;
  // Conversion reports are discarded, so only failures reach stderr, through the message below.
  limits.report = [](const std::string&) {};
  std::vector<SMeasuredConversion> measured;
  for (const std::string& path : sources) {
    const std::vector<std::uint8_t> source = ReadFile(path);
    if (source.empty()) {
      std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
      continue;
    }
    // When the path has no '/', npos plus one wraps to 0 and the whole path becomes the name.
    const std::string name = path.substr(path.find_last_of('/') + 1);
    for (const SKind& kind : kKinds) {
      const SParsedRequest parsed = ParseImageRequest(kind.query);
      // A query that does not parse to a key skips that kind silently.
      if (!parsed.key) {
        continue;
      }
      // The clock covers ConvertImage alone, not parsing or the byte extraction that follows.
      const auto start = std::chrono::steady_clock::now();
      const SConversionResult result = ConvertImage(source, parsed.key->image, limits);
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

}  // namespace NQuarvo::NBench
