/*
 * Collects, under one mutex, what the worker-filter check's conversion threads report. Count sorts
 * each conversion into a worker failure, a decoder refusal or a success. It files each refused
 * call under its text, keeping the first input that made it and, optionally, a saved copy of that
 * input's bytes. RefusedCalls pulls those call texts out of a worker log so that callers can hand
 * them to Count. Report prints the totals afterwards and returns whether no call was refused.
 */
#include "imagehost/tools/filter_check_tally.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "imagehost/workers/worker_confinement.h"

namespace NImageHost {
namespace {

// Writes bytes to folder/refused-N after making the folder; a failure in either step is not passed
// back, and the path is returned either way.
std::string SaveInput(const std::string& folder, std::size_t number,
                      const std::vector<std::uint8_t>& bytes) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const std::string path =
      (std::filesystem::path(folder) / ("refused-" + std::to_string(number))).string();
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace

std::vector<std::string> RefusedCalls(const std::string& log) {
  std::vector<std::string> calls;
  for (std::size_t at = log.find(kForbiddenCallMark); at != std::string::npos;
       at = log.find(kForbiddenCallMark, at + 1)) {
    // The call text starts just past the mark; sizeof counts the mark's terminating null, hence
    // the - 1, which relies on kForbiddenCallMark being a character array.
    const std::size_t start = at + sizeof(kForbiddenCallMark) - 1;
    const std::size_t end = log.find(')', start);
    // The text runs up to and including the first ')' after the mark; with no ')' the length is
    // npos, so substr takes the rest of the log.
    std::string call = log.substr(start, end == std::string::npos ? end : end + 1 - start);
    // A linear search keeps each call once, in the order it was first seen.
    if (std::find(calls.begin(), calls.end(), call) == calls.end()) {
      calls.push_back(std::move(call));
    }
  }
  return calls;
}

void CTally::Count(const std::string& input, const std::vector<std::uint8_t>& bytes,
                   const SWorkerOutcome& outcome, const std::vector<std::string>& refusedCalls,
                   const std::string& saveFolder) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  ++m_conversions;
  // A worker failure takes precedence: a nonzero error on a failed worker is not also counted as a
  // decoder refusal.
  if (outcome.failure != EWorkerFailure::kNone) {
    ++m_failures[std::string(WorkerFailureName(outcome.failure))];
  } else if (outcome.error != 0) {
    ++m_refusedSources;
  }
  // A copy, so that the placeholder below can be added without touching the caller's vector.
  std::vector<std::string> calls = refusedCalls;
  // Killed by the filter without a name (the kill mode names none).
  if (calls.empty() && outcome.failure == EWorkerFailure::kConfinement) {
    calls.push_back("(killed, call not named)");
  }
  for (const std::string& call : calls) {
    SRefused& refused = m_refused[call];
    // Post-increment: only the first sighting of a call records the input and saves its bytes.
    if (refused.count++ == 0) {
      refused.firstInput = input;
      if (!saveFolder.empty()) {
        // operator[] has already inserted this call, so the saved files are numbered 1, 2, ... in
        // the order calls were first seen.
        refused.saved = SaveInput(saveFolder, m_refused.size(), bytes);
      }
    }
  }
}

bool CTally::Report(double seconds) const {
  const std::lock_guard<std::mutex> lock(m_mutex);
  std::printf("%llu conversions in %.1f s: %llu sources refused by the decoders",
              static_cast<unsigned long long>(m_conversions), seconds,
              static_cast<unsigned long long>(m_refusedSources));
  // The map keeps failure names in sorted order, so the summary lists them alphabetically.
  for (const auto& [name, count] : m_failures) {
    std::printf(", %llu worker %s", static_cast<unsigned long long>(count), name.c_str());
  }
  std::printf("\n");
  if (m_refused.empty()) {
    std::printf("refused calls: none\n");
    return true;
  }
  for (const auto& [call, refused] : m_refused) {
    std::printf("REFUSED %s: %llu times, first by %s%s%s\n", call.c_str(),
                static_cast<unsigned long long>(refused.count), refused.firstInput.c_str(),
                refused.saved.empty() ? "" : ", saved as ", refused.saved.c_str());
  }
  // False whenever at least one call was refused.
  return false;
}

}  // namespace NImageHost
