// imagehost-filter-check: converts sources through the server's own
// conversion workers, with their system-call filter reporting refused
// calls instead of killing, and fails naming every call it refused. The
// workers are the server's (its program, its default bounds, one template
// forking them as the server's does); only the filter's action differs.
//
//   imagehost-filter-check [options] SOURCE...   files, or folders of them
//   imagehost-filter-check --write-sources FOLDER
//
//   --worker PROGRAM   the server program (default: imagehost beside this one)
//   --to LIST          output formats (default: every one the server writes)
//   --widths LIST      widths asked for, 0 for none: the source's own (default: 48)
//   --qualities LIST   qualities asked of JPEG and WebP besides none
//   --repeat N         rounds over every conversion (default: 1)
//   --mutants N        damaged copies of each source per round (default: 0)
//   --seed N           the first round's mutation seed (default: 1)
//   --seconds N        rounds until N seconds have passed, instead of --repeat
//   --jobs N           conversions at once (default: 4)
//   --mode MODE        report (default), debug or kill: what the filter does
//   --save FOLDER      writes each input that made a refused call
//
// --write-sources writes the generated sources (filter_sources.h) and ends.
// Exits 0 when no call was refused, 1 when one was, 2 on bad usage.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "imagehost/options.h"
#include "imagehost/source_formats.h"
#include "imagehost/tools/filter_check_tally.h"
#include "imagehost/tools/filter_sources.h"
#include "imagehost/tools/input_mutation.h"
#include "imagehost/workers/unique_fd.h"
#include "imagehost/workers/worker_set.h"

namespace NImageHost {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct SSource {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

// One conversion of a round, before the round's mutation is chosen.
struct SPlanned {
  std::size_t source = 0;
  EImageFormat to = EImageFormat::kPng;
  int width = 48;
  std::optional<int> quality;
};

struct SArguments {
  std::string worker;
  std::vector<EImageFormat> targets{EImageFormat::kPng, EImageFormat::kJpeg, EImageFormat::kGif,
                                    EImageFormat::kBmp, EImageFormat::kTiff, EImageFormat::kWebp,
                                    EImageFormat::kAvif};
  std::vector<int> widths{48};
  std::vector<int> qualities;
  std::uint64_t repeat = 1;
  std::uint64_t mutants = 0;
  std::uint64_t seed = 1;
  std::uint64_t seconds = 0;
  unsigned jobs = 4;
  EFilterMode mode = EFilterMode::kReport;
  std::string save;
  std::string writeSources;
  std::vector<std::string> sources;
};

std::optional<std::uint64_t> Number(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      text.size() > 18) {
    return std::nullopt;
  }
  return std::stoull(text);
}

std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    items.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return items;
}

std::optional<std::vector<int>> Numbers(const std::string& list, int least, int most) {
  std::vector<int> numbers;
  for (const std::string& item : Split(list)) {
    const std::optional<std::uint64_t> number = Number(item);
    if (!number || *number < static_cast<std::uint64_t>(least) ||
        *number > static_cast<std::uint64_t>(most)) {
      return std::nullopt;
    }
    numbers.push_back(static_cast<int>(*number));
  }
  return numbers;
}

bool ParseArguments(int argc, char** argv, SArguments* arguments, std::string* error) {
  for (int index = 1; index < argc; ++index) {
    const std::string flag = argv[index];
    if (flag.rfind("--", 0) != 0) {
      arguments->sources.push_back(flag);
      continue;
    }
    if (index + 1 >= argc) {
      *error = flag + " needs a value";
      return false;
    }
    const std::string value = argv[++index];
    const std::optional<std::uint64_t> number = Number(value);
    bool good = true;
    if (flag == "--worker") {
      arguments->worker = value;
    } else if (flag == "--to") {
      arguments->targets.clear();
      for (const std::string& name : Split(value)) {
        const std::optional<EImageFormat> format = FormatNamed(name);
        good = good && format && *format != EImageFormat::kAuto;
        if (good) {
          arguments->targets.push_back(*format);
        }
      }
    } else if (flag == "--widths" || flag == "--qualities") {
      const bool widths = flag == "--widths";
      const std::optional<std::vector<int>> numbers =
          Numbers(value, widths ? 0 : 1, widths ? kMaxRequestedSide : 100);
      good = numbers.has_value();
      if (good) {
        (widths ? arguments->widths : arguments->qualities) = *numbers;
      }
    } else if (flag == "--repeat" || flag == "--mutants" || flag == "--seed" ||
               flag == "--seconds") {
      good = number.has_value();
      std::uint64_t& target = flag == "--repeat"    ? arguments->repeat
                              : flag == "--mutants" ? arguments->mutants
                              : flag == "--seed"    ? arguments->seed
                                                    : arguments->seconds;
      target = number.value_or(0);
    } else if (flag == "--jobs") {
      good = number && *number >= 1 && *number <= 64;
      arguments->jobs = static_cast<unsigned>(number.value_or(1));
    } else if (flag == "--mode") {
      good = value == "report" || value == "debug" || value == "kill";
      arguments->mode = value == "kill"    ? EFilterMode::kKill
                        : value == "debug" ? EFilterMode::kDebug
                                           : EFilterMode::kReport;
    } else if (flag == "--save") {
      arguments->save = value;
    } else if (flag == "--write-sources") {
      arguments->writeSources = value;
    } else {
      *error = "unknown flag " + flag;
      return false;
    }
    if (!good) {
      *error = "bad value for " + flag + ": " + value;
      return false;
    }
  }
  if (arguments->writeSources.empty() && arguments->sources.empty()) {
    *error = "no sources named";
    return false;
  }
  return true;
}

bool ReadSource(const fs::path& path, std::vector<SSource>* sources, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  if (!file.good() && !file.eof()) {
    *error = "cannot read " + path.string();
    return false;
  }
  sources->push_back(SSource{path.string(), std::move(bytes)});
  return true;
}

// The files named, a folder's in name order (and its folders' below it).
bool ReadSources(const std::vector<std::string>& names, std::vector<SSource>* sources,
                 std::string* error) {
  for (const std::string& name : names) {
    std::error_code failed;
    if (!fs::is_directory(name, failed)) {
      if (!fs::is_regular_file(name, failed)) {
        *error = name + " is neither a file nor a folder";
        return false;
      }
      if (!ReadSource(name, sources, error)) {
        return false;
      }
      continue;
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(name, failed)) {
      if (entry.is_regular_file()) {
        files.push_back(entry.path());
      }
    }
    if (failed) {
      *error = "cannot list " + name + ": " + failed.message();
      return false;
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      if (!ReadSource(file, sources, error)) {
        return false;
      }
    }
  }
  return true;
}

std::vector<SPlanned> PlanRound(const SArguments& arguments, std::size_t sources) {
  std::vector<SPlanned> plan;
  for (std::size_t source = 0; source < sources; ++source) {
    for (const EImageFormat to : arguments.targets) {
      for (const int width : arguments.widths) {
        plan.push_back(SPlanned{source, to, width, std::nullopt});
        if (to != EImageFormat::kJpeg && to != EImageFormat::kWebp) {
          continue;
        }
        for (const int quality : arguments.qualities) {
          plan.push_back(SPlanned{source, to, width, quality});
        }
      }
    }
  }
  return plan;
}

// The seed of one damaged copy: distinct for every round, source and copy.
std::uint64_t MutantSeed(std::uint64_t seed, std::uint64_t round, std::size_t source,
                         std::uint64_t copy) {
  std::uint64_t mixed = seed * 0x9E3779B97F4A7C15ull;
  for (const std::uint64_t part : {round, static_cast<std::uint64_t>(source), copy}) {
    mixed = (mixed ^ part) * 0xBF58476D1CE4E5B9ull;
    mixed ^= mixed >> 31;
  }
  return mixed;
}

std::string Describe(const SSource& source, const SPlanned& planned,
                     std::optional<std::uint64_t> mutantSeed) {
  std::string text = source.name;
  if (mutantSeed) {
    char seed[32];
    std::snprintf(seed, sizeof(seed), "%llu", static_cast<unsigned long long>(*mutantSeed));
    text += " (damaged, mutation seed " + std::string(seed) + ")";
  }
  text +=
      " to " + std::string(FormatName(planned.to)) + " at width " + std::to_string(planned.width);
  if (planned.quality) {
    text += ", quality " + std::to_string(*planned.quality);
  }
  return text;
}

// The server program beside this one.
std::string DefaultWorker() {
  std::error_code failed;
  const fs::path self = fs::read_symlink("/proc/self/exe", failed);
  return failed ? std::string() : (self.parent_path() / "imagehost").string();
}

// Converts one input in a worker of slot, through a file as the server's
// are handed; false if the file can't be written.
bool Convert(CWorkerSlot& slot, const fs::path& file, const std::vector<std::uint8_t>& bytes,
             const SPlanned& planned, const SServerOptions& options, SWorkerOutcome* outcome) {
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  const CUniqueFd source(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.IsOpen()) {
    return false;
  }
  SImageRequest request;
  request.path = "source";
  request.format = planned.to;
  if (planned.width != 0) {
    request.width = planned.width;
  }
  request.quality = planned.quality;
  *outcome = slot.ConvertFile(request, source.Get(), bytes.size(), options.conversionTimeout);
  return true;
}

int Run(const SArguments& arguments) {
  std::string error;
  std::vector<SSource> sources;
  if (!ReadSources(arguments.sources, &sources, &error)) {
    std::fprintf(stderr, "imagehost-filter-check: %s\n", error.c_str());
    return 2;
  }
  // A check of nothing would pass: an empty folder is a mistake.
  if (sources.empty()) {
    std::fprintf(stderr, "imagehost-filter-check: the sources named hold no file\n");
    return 2;
  }
  // The server's defaults, AVIF among the source formats.
  const SServerOptions options;
  SWorkerSettings settings;
  settings.maxPixels = options.maxPixels;
  settings.maxOutputPixels = options.maxOutputPixels;
  settings.maxAnswerBytes = options.maxAnswerBytes;
  settings.keepMetadata = options.keepMetadata;
  settings.sourceFormats = *CSourceFormats::Parse("jpeg,png,gif,webp,tiff,bmp,avif", &error);
  settings.maxFileBytes = options.maxFileBytes;
  settings.memoryBytes = SanitizerBuild() ? 0 : DefaultConversionMemory(arguments.jobs);
  settings.answerBytes = options.maxAnswerBytes;
  settings.cpuSeconds =
      2 * static_cast<std::uint64_t>(
              std::chrono::ceil<std::chrono::seconds>(options.conversionTimeout).count()) +
      1;
  settings.filterMode = arguments.mode;
  const std::string worker = arguments.worker.empty() ? DefaultWorker() : arguments.worker;
  CWorkerSet workers(arguments.jobs, worker, settings);
  if (!workers.Start(&error)) {
    std::fprintf(stderr, "imagehost-filter-check: cannot start %s's workers: %s\n", worker.c_str(),
                 error.c_str());
    return 2;
  }
  const fs::path scratch =
      fs::temp_directory_path() / ("imagehost-filter-check-" + std::to_string(getpid()));
  fs::create_directories(scratch);
  std::vector<SPlanned> plan = PlanRound(arguments, sources.size());
  // In an order that mixes sources and formats, so that a run cut short by
  // --seconds has touched every kind rather than the first few files.
  std::shuffle(plan.begin(), plan.end(), std::mt19937_64(arguments.seed));
  // Each round converts every source (in the first round, or in every
  // round when nothing is damaged) and its damaged copies.
  const std::uint64_t copies = 1 + arguments.mutants;
  const std::uint64_t perRound = plan.size() * copies;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::seconds(arguments.seconds);
  std::atomic<std::uint64_t> next{0};
  CTally tally;
  std::vector<std::thread> threads;
  for (unsigned thread = 0; thread < arguments.jobs; ++thread) {
    threads.emplace_back([&, thread] {
      const fs::path file = scratch / ("source-" + std::to_string(thread));
      for (;;) {
        const std::uint64_t index = next++;
        const std::uint64_t round = perRound == 0 ? 0 : index / perRound;
        if (perRound == 0 || (arguments.seconds == 0 && round >= arguments.repeat) ||
            (arguments.seconds != 0 && Clock::now() >= deadline)) {
          return;
        }
        const SPlanned& planned = plan[(index % perRound) / copies];
        const std::uint64_t copy = index % copies;
        if (copy == 0 && round > 0 && arguments.mutants > 0) {
          continue;
        }
        const SSource& source = sources[planned.source];
        std::optional<std::uint64_t> seed;
        std::vector<std::uint8_t> mutated;
        if (copy != 0) {
          seed = MutantSeed(arguments.seed, round, planned.source, copy);
          const SSource& donor = sources[(planned.source + copy) % sources.size()];
          mutated = MutateInput(source.bytes, donor.bytes, *seed);
        }
        const std::vector<std::uint8_t>& bytes = copy == 0 ? source.bytes : mutated;
        SWorkerOutcome outcome;
        if (!Convert(workers.Slot(thread), file, bytes, planned, options, &outcome)) {
          std::fprintf(stderr, "imagehost-filter-check: cannot write %s\n", file.c_str());
          return;
        }
        tally.Count(Describe(source, planned, seed), bytes, outcome,
                    RefusedCalls(outcome.workerLog), arguments.save);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  std::printf("%zu sources, %zu conversions a round, %llu damaged copies of each a round\n",
              sources.size(), plan.size(), static_cast<unsigned long long>(arguments.mutants));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return tally.Report(seconds) ? 0 : 1;
}

}  // namespace
}  // namespace NImageHost

int main(int argc, char** argv) {
  NImageHost::SArguments arguments;
  std::string error;
  if (!NImageHost::ParseArguments(argc, argv, &arguments, &error)) {
    std::fprintf(stderr,
                 "imagehost-filter-check: %s\n"
                 "usage: imagehost-filter-check [--worker PROGRAM] [--to LIST] [--widths LIST]\n"
                 "         [--qualities LIST] [--repeat N | --seconds N] [--mutants N] [--seed N]\n"
                 "         [--jobs N] [--mode report|debug|kill] [--save FOLDER] SOURCE...\n"
                 "       imagehost-filter-check --write-sources FOLDER\n",
                 error.c_str());
    return 2;
  }
  if (!arguments.writeSources.empty()) {
    if (!NImageHost::WriteFilterSources(arguments.writeSources, &error)) {
      std::fprintf(stderr, "imagehost-filter-check: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  return NImageHost::Run(arguments);
}
