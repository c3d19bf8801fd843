// What the worker-filter check saw: conversions counted by how they ended,
// and each call the filter refused, with the first input that made it.
//
// Shared by the check's conversion threads; every method locks.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "imagehost/workers/worker_slot.h"

namespace NImageHost {

// The calls a worker's log names after kForbiddenCallMark ("socket (41)"),
// each once.
std::vector<std::string> RefusedCalls(const std::string& log);

class CTally {
 public:
  // Counts one conversion of bytes, described by input; refusedCalls holds
  // the calls its worker named. The first input to make a call is written
  // into saveFolder unless that is empty.
  void Count(const std::string& input, const std::vector<std::uint8_t>& bytes,
             const SWorkerOutcome& outcome, const std::vector<std::string>& refusedCalls,
             const std::string& saveFolder);

  // Prints the summary on standard output; true if no call was refused.
  bool Report(double seconds) const;

 private:
  struct SRefused {
    std::uint64_t count = 0;
    std::string firstInput;
    std::string saved;
  };

  mutable std::mutex m_mutex;
  std::uint64_t m_conversions = 0;                  // guarded by m_mutex
  std::uint64_t m_refusedSources = 0;               // guarded by m_mutex
  std::map<std::string, std::uint64_t> m_failures;  // guarded by m_mutex
  std::map<std::string, SRefused> m_refused;        // guarded by m_mutex
};

}  // namespace NImageHost
