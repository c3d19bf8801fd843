// Stress through the built module file, as a host loads it: eight request
// threads drive its hooks while its release thread sweeps every second (from
// the settings file), with a budget too small for every image. The store
// can't be read from outside, so its invariants are checked through what the
// module answers afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "module/quarvo_statistics.h"
#include "testing/fake_freeimage.h"
#include "testing/module_library.h"
#include "testing/stress_operations.h"
#include "testing/stress_workload.h"

namespace NQuarvo::NTesting {
namespace {

namespace fs = std::filesystem;
using LifecycleFn = bool (*)();

// One million bytes, the smallest budget a settings file can give.
constexpr long long kBudget = 1000000;
constexpr char kSettings[] =
    "<?xml version=\"1.0\"?>\n<Settings><MemoryMax>1</MemoryMax>"
    "<MemoryReleaseTime BaseTime=\"Creation\">1</MemoryReleaseTime></Settings>\n";
constexpr char kEvictingSettings[] =
    "<?xml version=\"1.0\"?>\n<Settings><MemoryMax>1</MemoryMax>"
    "<MemoryReleaseTime BaseTime=\"Creation\">1</MemoryReleaseTime>"
    "<MemoryFull>EvictLeastRecent</MemoryFull></Settings>\n";
constexpr char kValueEvictingSettings[] =
    "<?xml version=\"1.0\"?>\n<Settings><MemoryMax>1</MemoryMax>"
    "<MemoryReleaseTime BaseTime=\"Creation\">1</MemoryReleaseTime>"
    "<MemoryFull>EvictLeastValuable</MemoryFull></Settings>\n";

// A GET for key with a fresh source time and a small image must be stored
// and served; a key left in use would defer it. A sweep may remove the fresh
// entry in the moment before it is served, so one retry is allowed.
bool ReplacedAndServed(const SStressHooks& hooks, int key, std::uint64_t freshTime) {
  const std::vector<BYTE> small = FakePng(64);
  for (std::uint64_t attempt = 0; attempt < 2; ++attempt) {
    const SProbe probe = ProbeStress(hooks, StressKeyText(key), freshTime + attempt, small, false);
    if (probe.bodyMatches && probe.contentLength == 64) {
      return true;
    }
  }
  return false;
}

void RunAndCheckTheModule(const char* settings) {
  const bool evicting = settings == kEvictingSettings || settings == kValueEvictingSettings;
  std::random_device random;
  const fs::path folder =
      fs::temp_directory_path() /
      ("quarvo-stress-" + std::to_string(random()) + "-" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(folder);
  fs::copy_file(QUARVO_MODULE_FILE, folder / ModuleFileName("Quarvo"));
  std::ofstream(folder / "Quarvo.setting", std::ios::binary) << settings;
  {
    std::string error;
    const auto module = CModuleLibrary::Load(folder / ModuleFileName("Quarvo"), &error);
    ASSERT_NE(module, nullptr) << error;
    CFakeFreeImage freeImage(*module->Variable<void**>("FreeImageAPI"));
    const SStressHooks hooks{module->Function<OnConvertFn>("OnConvert"),
                             module->Function<OnConvertWithTimeFn>("OnConvertWithTime"),
                             module->Variable<OnConvertFn>("OnConvertNext"),
                             module->Variable<OnConvertWithTimeFn>("OnConvertWithTimeNext")};
    ASSERT_TRUE(module->Function<LifecycleFn>("Loaded")());

    const SStressReport report = RunStress(hooks, 8, StressOperations(kDefaultStressOperations));
    if (evicting) {
      // Room is made rather than refused, so the host may see no image.
      EXPECT_EQ(report.faults, 0u) << report.firstFault;
      EXPECT_GT(report.hits, 0u);
      EXPECT_GT(report.storedAndServed, 0u);
      QuarvoCacheStatistics statistics{};
      statistics.size = sizeof(statistics);
      ASSERT_EQ(module->Function<QuarvoGetCacheStatisticsFn>("GetCacheStatistics")(&statistics),
                S_OK);
      EXPECT_GT(statistics.evictions, 0u);
      EXPECT_LT(statistics.bytesInUse, statistics.memoryMax);
    } else {
      ExpectSoundMix(report);
    }
    EXPECT_EQ(freeImage.State().opened, freeImage.State().closed);

    // At most one entry per key, each the image for its key and time, and
    // all of them together within the budget. Sweeps only ever lower this.
    long long cached = 0;
    std::vector<int> keysWithEntries;
    for (int key = 0; key < kStressKeys; ++key) {
      int found = 0;
      for (int version = 0; version < kStressVersions; ++version) {
        const std::vector<BYTE>& image = StressImage(key, version);
        const SProbe probe = ProbeStress(hooks, StressKeyText(key),
                                         static_cast<std::uint64_t>(version), image, true);
        EXPECT_FALSE(probe.passedToHost);
        if (probe.contentLength >= 0) {
          EXPECT_EQ(probe.contentLength, static_cast<long long>(image.size()));
          cached += probe.contentLength;
          ++found;
        }
      }
      EXPECT_LE(found, 1) << StressKeyText(key);
      if (found != 0) {
        keysWithEntries.push_back(key);
      }
    }
    EXPECT_LT(cached, kBudget);

    // No entry was left in use: each key takes a new image. Keys with an
    // entry go first, where a smaller image always fits.
    for (const int key : keysWithEntries) {
      EXPECT_TRUE(ReplacedAndServed(hooks, key, 1000)) << StressKeyText(key);
    }
    for (int key = 0; key < kStressKeys; ++key) {
      EXPECT_TRUE(ReplacedAndServed(hooks, key, 2000)) << StressKeyText(key);
    }
    EXPECT_EQ(freeImage.State().opened, freeImage.State().closed);
    EXPECT_TRUE(module->Function<LifecycleFn>("Unloaded")());
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

TEST(ModuleStressTest, EightThreadsWithSweepsThroughTheModuleFile) {
  RunAndCheckTheModule(kSettings);
}

TEST(ModuleStressTest, EightThreadsWithSweepsAndEvictionThroughTheModuleFile) {
  RunAndCheckTheModule(kEvictingSettings);
}

TEST(ModuleStressTest, EightThreadsWithSweepsAndEvictionByValueThroughTheModuleFile) {
  RunAndCheckTheModule(kValueEvictingSettings);
}

}  // namespace
}  // namespace NQuarvo::NTesting
