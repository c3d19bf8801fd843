#include "imagehost/requests/access_log.h"

#include <cstdio>
#include <mutex>

namespace NImageHost {
namespace {

std::string Escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  for (const char c : text.substr(0, 2048)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
      escaped += "\\x";
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xF];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace

std::string_view CacheOutcomeName(ECacheOutcome outcome) {
  switch (outcome) {
    case ECacheOutcome::kHit:
      return "hit";
    case ECacheOutcome::kStored:
      return "stored";
    case ECacheOutcome::kMiss:
      return "miss";
    case ECacheOutcome::kOff:
      return "off";
    case ECacheOutcome::kNone:
      break;
  }
  return "none";
}

std::string FormatAccessLine(const SAccessRecord& record) {
  const double milliseconds = std::chrono::duration<double, std::milli>(record.elapsed).count();
  char timing[32];
  std::snprintf(timing, sizeof(timing), "%.1fms", milliseconds);
  return std::string(record.client) + " \"" + Escaped(record.method) + " " +
         Escaped(record.target) + "\" " + std::to_string(record.status) + " " +
         std::to_string(record.bytes) + "B " + timing + " cache=" +
         std::string(record.cache == ECacheOutcome::kNone ? "-" : CacheOutcomeName(record.cache)) +
         (record.waited == EConversionWait::kOwn      ? " waited=own"
          : record.waited == EConversionWait::kShared ? " waited=shared"
                                                      : "");
}

void WriteAccessLine(const SAccessRecord& record) {
  static std::mutex mutex;
  const std::string line = FormatAccessLine(record) + "\n";
  const std::lock_guard<std::mutex> lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace NImageHost
