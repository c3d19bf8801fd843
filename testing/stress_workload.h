// A host's workload for stress tests: several request threads drive the
// module's hooks for a bounded number of conversions, mixing new images,
// hits, replacements (another source time under a key), keys that other
// threads are reading, GET, HEAD and refused methods, and both chains. Each
// response is checked as the web server would receive it.
//
// The same workload runs against the module's objects linked into a test
// program and against the built module file loaded by path; the caller
// provides the hooks and the slots of their next links, and installs the
// FreeImage stand-in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_links.h"
#include "platform/types.h"
#include "testing/fake_freeimage.h"

namespace NQuarvo::NTesting {

struct SStressHooks {
  OnConvertFn onConvert;
  OnConvertWithTimeFn onConvertWithTime;
  OnConvertFn* onConvertNext;
  OnConvertWithTimeFn* onConvertWithTimeNext;
};

// Every image the workload converts: kStressKeys keys, each with
// kStressVersions source times, sizes from 512 bytes to 8 KB. A version's
// source time is its number, so the image for a key and a time is known.
constexpr int kStressKeys = 256;
constexpr int kStressVersions = 3;

std::string StressKeyText(int key);
const std::vector<BYTE>& StressImage(int key, int version);

struct SStressReport {
  std::uint64_t operations = 0;
  // Answered by the module from an entry it already held.
  std::uint64_t hits = 0;
  // Converted, stored (or the key busy) and answered from the cache.
  std::uint64_t storedAndServed = 0;
  // The stream went on to the host's Output: no room, refused method,
  // another source time in use under the key.
  std::uint64_t passedToHost = 0;
  std::uint64_t refusedMethods = 0;
  // Responses that broke a rule, and the first such rule.
  std::uint64_t faults = 0;
  std::string firstFault;
};

// Runs operations conversions spread over threads threads.
SStressReport RunStress(const SStressHooks& hooks, int threads, std::uint64_t operations);

// Prints the report's counts and checks that no response broke a rule and
// that the mix really happened: hits, stores and streams passed on beyond
// the refused methods.
void ExpectSoundMix(const SStressReport& report);

// One request through the plain chain, for checks after the run: a HEAD
// that only asks the cache, or a GET that converts image when the cache has
// no answer. The Content-Length the module answered with (nothing sent: -1),
// and whether a GET's body was exactly image.
struct SProbe {
  long long contentLength = -1;
  bool bodyMatches = false;
  bool passedToHost = false;
};
SProbe ProbeStress(const SStressHooks& hooks, const std::string& key, std::uint64_t sourceTime,
                   const std::vector<BYTE>& image, bool head);

// The number of conversions to run: QUARVO_STRESS_OPERATIONS from the
// environment when set (the long runs), else fallback.
std::uint64_t StressOperations(std::uint64_t fallback);

}  // namespace NQuarvo::NTesting
