// Stress through the module's linked objects: eight request threads drive the
// hooks while the release thread sweeps every second, with a budget too small
// for every image, so that inserts are refused (or, once more, make room by
// evicting). Afterwards the store is read directly and must hold its
// invariants.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "cache/cache_settings.h"
#include "cache/image_cache.h"
#include "cache/release_thread.h"
#include "platform/platform.h"
#include "testing/fake_freeimage.h"
#include "testing/stress_operations.h"
#include "testing/stress_workload.h"
#include "testing/test_keys.h"

namespace NQuarvo {
namespace {

using namespace NTesting;

// A quarter of what the workload's images need, so inserts fail often.
constexpr std::uint64_t kBudget = 300000;

void RunAndCheckTheStore(EMemoryFull memoryFull) {
  CFakeFreeImage freeImage;
  g_settings = CCacheSettings{kBudget, 1, EBaseTime::Creation, memoryFull};
  g_cache.Init();
  ASSERT_TRUE(g_releaseStop.Make());
  NPlatform::CThread releaseThread;
  ASSERT_TRUE(releaseThread.Start(&ReleaseThreadProc));

  const SStressHooks hooks{&OnConvert, &OnConvertWithTime, &OnConvertNext, &OnConvertWithTimeNext};
  const SStressReport report = RunStress(hooks, 8, StressOperations(kDefaultStressOperations));

  g_releaseStop.Raise();
  releaseThread.Join();
  g_releaseStop.Close();

  if (memoryFull == EMemoryFull::Refuse) {
    ExpectSoundMix(report);
  } else {
    // Room is made rather than refused, so the host may see no image at all.
    EXPECT_EQ(report.faults, 0u) << report.firstFault;
    EXPECT_GT(report.hits, 0u);
    EXPECT_GT(report.storedAndServed, 0u);
    EXPECT_GT(g_cache.Counts().evicted, 0u);
  }

  std::uint64_t stored = 0;
  g_cache.ForEach([&](const CacheKey& key, const CCacheEntry& entry) {
    stored += entry.size;
    EXPECT_EQ(entry.useCount.load(), 0);
    // Each entry is the image its key and source time name.
    const std::uint64_t version = NPlatform::ToUInt64(entry.sourceTime);
    bool known = false;
    for (int k = 0; k < kStressKeys && version < kStressVersions; ++k) {
      if (Key(StressKeyText(k)) == key) {
        const std::vector<BYTE>& image = StressImage(k, static_cast<int>(version));
        known = entry.size == image.size() &&
                std::memcmp(entry.Data(), image.data(), image.size()) == 0;
      }
    }
    EXPECT_TRUE(known);
  });
  EXPECT_EQ(g_cache.BytesInUse(), stored);
  EXPECT_LT(stored, kBudget);
  EXPECT_EQ(freeImage.State().opened, freeImage.State().closed);
  g_cache.Delete();
  g_settings = kDefaultSettings;
}

TEST(HooksStressTest, EightThreadsWithSweepsKeepTheStoreConsistent) {
  RunAndCheckTheStore(EMemoryFull::Refuse);
}

TEST(HooksStressTest, EightThreadsWithSweepsAndEvictionKeepTheStoreConsistent) {
  RunAndCheckTheStore(EMemoryFull::EvictLeastRecent);
}

TEST(HooksStressTest, EightThreadsWithSweepsAndEvictionByValueKeepTheStoreConsistent) {
  RunAndCheckTheStore(EMemoryFull::EvictLeastValuable);
}

}  // namespace
}  // namespace NQuarvo
