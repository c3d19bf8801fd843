/*
 * Turns SWorkerSettings into the worker's command line and back. WorkerArguments prints the worker
 * flag, then name and value pairs. ParseWorkerArguments requires that flag first and an odd count,
 * then reads each pair, refusing any unknown name or unreadable value. Names left out keep
 * SWorkerSettings' defaults, and a repeated name keeps its last value.
 */
#include "imagehost/workers/worker_settings.h"

#include <charconv>

namespace NImageHost {
namespace {

std::optional<std::uint64_t> Number(const std::string& text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Accepts only plain decimal digits for the whole text. "", "-1", "+1", " 1", "12x" and values
  // past 64 bits all give nullopt.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// (uid_t)-1 means "unchanged" to setuid: never a user to become.
constexpr std::uint64_t kMostId = 0xFFFFFFFEu;

}  // namespace

std::vector<std::string> WorkerArguments(const SWorkerSettings& settings) {
  return {kWorkerFlag,
          "--max-pixels",
          std::to_string(settings.maxPixels),
          "--max-output-pixels",
          std::to_string(settings.maxOutputPixels),
          "--max-answer-bytes",
          std::to_string(settings.maxAnswerBytes),
          "--keep-metadata",
          settings.keepMetadata ? "1" : "0",
          "--source-formats",
          settings.sourceFormats.Names(),
          "--max-file-bytes",
          std::to_string(settings.maxFileBytes),
          "--memory-bytes",
          std::to_string(settings.memoryBytes),
          "--cgroup-memory",
          settings.cgroupMemory ? "1" : "0",
          "--answer-bytes",
          std::to_string(settings.answerBytes),
          "--cpu-seconds",
          std::to_string(settings.cpuSeconds),
          "--uid",
          std::to_string(settings.uid),
          "--gid",
          std::to_string(settings.gid),
          "--filter-mode",
          std::to_string(static_cast<int>(settings.filterMode))};
}

std::optional<SWorkerSettings> ParseWorkerArguments(const std::vector<std::string>& arguments) {
  // The flag plus whole pairs: three arguments are the flag and one pair.
  if (arguments.empty() || arguments[0] != kWorkerFlag || arguments.size() % 2 != 1) {
    return std::nullopt;
  }
  SWorkerSettings settings;
  for (std::size_t i = 1; i + 1 < arguments.size(); i += 2) {
    const std::string& name = arguments[i];
    // Handled apart because its value is a list of names, not a number.
    if (name == "--source-formats") {
      std::string error;
      const std::optional<CSourceFormats> formats = CSourceFormats::Parse(arguments[i + 1], &error);
      if (!formats) {
        return std::nullopt;
      }
      settings.sourceFormats = *formats;
      continue;
    }
    const std::optional<std::uint64_t> value = Number(arguments[i + 1]);
    if (!value) {
      return std::nullopt;
    }
    if (name == "--max-pixels") {
      settings.maxPixels = *value;
    } else if (name == "--max-output-pixels") {
      settings.maxOutputPixels = *value;
    } else if (name == "--max-answer-bytes") {
      settings.maxAnswerBytes = *value;
    } else if (name == "--keep-metadata") {
      settings.keepMetadata = *value != 0;
    } else if (name == "--max-file-bytes") {
      settings.maxFileBytes = *value;
    } else if (name == "--memory-bytes") {
      settings.memoryBytes = *value;
    } else if (name == "--cgroup-memory") {
      settings.cgroupMemory = *value != 0;
    } else if (name == "--answer-bytes") {
      settings.answerBytes = *value;
    } else if (name == "--cpu-seconds") {
      settings.cpuSeconds = *value;
    } else if ((name == "--uid" || name == "--gid") && *value <= kMostId) {
      (name == "--uid" ? settings.uid : settings.gid) = static_cast<std::uint32_t>(*value);
    } else if (name == "--filter-mode" &&
               *value <= static_cast<std::uint64_t>(EFilterMode::kReport)) {
      settings.filterMode = static_cast<EFilterMode>(*value);
    } else {
      // Reached for an unknown name, a uid or gid above kMostId, or a filter mode past kReport;
      // any one of these refuses the whole command line.
      return std::nullopt;
    }
  }
  // Only fields named on the line are set here. The others keep the defaults of a fresh
  // SWorkerSettings.
  return settings;
}

}  // namespace NImageHost
