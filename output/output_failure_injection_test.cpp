// Failure injection on the storing path: every allocation the module makes
// inside Output (the entry, its copy of the image, the index slot and key in
// Insert, the header block of the answer) is made to fail in turn, in every
// way Output can end. Whatever fails, the response must reach the server or
// the stream the host's Output, the store must stay consistent and nothing
// may be left allocated.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "cache/cache_settings.h"
#include "cache/image_cache.h"
#include "host/host_links.h"
#include "testing/allocation_failures.h"
#include "testing/counting_host_output.h"
#include "testing/fake_freeimage.h"
#include "testing/test_keys.h"

namespace NQuarvo {
namespace {

using namespace NTesting;
using NPictorinModule::IImageOutputCached;
using NPictorinModule::IImageOutputWithTimeCached;

// A FreeImage table and a web server that allocate nothing, so that every
// counted allocation is the module's own.
struct SOpened {
  // One fake opened stream: the bytes and size that OpenMemory was given, and whether CloseMemory
  // has since freed the slot.
  BYTE* data;
  DWORD size;
  bool open;
};
// Fixed slots, so opening never allocates; with all eight open at once, a further open gets null.
std::array<SOpened, 8> g_streams{};
// Compared after each round to show that every stream the module opened was closed.
int g_opened = 0;
int g_closed = 0;

// The first free slot's address serves as the stream handle.
FIMEMORY* OpenMemory(BYTE* data, DWORD size) {
  for (SOpened& slot : g_streams) {
    if (!slot.open) {
      slot = SOpened{data, size, true};
      ++g_opened;
      return reinterpret_cast<FIMEMORY*>(&slot);
    }
  }
  return nullptr;
}
void CloseMemory(FIMEMORY* stream) {
  reinterpret_cast<SOpened*>(stream)->open = false;
  ++g_closed;
}
// Hands out the fake stream's own bytes without copying and reports success.
BOOL AcquireMemory(FIMEMORY* stream, BYTE** data, DWORD* size) {
  auto* fake = reinterpret_cast<SFakeStream*>(stream);
  *data = fake->bytes.data();
  *size = static_cast<DWORD>(fake->bytes.size());
  return 1;
}
// Reports PNG only for a stream of at least four bytes whose first two bytes match the start of
// the PNG signature.
FreeImageFormat GetFileTypeFromMemory(FIMEMORY* stream, int) {
  const auto& opened = *reinterpret_cast<SOpened*>(stream);
  return opened.size >= 4 && opened.data[0] == 0x89 && opened.data[1] == 'P' ? kFifPng
                                                                             : kFifUnknown;
}
const char* GetFIFMimeType(FreeImageFormat format) {
  return format == kFifPng ? "image/png" : nullptr;
}

// Stands in for the web server; ConnID points at it, so Header and Body count what the module
// wrote.
struct SServer {
  int headers = 0;
  int bodies = 0;
  DWORD bodySize = 0;
  bool bodyMatches = false;
  const std::vector<BYTE>* expected = nullptr;
};
BOOL Header(HCONN connection, DWORD, LPVOID, LPDWORD, LPDWORD) {
  ++static_cast<SServer*>(connection)->headers;
  return 1;
}
// Records only the last body write and whether it equals the expected image byte for byte.
BOOL Body(HCONN connection, LPVOID buffer, LPDWORD bytes, DWORD) {
  auto& server = *static_cast<SServer*>(connection);
  ++server.bodies;
  server.bodySize = *bytes;
  server.bodyMatches = server.expected != nullptr && *bytes == server.expected->size() &&
                       std::memcmp(buffer, server.expected->data(), *bytes) == 0;
  return 1;
}

// What the next link does: key and time unarmed, then Output with the Nth
// allocation failing.
struct SJob {
  // Reaches the fake links through the hook's first value.
  CacheKey key;
  FILETIME time;
  SFakeStream stream;
  // failAt names the counted allocation that fails, 1 being the first after arming; counted is how
  // many the run made.
  std::uint64_t failAt = 0;
  std::uint64_t counted = 0;
  bool failed = false;
  bool threw = false;
};

// bad_alloc is caught here so that a response lost to an exception shows up as job.threw rather
// than ending the test.
void RunOutput(SJob& job, IImageOutputCached* output) {
  CAllocationFailures::Arm(job.failAt);
  try {
    output->Output(job.stream.AsStream());
  } catch (const std::bad_alloc&) {
    job.threw = true;
  }
  job.counted = CAllocationFailures::Disarm();
  job.failed = CAllocationFailures::Failed();
}

// The key is set before arming, so no injected failure falls inside SetCacheKey.
bool PlainNext(EXTENSION_CONTROL_BLOCK*, void* first, void*, void*, IImageOutputCached* output) {
  auto& job = *static_cast<SJob*>(first);
  output->SetCacheKey(job.key.c_str(), &job.time);
  RunOutput(job, output);
  return true;
}

bool WithTimeNext(EXTENSION_CONTROL_BLOCK*, void* first, void*, void*,
                  IImageOutputWithTimeCached* output) {
  auto& job = *static_cast<SJob*>(first);
  IImageOutputCached* cached = output;
  cached->SetCacheKey(job.key.c_str(), &job.time);
  // SetTime comes after SetCacheKey with the same time, so whichever call decides the source time,
  // it is job.time.
  output->SetTime(&job.time);
  RunOutput(job, cached);
  return true;
}

// What the store holds under "k" beforehand: nothing, an idle older entry, an acquired entry with
// the new image and time, or an acquired older entry.
enum class EBefore { kNothing, kIdleOther, kHeldSame, kHeldOther };

struct SScenario {
  const char* name;
  const char* method;
  std::uint64_t budget;
  EBefore before;
};

// POST is a method the wrapper refuses to answer, and the budgets of 1000 and 1500 are too small
// for the new image, the second with an older entry already stored.
const SScenario kScenarios[] = {
    {"added, GET", "GET", 1000000, EBefore::kNothing},
    {"added, HEAD", "HEAD", 1000000, EBefore::kNothing},
    {"added, refused method", "POST", 1000000, EBefore::kNothing},
    {"replaced", "GET", 1000000, EBefore::kIdleOther},
    {"no room", "GET", 1000, EBefore::kNothing},
    {"replaced, then no room", "GET", 1500, EBefore::kIdleOther},
    {"busy, same time", "GET", 1000000, EBefore::kHeldSame},
    {"busy, other time", "GET", 1000000, EBefore::kHeldOther},
};

// kNewTime is the job's source time; kOldTime marks the older entry, so the two busy scenarios
// differ only in whether the times match.
constexpr std::uint64_t kNewTime = 7;
constexpr std::uint64_t kOldTime = 6;

class OutputFailureTest : public ::testing::TestWithParam<bool> {};

TEST_P(OutputFailureTest, EveryAllocationFailsInTurn) {
  // Only the five functions the path uses are filled in; the other slots stay null.
  std::array<void*, kFreeImageTableSize> table{};
  table[kSlotOpenMemory] = reinterpret_cast<void*>(&OpenMemory);
  table[kSlotCloseMemory] = reinterpret_cast<void*>(&CloseMemory);
  table[kSlotAcquireMemory] = reinterpret_cast<void*>(&AcquireMemory);
  table[kSlotGetFIFMimeType] = reinterpret_cast<void*>(&GetFIFMimeType);
  table[kSlotGetFileTypeFromMemory] = reinterpret_cast<void*>(&GetFileTypeFromMemory);
  // Restored at the end, so later tests see the table they had.
  void** const previousTable = FreeImageAPI;
  FreeImageAPI = table.data();
  OnConvertNext = &PlainNext;
  OnConvertWithTimeNext = &WithTimeNext;
  const bool withTime = GetParam();
  const std::vector<BYTE> image = FakePng(1200);
  const std::vector<BYTE> older = FakePng(1100);
  std::uint64_t points = 0;

  for (const SScenario& scenario : kScenarios) {
    // failAt rises until a run in which no allocation failed, which means every allocation on that
    // path has already failed once.
    for (std::uint64_t failAt = 1;; ++failAt) {
      SCOPED_TRACE(std::string(scenario.name) + ", allocation " + std::to_string(failAt));
      g_settings = CCacheSettings{scenario.budget, 0, EBaseTime::LastAccess};
      g_cache.Init();
      g_opened = g_closed = 0;
      // An acquired entry keeps a use count of 1 through Output and is released only after the
      // checks.
      CCacheEntry* held = nullptr;
      if (scenario.before != EBefore::kNothing) {
        const bool same = scenario.before == EBefore::kHeldSame;
        CacheEntryPtr entry = MakeCacheEntry(Key("k"), same ? image.data() : older.data(),
                                             static_cast<DWORD>(same ? image.size() : older.size()),
                                             Time(same ? kNewTime : kOldTime));
        // Inserted directly before anything is armed; release hands ownership to the store.
        ASSERT_EQ(g_cache.Insert(entry.get()), INSERT_ADDED);
        entry.release();
        if (scenario.before != EBefore::kIdleOther) {
          held = g_cache.Acquire(Key("k"));
        }
      }

      SServer server;
      server.expected = &image;
      EXTENSION_CONTROL_BLOCK block{};
      block.ConnID = &server;
      block.ServerSupportFunction = &Header;
      block.WriteClient = &Body;
      // Copied into a string so that lpszMethod can point at writable characters.
      std::string method = scenario.method;
      block.lpszMethod = method.data();
      SJob job{Key("k"), Time(kNewTime), SFakeStream{image}, failAt};
      CCountingHostOutput host;
      if (withTime) {
        OnConvertWithTime(&block, &job, nullptr, nullptr, &host);
      } else {
        OnConvert(&block, &job, nullptr, nullptr, &host);
      }

      // The response went somewhere, once.
      EXPECT_FALSE(job.threw) << "the response was lost to an exception";
      // Exactly one of the server and the host's Output got the response.
      EXPECT_EQ((server.headers == 1) + (host.outputs == 1), 1);
      // A HEAD answer carries headers only, so only GET is checked for a matching body.
      if (server.headers == 1 && std::strcmp(scenario.method, "GET") == 0) {
        EXPECT_EQ(server.bodies, 1);
        EXPECT_TRUE(server.bodyMatches);
      }
      EXPECT_EQ(g_opened, g_closed);

      // The store is consistent: its count, its use counts, its contents.
      std::uint64_t stored = 0;
      g_cache.ForEach([&](const CacheKey&, const CCacheEntry& entry) {
        stored += entry.size;
        // Only the acquired entry may still be in use; any other counted use would mean a
        // reference was leaked.
        EXPECT_EQ(entry.useCount.load(), &entry == held ? 1 : 0);
        EXPECT_TRUE(entry.size == image.size() || entry.size == older.size());
      });
      EXPECT_EQ(g_cache.BytesInUse(), stored);
      // Whatever was replaced or evicted, the store stays under the scenario's budget.
      EXPECT_LT(stored, scenario.budget);

      if (held != nullptr) {
        CImageCache::Release(held);
      }
      // Emptying the store frees what it took; nothing else may remain.
      g_cache.Init();
      EXPECT_EQ(CAllocationFailures::Outstanding(), 0u);
      CAllocationFailures::ForgetOutstanding();
      g_cache.Delete();
      if (!job.failed) {
        break;  // every allocation of this path has failed once
      }
      // Counts the runs in which an injected failure took effect.
      ++points;
    }
  }
  std::printf("%llu allocation failures injected\n", static_cast<unsigned long long>(points));
  FreeImageAPI = previousTable;
}

// Names the instances Plain and WithTime after the hook each one drives.
INSTANTIATE_TEST_SUITE_P(Chains, OutputFailureTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& tested) {
                           return tested.param ? "WithTime" : "Plain";
                         });

}  // namespace
}  // namespace NQuarvo
