// SWorkerSettings: what every conversion worker of a server is told when it
// starts, the server-wide conversion settings among them.
//
// They travel on the worker's command line; WorkerArguments and
// ParseWorkerArguments are the one place that writes and reads them, so a
// setting added to the struct is added in these two functions only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imagehost/source_formats.h"
#include "imagehost/workers/worker_confinement.h"

namespace NImageHost {

// The flag that starts the server's program as a conversion worker instead
// of a server. Internal: the server passes it to the programs it spawns.
inline constexpr char kWorkerFlag[] = "--conversion-worker";

// The descriptor number a worker finds its socket at.
inline constexpr int kWorkerSocketFd = 3;

struct SWorkerSettings {
  std::uint64_t maxPixels = 0;        // as SConversionLimits::maxPixels
  std::uint64_t maxOutputPixels = 0;  // as SConversionLimits::maxOutputPixels
  std::uint64_t maxAnswerBytes = 0;   // as SConversionLimits::maxAnswerBytes
  bool keepMetadata = false;          // as SConversionLimits::keepMetadata
  // As SConversionLimits::sourceFormats; the worker also disables every
  // other decoder of FreeImage.
  CSourceFormats sourceFormats = CSourceFormats::Default();
  std::uint64_t maxFileBytes = 0;  // largest source read
  // The bound on the memory one conversion may add to the worker's address
  // space; 0: none (sanitizer builds, whose shadow memory an address-space
  // limit would refuse).
  std::uint64_t memoryBytes = 0;
  // Whether the bound above (with answerBytes) is the memory.max of a
  // cgroup the server puts the worker in (worker_cgroup.h) rather than an
  // address-space limit the worker sets itself.
  bool cgroupMemory = false;
  // The largest encoded image it may hand back: the size bound of its one
  // result memfd (RLIMIT_FSIZE).
  std::uint64_t answerBytes = 64u * 1000u * 1000u;
  // CPU seconds it may use, all threads together (RLIMIT_CPU); 0: none.
  std::uint64_t cpuSeconds = 0;
  // The user and group a worker started as root takes before it reads any
  // source; ignored by one that isn't root.
  std::uint32_t uid = 65534;
  std::uint32_t gid = 65534;
  EFilterMode filterMode = EFilterMode::kKill;
};

// The arguments after the program's name: kWorkerFlag first.
std::vector<std::string> WorkerArguments(const SWorkerSettings& settings);

// Reads what WorkerArguments wrote (the program's name left off); none if
// the arguments are not a worker's.
std::optional<SWorkerSettings> ParseWorkerArguments(const std::vector<std::string>& arguments);

}  // namespace NImageHost
