/*
 * Drives the module's conversion hooks from several threads at once with a seeded random mix of
 * keys, source versions and methods. It stands in for both the web server and the host. RunStress
 * installs HostConvert and HostConvertWithTime as the next links. Each thread then reuses one
 * request block whose callbacks record into SResponse, and it judges every request with Fault. The
 * per-thread reports are summed, keeping one first fault. ProbeStress sends a single GET or HEAD
 * the same way, so that a test can see what the cache holds afterwards.
 */
#include "testing/stress_workload.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "testing/counting_host_output.h"
#include "testing/test_keys.h"

namespace NQuarvo::NTesting {
namespace {

using NPictorinModule::IImageOutputCached;
using NPictorinModule::IImageOutputWithTimeCached;

// The streams the host converts, made once and only read by the threads.
std::vector<SFakeStream>& StressStreams() {
  // Streams are laid out key by key, each key's versions together, which is the order
  // StressStream's index relies on.
  static std::vector<SFakeStream> streams = [] {
    std::vector<SFakeStream> made;
    made.reserve(kStressKeys * kStressVersions);
    for (int key = 0; key < kStressKeys; ++key) {
      for (int version = 0; version < kStressVersions; ++version) {
        // Sizes step by 512, from 512 to 8192. For example, key 1 and version 2 give (7 + 26) % 16
        // = 1, so 1024 bytes.
        const auto size = static_cast<std::size_t>(512 + ((key * 7 + version * 13) % 16) * 512);
        std::vector<BYTE> image = FakePng(size);
        // Each key and version its own bytes, so that a body from another
        // entry can't pass for the right one.
        for (std::size_t i = 8; i < image.size(); ++i) {
          image[i] = static_cast<BYTE>(key * 31 + version * 17 + static_cast<int>(i));
        }
        made.push_back(SFakeStream{std::move(image)});
      }
    }
    return made;
  }();
  return streams;
}

SFakeStream& StressStream(int key, int version) {
  return StressStreams()[static_cast<std::size_t>(key * kStressVersions + version)];
}

// What the web server received for one request.
struct SResponse {
  int headers = 0;
  int bodies = 0;
  DWORD headerRequest = 0;
  std::string status;
  // -1 means no header came; RecordHeader sets -2 when the headers hold no Content-Length.
  long long contentLength = -1;
  bool bodyMatches = false;
  const std::vector<BYTE>* expected = nullptr;
  // Keep the entry in use for a while inside WriteClient, so that other
  // threads find its key busy.
  bool hold = false;
};

BOOL RecordHeader(HCONN connection, DWORD request, LPVOID buffer, LPDWORD, LPDWORD dataType) {
  auto& response = *static_cast<SResponse*>(connection);
  ++response.headers;
  response.headerRequest = request;
  response.status = buffer == nullptr ? "" : static_cast<const char*>(buffer);
  const char* headers = reinterpret_cast<const char*>(dataType);
  const char* length = headers == nullptr ? nullptr : std::strstr(headers, "Content-Length: ");
  // 16 is the length of "Content-Length: ", so atoll reads the digits that follow it.
  response.contentLength = length == nullptr ? -2 : std::atoll(length + 16);
  return 1;
}

BOOL RecordBody(HCONN connection, LPVOID buffer, LPDWORD bytes, DWORD) {
  auto& response = *static_cast<SResponse*>(connection);
  ++response.bodies;
  // Compares the size and bytes with the image expected for this request's key and version. A
  // later body call would overwrite the result.
  response.bodyMatches = response.expected != nullptr && *bytes == response.expected->size() &&
                         std::memcmp(buffer, response.expected->data(), *bytes) == 0;
  if (response.hold) {
    // Yielding 20 times stretches the time the module spends inside WriteClient for hot keys.
    for (int i = 0; i < 20; ++i) {
      std::this_thread::yield();
    }
  }
  return 1;
}

// One conversion, passed to the next link through its first value.
struct SJob {
  const CacheKey* key;
  FILETIME sourceTime;
  SFakeStream* stream;
  // False: the host only asks the cache and converts nothing.
  bool convert = true;
  bool hit = false;
};

// Stands in for the host's converter. It sets the key and time, asks the cache, and hands the
// stream to Output only on a miss, unless convert is false. It always returns true, so a false
// result from a hook means the hook did not pass on this result.
bool HostConvert(EXTENSION_CONTROL_BLOCK*, void* first, void*, void*, IImageOutputCached* output) {
  auto& job = *static_cast<SJob*>(first);
  output->SetCacheKey(job.key->c_str(), &job.sourceTime);
  if (output->OutputCached() == S_OK) {
    job.hit = true;
    return true;
  }
  if (job.convert) {
    output->Output(job.stream->AsStream());
  }
  return true;
}

bool HostConvertWithTime(EXTENSION_CONTROL_BLOCK*, void* first, void*, void*,
                         IImageOutputWithTimeCached* output) {
  auto& job = *static_cast<SJob*>(first);
  // SetCacheKey and OutputCached are reached through the base interface of the with-time output.
  IImageOutputCached* cached = output;
  // The with-time chain's time is the one SetTime gives last.
  const FILETIME unrelated = Time(999999);
  cached->SetCacheKey(job.key->c_str(), &unrelated);
  output->SetTime(&job.sourceTime);
  if (cached->OutputCached() == S_OK) {
    job.hit = true;
    return true;
  }
  cached->Output(job.stream->AsStream());
  return true;
}

// A request block of one thread, reused for each of its requests.
class CStressRequest {
 public:
  CStressRequest() {
    m_block.cbSize = sizeof(m_block);
    // ConnID points at response, so both callbacks write into this object's current response.
    m_block.ConnID = &response;
    m_block.ServerSupportFunction = &RecordHeader;
    m_block.WriteClient = &RecordBody;
  }

  EXTENSION_CONTROL_BLOCK* Start(const char* method, const std::vector<BYTE>* expected, bool hold) {
    // Resetting response clears the last request's counts before each use of the block.
    response = SResponse{};
    response.expected = expected;
    response.hold = hold;
    m_method = method;
    m_block.lpszMethod = m_method.data();
    return &m_block;
  }

  SResponse response;

 private:
  std::string m_method;
  EXTENSION_CONTROL_BLOCK m_block{};
};

bool Served(const char* method) {
  // Case-sensitive prefix checks: "get" is not served, while "GETX" passes the GET check.
  return std::strncmp(method, "GET", 3) == 0 || std::strncmp(method, "HEAD", 4) == 0;
}

// The first broken rule of one request's outcome, or null.
const char* Fault(const SResponse& response, int hostOutputs, const char* method,
                  std::size_t imageSize) {
  // Exactly one of the two must answer: a header means the module answered, and a host output
  // means the module passed the request on.
  const bool answered = response.headers != 0;
  if (answered == (hostOutputs != 0)) {
    return answered ? "answered by the module and passed to the host"
                    : "neither answered nor passed to the host: the response was lost";
  }
  if (hostOutputs > 1 || response.headers > 1) {
    return "answered twice";
  }
  // A request passed to the host needs no more checks, unless the module still wrote a body.
  if (!answered) {
    return response.bodies != 0 ? "a body without a header" : nullptr;
  }
  if (!Served(method)) {
    return "a refused method was answered";
  }
  if (response.headerRequest != HSE_REQ_SEND_RESPONSE_HEADER || response.status != "200 OK") {
    return "wrong status call";
  }
  // Content-Length must match the size of the stream for this request's key and version.
  if (response.contentLength != static_cast<long long>(imageSize)) {
    return "Content-Length is not the size of the image for the key and time";
  }
  const bool get = std::strncmp(method, "GET", 3) == 0;
  if (response.bodies != (get ? 1 : 0)) {
    return get ? "GET without exactly one body" : "HEAD with a body";
  }
  if (get && !response.bodyMatches) {
    return "the body is not the image stored for the key and time";
  }
  return nullptr;
}

SStressReport RunThread(const SStressHooks& hooks, unsigned seed, std::uint64_t operations) {
  SStressReport report;
  // Each thread has its own generator with a seed from RunStress, so a run repeats the same draws
  // for each thread.
  std::mt19937 random(seed);
  CStressRequest request;
  std::vector<CacheKey> keys;
  for (int key = 0; key < kStressKeys; ++key) {
    keys.push_back(Key(StressKeyText(key)));
  }
  static const char* const kMethods[] = {"GET",  "GET",  "GET",  "GET",  "GET", "GET",
                                         "HEAD", "HEAD", "HEAD", "POST", "get", "GETX"};
  for (std::uint64_t done = 0; done < operations; ++done) {
    // One 32-bit draw supplies every choice, each taken from a different shift: hot or not, the
    // key, the version, the method and the chain.
    const auto draw = static_cast<std::uint32_t>(random());
    // Half the requests go to eight hot keys, which are often busy.
    const bool hot = (draw & 1) != 0;
    const int key =
        hot ? static_cast<int>((draw >> 1) % 8) : static_cast<int>((draw >> 1) % kStressKeys);
    // Mostly the current source, sometimes an older or newer one: those
    // replace the entry, or find it busy.
    const std::uint32_t versionDraw = (draw >> 12) % 8;
    // versionDraw 0 to 5 gives version 0, 6 gives 1 and 7 gives 2, so three requests in four use
    // version 0.
    const int version = versionDraw < 6 ? 0 : static_cast<int>(versionDraw - 5);
    // Of the twelve methods, half are GET and a quarter HEAD; POST, "get" and "GETX" appear once
    // each.
    const char* method = kMethods[(draw >> 16) % 12];
    const bool withTime = ((draw >> 20) & 1) != 0;
    SFakeStream& stream = StressStream(key, version);

    SJob job{&keys[static_cast<std::size_t>(key)], Time(static_cast<std::uint64_t>(version)),
             &stream};
    // A new host counter for each request, so host.outputs counts only this conversion.
    CCountingHostOutput host;
    // Hot requests hold WriteClient longer, so other threads meet those entries while they are in
    // use.
    EXTENSION_CONTROL_BLOCK* block = request.Start(method, &stream.bytes, hot);
    const bool result = withTime ? hooks.onConvertWithTime(block, &job, nullptr, nullptr, &host)
                                 : hooks.onConvert(block, &job, nullptr, nullptr, &host);
    ++report.operations;
    const char* fault = result ? Fault(request.response, host.outputs, method, stream.bytes.size())
                               : "the hook did not return the next link's result";
    if (fault != nullptr) {
      // Only the first fault is described; later ones are just counted.
      if (report.faults++ == 0) {
        report.firstFault = std::string(fault) + " (key " + StressKeyText(key) + ", version " +
                            std::to_string(version) + ", " + method + ")";
      }
      // Faulty requests are left out of the outcome counts below.
      continue;
    }
    // A refused method that passes Fault was not answered, so it is also counted under
    // passedToHost.
    if (!Served(method)) {
      ++report.refusedMethods;
    }
    if (host.outputs != 0) {
      ++report.passedToHost;
    } else if (job.hit) {
      ++report.hits;
    } else {
      ++report.storedAndServed;
    }
  }
  return report;
}

}  // namespace

std::string StressKeyText(int key) {
  return "stress/image-" + std::to_string(key) + ".png";
}

const std::vector<BYTE>& StressImage(int key, int version) {
  return StressStream(key, version).bytes;
}

SStressReport RunStress(const SStressHooks& hooks, int threads, std::uint64_t operations) {
  // Builds the shared streams before any thread starts, so the threads only ever read them.
  StressStreams();
  *hooks.onConvertNext = &HostConvert;
  *hooks.onConvertWithTimeNext = &HostConvertWithTime;
  std::vector<SStressReport> reports(static_cast<std::size_t>(threads));
  std::vector<std::thread> running;
  // Operations are split evenly, and the first operations % threads threads take one more: 10 over
  // 3 gives 4, 3 and 3.
  const auto share = operations / static_cast<std::uint64_t>(threads);
  for (int i = 0; i < threads; ++i) {
    const std::uint64_t mine =
        share +
        (static_cast<std::uint64_t>(i) < operations % static_cast<std::uint64_t>(threads) ? 1 : 0);
    // Each thread writes only its own slot of reports, which is read after join.
    running.emplace_back([&hooks, &reports, i, mine] {
      reports[static_cast<std::size_t>(i)] =
          RunThread(hooks, 12345u + static_cast<unsigned>(i), mine);
    });
  }
  for (std::thread& thread : running) {
    thread.join();
  }
  SStressReport total;
  for (const SStressReport& report : reports) {
    total.operations += report.operations;
    total.hits += report.hits;
    total.storedAndServed += report.storedAndServed;
    total.passedToHost += report.passedToHost;
    total.refusedMethods += report.refusedMethods;
    // The fault kept is the first one of the lowest-numbered thread that had any.
    if (total.faults == 0 && report.faults != 0) {
      total.firstFault = report.firstFault;
    }
    total.faults += report.faults;
  }
  return total;
}

SProbe ProbeStress(const SStressHooks& hooks, const std::string& key, std::uint64_t sourceTime,
                   const std::vector<BYTE>& image, bool head) {
  *hooks.onConvertNext = &HostConvert;
  const CacheKey wide = Key(key);
  SFakeStream stream{image};
  SJob job{&wide, Time(sourceTime), &stream};
  // A HEAD only looks: it must not store the probe's image.
  job.convert = !head;
  CStressRequest request;
  CCountingHostOutput host;
  hooks.onConvert(request.Start(head ? "HEAD" : "GET", &stream.bytes, false), &job, nullptr,
                  nullptr, &host);
  SProbe probe;
  probe.passedToHost = host.outputs != 0;
  // contentLength and bodyMatches keep SProbe's defaults when the module did not answer.
  if (request.response.headers != 0) {
    probe.contentLength = request.response.contentLength;
    probe.bodyMatches = request.response.bodies == 1 && request.response.bodyMatches;
  }
  return probe;
}

std::uint64_t StressOperations(std::uint64_t fallback) {
  const char* text = std::getenv("QUARVO_STRESS_OPERATIONS");
  if (text == nullptr || *text == 0) {
    return fallback;
  }
  // Text that does not start with digits reads as 0.
  return std::strtoull(text, nullptr, 10);
}

void ExpectSoundMix(const SStressReport& report) {
  std::printf(
      "%llu conversions: %llu hits, %llu stored and served, %llu passed to the host "
      "(%llu refused methods)\n",
      static_cast<unsigned long long>(report.operations),
      static_cast<unsigned long long>(report.hits),
      static_cast<unsigned long long>(report.storedAndServed),
      static_cast<unsigned long long>(report.passedToHost),
      static_cast<unsigned long long>(report.refusedMethods));
  EXPECT_EQ(report.faults, 0u) << report.firstFault;
  // A sound mix saw hits, stores and passes to the host. Refused methods are a part of
  // passedToHost, so the last check needs at least one served request to have reached the host.
  EXPECT_GT(report.hits, 0u);
  EXPECT_GT(report.storedAndServed, 0u);
  EXPECT_GT(report.passedToHost, report.refusedMethods);
}

}  // namespace NQuarvo::NTesting
