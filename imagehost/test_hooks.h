// STestHooks: every seam through which the tests (and only they) reach into
// the server's work: holding conversions where a test wants them, and
// making a conversion worker fail on purpose. The server's own program never
// sets one; an empty hook does nothing. Each hook is called on the thread
// or in the process its comment names, and must be safe there.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace NImageHost {

struct STestHooks {
  // Runs on the conversion thread before each conversion.
  std::function<void()> beforeConversion;
  // Runs on the conversion thread after each reading and converting of the
  // source (attempt 0, then 1 for the retry), before the source is checked
  // for changes.
  std::function<void(unsigned attempt)> afterConversionRead;
  // Runs in a conversion worker, already confined, with each source's bytes
  // and the memfd its result goes in, before they are converted (the tests'
  // worker program, with faults on demand).
  std::function<void(const std::vector<std::uint8_t>& source, int resultFd)> workerFault;
  // Runs on the gallery's thread before each walk of the root for the page
  // at "/".
  std::function<void()> galleryWalk;
  // Set before the server starts: sources' changes are not watched, as on a
  // mount that notifies none, so their states hold for the check interval.
  bool sourceNotificationsOff = false;
};

}  // namespace NImageHost
