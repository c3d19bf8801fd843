// Why a conversion in a worker did not give an answer of its own.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace NImageHost {

enum class EWorkerFailure {
  kNone,
  kCrash,        // died of a signal or exited, or spoke nonsense
  kTimeout,      // still busy at the time bound: killed
  kMemory,       // an allocation failed at the memory bound (or the kernel's OOM killer)
  kConfinement,  // killed by the seccomp filter
  kStopped,      // killed because the server is stopping; not counted
  kUnavailable,  // no worker could be started
};

// The failures /metrics counts, by their label.
inline constexpr std::array<EWorkerFailure, 4> kCountedWorkerFailures = {
    EWorkerFailure::kCrash, EWorkerFailure::kTimeout, EWorkerFailure::kMemory,
    EWorkerFailure::kConfinement};

inline std::string_view WorkerFailureName(EWorkerFailure failure) {
  switch (failure) {
    case EWorkerFailure::kNone:
      return "none";
    case EWorkerFailure::kCrash:
      return "crash";
    case EWorkerFailure::kTimeout:
      return "timeout";
    case EWorkerFailure::kMemory:
      return "memory";
    case EWorkerFailure::kConfinement:
      return "confinement";
    case EWorkerFailure::kStopped:
      return "stopped";
    case EWorkerFailure::kUnavailable:
      return "unavailable";
  }
  return "unknown";
}

}  // namespace NImageHost
