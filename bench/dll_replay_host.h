// The host's side of the replay through a loaded module file: the next link
// of the plain chain, which asks the module's wrapper for a cached answer
// and, on a miss, takes the answer's conversion time (scaled down) before it
// hands over a stream of the answer's size, as a host that converts does.
#pragma once

#include <chrono>
#include <cstdint>

#include "cache/cache_key.h"
#include "host/host_links.h"
#include "testing/fake_freeimage.h"

namespace NQuarvo::NBench {

// The stream the host hands over on a miss: one buffer reused for every
// answer, so that a replay of gigabytes allocates it once. It starts with a
// PNG signature, so that the module's format check (the FreeImage stand-in)
// takes it for an image. One host thread; no lock.
class CAnswerStream {
 public:
  CAnswerStream();
  // The stream, holding bytes bytes (at least the signature's 8).
  FIMEMORY* Holding(std::uint64_t bytes);

 private:
  NTesting::SFakeStream m_stream;
};

// One request as the host runs it. The host fills key, sourceTime, convertFor
// and bytes; HostConvert fills the rest.
struct SHostJob {
  CacheKey key;
  FILETIME sourceTime{};
  std::chrono::nanoseconds convertFor{0};
  std::uint64_t bytes = 0;
  CAnswerStream* stream = nullptr;
  bool answeredFromCache = false;
  bool outputFailed = false;
};

// The chain's next link for CInstalledModule: job is an SHostJob.
bool HostConvert(EXTENSION_CONTROL_BLOCK* request, void* job, void*, void*,
                 NPictorinModule::IImageOutputCached* output);

// Returns at start + span, whatever the length: the system's sleep for all
// but its last two milliseconds (a sleep can overshoot by about that much),
// then a busy wait on the steady clock, whose steps are far finer.
void WaitUntil(std::chrono::steady_clock::time_point start, std::chrono::nanoseconds span);

}  // namespace NQuarvo::NBench
