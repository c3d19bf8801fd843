// Black-box tests of the built module file: each test copies it into a fresh
// folder (with or without a settings file), loads it by path as a host does,
// fills its exports and drives requests through its hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "host/host_links.h"
#include "host/module_file.h"
#include "module/quarvo_statistics.h"
#include "testing/counting_host_output.h"
#include "testing/fake_freeimage.h"
#include "testing/host_chain.h"
#include "testing/module_folder.h"
#include "testing/recording_request.h"
#include "testing/test_keys.h"

namespace NQuarvo::NTesting {
namespace {

using Clock = std::chrono::steady_clock;

using LifecycleFn = bool (*)();

// The built module, copied under a name into a folder of its own.
class CInstalledModule {
 public:
  explicit CInstalledModule(const std::optional<std::string>& settings,
                            const std::string& stem = "Quarvo",
                            const std::string& settingsName = "Quarvo.setting")
      : m_folder(QUARVO_MODULE_FILE, settings, stem, settingsName) {
    EXPECT_EQ(m_folder.Failure(), "");
    std::string error;
    m_library = CModuleFile::Load(m_folder.ModulePath(), &error);
    EXPECT_NE(m_library, nullptr) << error;
  }

  const CModuleFile& Library() const { return *m_library; }
  bool IsLoaded() const { return m_library != nullptr; }

  // Fills the hook exports as a host does before the first hook call.
  void Connect() { ConnectHostChain(*m_library); }

  // The module's FreeImageAPI export, for the host's table.
  void**& FreeImageSlot() const { return *m_library->Variable<void**>("FreeImageAPI"); }

  bool Loaded() const { return m_library->Function<LifecycleFn>("Loaded")(); }
  bool Unloaded() const { return m_library->Function<LifecycleFn>("Unloaded")(); }

  // One request through the plain or the with-time chain.
  SConversion Request(const std::string& key, std::uint64_t sourceTime,
                      const std::vector<BYTE>& image, CRecordingRequest& request,
                      CCountingHostOutput& host, bool withTime = false) const {
    bool hookResult = false;
    SConversion conversion =
        RunConversion(*m_library, key, sourceTime, image, request, host, withTime, &hookResult);
    EXPECT_TRUE(hookResult);
    return conversion;
  }

  // Whether a GET for key and time is answered from the cache now.
  bool IsServedFromCache(const std::string& key, std::uint64_t sourceTime) const {
    CRecordingRequest request("GET");
    CCountingHostOutput host;
    return Request(key, sourceTime, FakePng(16), request, host).answeredFromCache;
  }

 private:
  // Released before the folder goes.
  CModuleFolder m_folder;
  std::unique_ptr<CModuleFile> m_library;
};

TEST(ModuleFileTest, ExportsAreFoundByNameWithTheirLoadTimeValues) {
  CInstalledModule module(std::nullopt);
  ASSERT_TRUE(module.IsLoaded());
  for (const char* name :
       {"Loaded", "Unloaded", "OnConvert", "OnConvertWithTime", "OnConvertCore", "OnConvertNext",
        "OnConvertWithTimeNext", "OnConvertCoreNext", "FreeImageAPI", "ModuleID"}) {
    EXPECT_NE(module.Library().Export(name), nullptr) << name;
  }
  EXPECT_EQ(*module.Library().Variable<std::int32_t>("ModuleID"), 255);
  EXPECT_EQ(*module.Library().Variable<OnConvertFn>("OnConvertNext"), nullptr);
  EXPECT_EQ(*module.Library().Variable<OnConvertWithTimeFn>("OnConvertWithTimeNext"), nullptr);
  EXPECT_EQ(*module.Library().Variable<OnConvertCoreFn>("OnConvertCoreNext"), nullptr);
  EXPECT_EQ(*module.Library().Variable<void**>("FreeImageAPI"), nullptr);
}

TEST(ModuleFileTest, LoadedReportsWhetherTheSettingsFileWasRefused) {
  struct SCase {
    const char* name;
    std::optional<std::string> settings;
    bool loaded;
  };
  const SCase cases[] = {
      {"no file", std::nullopt, true},
      {"valid",
       SettingsText("<MemoryMax>64</MemoryMax>"
                    "<MemoryReleaseTime BaseTime=\"LastAccess\">600</MemoryReleaseTime>"),
       true},
      {"not XML", std::string("MemoryMax=64"), true},
      {"negative budget", SettingsText("<MemoryMax>-1</MemoryMax>"), false},
      {"unknown base",
       SettingsText("<MemoryReleaseTime BaseTime=\"lastaccess\">5</MemoryReleaseTime>"), false},
  };
  for (const SCase& tested : cases) {
    SCOPED_TRACE(tested.name);
    CInstalledModule module(tested.settings);
    ASSERT_TRUE(module.IsLoaded());
    EXPECT_EQ(module.Loaded(), tested.loaded);
    EXPECT_TRUE(module.Unloaded());
  }
}

TEST(ModuleFileTest, RenamedModuleStillReadsQuarvoSettingFromItsFolder) {
  const std::string refused = SettingsText("<MemoryMax>-1</MemoryMax>");
  {
    CInstalledModule module(refused, "Renamed");
    EXPECT_FALSE(module.Loaded());
    module.Unloaded();
  }
  {
    CInstalledModule module(refused, "Renamed", "Renamed.setting");
    EXPECT_TRUE(module.Loaded());
    module.Unloaded();
  }
}

class RequestTest : public ::testing::TestWithParam<bool> {};

TEST_P(RequestTest, AConvertedImageIsStoredAndThenServedFromMemory) {
  CInstalledModule module(std::nullopt);
  CFakeFreeImage freeImage(module.FreeImageSlot());
  module.Connect();
  ASSERT_TRUE(module.Loaded());
  const std::vector<BYTE> image = FakePng(1000);
  const bool withTime = GetParam();

  CRecordingRequest first("GET");
  CCountingHostOutput firstHost;
  const SConversion converted = module.Request("img/a.png", 42, image, first, firstHost, withTime);
  EXPECT_FALSE(converted.answeredFromCache);
  EXPECT_EQ(firstHost.outputs, 0);  // the module answered from its new entry
  ASSERT_EQ(first.bodyCalls.size(), 1u);
  EXPECT_EQ(first.bodyCalls[0].bytes, image);

  CRecordingRequest second("GET");
  CCountingHostOutput secondHost;
  const SConversion served =
      module.Request("img/a.png", 42, FakeJpeg(10), second, secondHost, withTime);
  EXPECT_TRUE(served.answeredFromCache);
  ASSERT_EQ(second.headerCalls.size(), 1u);
  EXPECT_EQ(second.headerCalls[0].status, "200 OK");
  EXPECT_NE(second.headerCalls[0].headers.find("Content-Type: image/png\r\n"), std::string::npos);
  ASSERT_EQ(second.bodyCalls.size(), 1u);
  EXPECT_EQ(second.bodyCalls[0].bytes, image);

  // Another source time is another image: converted afresh.
  EXPECT_FALSE(module.IsServedFromCache("img/a.png", 43));
  EXPECT_TRUE(module.Unloaded());
}

INSTANTIATE_TEST_SUITE_P(Chains, RequestTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& tested) {
                           return tested.param ? "WithTime" : "Plain";
                         });

// Looks the entry up every 100 ms until it has left the cache; false if it is
// still there after limit.
bool ExpiresWithin(const CInstalledModule& module, Clock::duration limit) {
  const auto giveUp = Clock::now() + limit;
  while (Clock::now() < giveUp) {
    if (!module.IsServedFromCache("k", 7)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A period of one second: an idle entry goes between one and about two
// periods after its base time. The bounds below leave room for a slow host.
class ExpiryTest : public ::testing::Test {
 protected:
  // Starts the module with a one-second period counted from base, and
  // stores one image under "k".
  void StartAndStore(const std::string& base) {
    m_module.emplace(
        SettingsText("<MemoryReleaseTime BaseTime=\"" + base + "\">1</MemoryReleaseTime>"));
    m_freeImage.emplace(m_module->FreeImageSlot());
    m_module->Connect();
    ASSERT_TRUE(m_module->Loaded());
    CRecordingRequest request("GET");
    CCountingHostOutput host;
    m_module->Request("k", 7, FakePng(100), request, host);
  }

  void TearDown() override {
    if (m_module) {
      EXPECT_TRUE(m_module->Unloaded());
    }
    m_freeImage.reset();
    m_module.reset();
  }

  std::optional<CInstalledModule> m_module;
  std::optional<CFakeFreeImage> m_freeImage;
};

TEST_F(ExpiryTest, CreationBaseExpiresAnEntryThatIsLookedUpAllTheTime) {
  StartAndStore("Creation");
  EXPECT_TRUE(m_module->IsServedFromCache("k", 7));
  // Looked up every 100 ms, it still goes.
  EXPECT_TRUE(ExpiresWithin(*m_module, std::chrono::seconds(8)));
}

TEST_F(ExpiryTest, LastAccessBaseKeepsAnEntryThatIsInUseAndExpiresItOnceIdle) {
  StartAndStore("LastAccess");
  // Looked up every 200 ms for three periods: each lookup restarts its age.
  const auto until = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < until) {
    ASSERT_TRUE(m_module->IsServedFromCache("k", 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Left alone, it goes within about two periods.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(m_module->IsServedFromCache("k", 7));
}

TEST(ShutdownTest, UnloadedEndsALongWaitPromptly) {
  CInstalledModule module(
      SettingsText("<MemoryReleaseTime BaseTime=\"Creation\">2147483647</MemoryReleaseTime>"));
  ASSERT_TRUE(module.Loaded());
  auto unloading = std::async(std::launch::async, [&module] { return module.Unloaded(); });
  ASSERT_EQ(unloading.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(unloading.get());
}

using GetStatisticsFn = QuarvoGetCacheStatisticsFn;

// The statistics export: argument checks, and the figures a few requests
// leave behind, with and without eviction.
TEST(ModuleStatisticsTest, RefusesANullPointerOrASizeTooSmallAndLeavesMoreAlone) {
  CInstalledModule module(std::nullopt);
  ASSERT_TRUE(module.IsLoaded());
  const auto statistics = module.Library().Function<GetStatisticsFn>("GetCacheStatistics");
  ASSERT_NE(statistics, nullptr);
  ASSERT_TRUE(module.Loaded());

  EXPECT_EQ(statistics(nullptr), E_INVALIDARG);
  // The first version's size is a fixed count, whatever the structure has
  // grown to since.
  static_assert(QUARVO_CACHE_STATISTICS_SIZE_V1 == 104, "the first version's byte count");
  static_assert(QUARVO_CACHE_STATISTICS_SIZE_V3 == sizeof(QuarvoCacheStatistics),
                "this header's version");
  for (const std::uint32_t size : {0u, 4u, QUARVO_CACHE_STATISTICS_SIZE_V1 - 1}) {
    SCOPED_TRACE(size);
    QuarvoCacheStatistics figures;
    std::memset(&figures, 0xAB, sizeof(figures));
    figures.size = size;
    EXPECT_EQ(statistics(&figures), E_INVALIDARG);
    EXPECT_EQ(figures.entries, 0xABABABABABABABABull);
  }

  // A host built against the first version, a size in between, this one,
  // and a later, larger structure: the module writes the whole fields that
  // fit and nothing past the caller's size.
  struct SLater {
    QuarvoCacheStatistics known;
    std::uint64_t added;
  };
  for (const std::uint32_t size :
       {QUARVO_CACHE_STATISTICS_SIZE_V1, QUARVO_CACHE_STATISTICS_SIZE_V1 + 12,
        QUARVO_CACHE_STATISTICS_SIZE_V2, QUARVO_CACHE_STATISTICS_SIZE_V2 + 8,
        QUARVO_CACHE_STATISTICS_SIZE_V3, static_cast<std::uint32_t>(sizeof(SLater))}) {
    SCOPED_TRACE(size);
    SLater later;
    std::memset(&later, 0xAB, sizeof(later));
    later.known.size = size;
    EXPECT_EQ(statistics(&later.known), S_OK);
    EXPECT_EQ(later.known.size, size);
    EXPECT_EQ(later.known.entries, 0u);
    EXPECT_EQ(later.known.memoryMax, 32000000u);
    EXPECT_EQ(later.known.expired, 0u);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&later);
    const std::size_t written = size >= QUARVO_CACHE_STATISTICS_SIZE_V3
                                    ? QUARVO_CACHE_STATISTICS_SIZE_V3
                                    : size - (size - QUARVO_CACHE_STATISTICS_SIZE_V1) % 8;
    for (std::size_t i = written; i < sizeof(later); ++i) {
      ASSERT_EQ(bytes[i], 0xAB) << "byte " << i;
    }
    if (written >= QUARVO_CACHE_STATISTICS_SIZE_V2) {
      EXPECT_EQ(later.known.timeSaved, 0u);
      EXPECT_EQ(later.known.storedCost, 0u);
    }
    if (written == QUARVO_CACHE_STATISTICS_SIZE_V3) {
      EXPECT_EQ(later.known.restoredEntries, 0u);
      EXPECT_EQ(later.known.snapshotsFailed, 0u);
    }
  }
  EXPECT_TRUE(module.Unloaded());
}

TEST(ModuleStatisticsTest, FiguresFollowTheRequests) {
  struct SCase {
    const char* name;
    std::string settings;
    std::uint64_t entries;
    std::uint64_t full;
    std::uint64_t evictions;
  };
  const SCase cases[] = {
      {"refusing", SettingsText("<MemoryMax>1</MemoryMax>"), 1, 1, 0},
      {"evicting",
       SettingsText("<MemoryMax>1</MemoryMax><MemoryFull>EvictLeastRecent</MemoryFull>"), 1, 0, 1},
  };
  for (const SCase& tested : cases) {
    SCOPED_TRACE(tested.name);
    CInstalledModule module(tested.settings);
    CFakeFreeImage freeImage(module.FreeImageSlot());
    module.Connect();
    ASSERT_TRUE(module.Loaded());
    const auto statistics = module.Library().Function<GetStatisticsFn>("GetCacheStatistics");
    const std::vector<BYTE> first = FakePng(600000);
    const std::vector<BYTE> second = FakePng(500000);
    const std::vector<BYTE> large = FakePng(700000);
    auto request = [&](const std::string& key, std::uint64_t time, const std::vector<BYTE>& image) {
      CRecordingRequest block("GET");
      CCountingHostOutput host;
      module.Request(key, time, image, block, host);
    };
    request("a", 1, first);   // a miss, added, then answered: a hit
    request("a", 1, first);   // a hit
    request("a", 2, second);  // another time: a miss, replaced, a hit
    request("b", 1, large);   // a miss; refused, or added once a is evicted

    QuarvoCacheStatistics figures{};
    figures.size = sizeof(figures);
    ASSERT_EQ(statistics(&figures), S_OK);
    EXPECT_EQ(figures.entries, tested.entries);
    EXPECT_EQ(figures.bytesInUse, tested.evictions != 0 ? large.size() : second.size());
    EXPECT_EQ(figures.memoryMax, 1000000u);
    EXPECT_EQ(figures.hits, tested.evictions != 0 ? 4u : 3u);
    EXPECT_EQ(figures.misses, 3u);
    EXPECT_EQ(figures.insertsAdded, tested.evictions != 0 ? 2u : 1u);
    EXPECT_EQ(figures.insertsReplaced, 1u);
    EXPECT_EQ(figures.insertsFull, tested.full);
    EXPECT_EQ(figures.insertsReplacedFull, 0u);
    EXPECT_EQ(figures.insertsBusy, 0u);
    EXPECT_EQ(figures.evictions, tested.evictions);
    EXPECT_EQ(figures.expired, 0u);
    EXPECT_TRUE(module.Unloaded());
  }
}

// What an image cost is the time from the lookup that missed to the Output
// that brought it, whether both come through one wrapper or the image
// comes in a later pass of the chain, after the host asked again.
TEST(ModuleStatisticsTest, CostIsTheTimeFromTheMissToTheOutput) {
  constexpr std::chrono::milliseconds kConversion{150};
  constexpr std::uint64_t kConversionUnits = 150 * 10000;
  struct SCase {
    const char* name;
    bool twoPasses;
    bool lookFirst;
    bool withTime;
  };
  const SCase cases[] = {
      {"one pass", false, true, false},
      {"one pass, with-time chain", false, true, true},
      {"two passes", true, true, false},
      {"two passes, with-time chain", true, true, true},
      {"no lookup before the Output", false, false, false},
  };
  for (const SCase& tested : cases) {
    SCOPED_TRACE(tested.name);
    CInstalledModule module(std::nullopt);
    CFakeFreeImage freeImage(module.FreeImageSlot());
    module.Connect();
    ASSERT_TRUE(module.Loaded());
    const auto statistics = module.Library().Function<GetStatisticsFn>("GetCacheStatistics");
    const std::vector<BYTE> image = FakePng(1000);
    bool hookResult = false;
    if (tested.twoPasses) {
      SConversion ask{Key("k"), Time(7), image};
      ask.askOnly = true;
      CRecordingRequest request("GET");
      CCountingHostOutput host;
      RunConversion(module.Library(), ask, request, host, tested.withTime, &hookResult);
      EXPECT_FALSE(ask.answeredFromCache);
      std::this_thread::sleep_for(kConversion);
    }
    SConversion deliver{Key("k"), Time(7), image};
    deliver.lookFirst = tested.lookFirst;
    deliver.convertFor = tested.twoPasses ? std::chrono::milliseconds(0) : kConversion;
    CRecordingRequest request("GET");
    CCountingHostOutput host;
    RunConversion(module.Library(), deliver, request, host, tested.withTime, &hookResult);

    QuarvoCacheStatistics figures{};
    figures.size = sizeof(figures);
    ASSERT_EQ(statistics(&figures), S_OK);
    ASSERT_EQ(figures.entries, 1u);
    if (tested.lookFirst) {
      // The module's clock is the system's, which may run a little slower
      // or faster than the one the host sleeps by.
      EXPECT_GE(figures.storedCost, kConversionUnits * 9 / 10);
      EXPECT_LT(figures.storedCost, 100 * kConversionUnits);
    } else {
      // Nothing to measure from: the least cost there is.
      EXPECT_EQ(figures.storedCost, 1u);
    }
    EXPECT_EQ(figures.timeSaved, 0u);
    EXPECT_TRUE(module.IsServedFromCache("k", 7));
    EXPECT_TRUE(module.IsServedFromCache("k", 7));
    QuarvoCacheStatistics after{};
    after.size = sizeof(after);
    ASSERT_EQ(statistics(&after), S_OK);
    EXPECT_EQ(after.timeSaved, 2 * figures.storedCost);
    EXPECT_EQ(after.storedCost, figures.storedCost);
    EXPECT_TRUE(module.Unloaded());
  }
}

// With MemoryFull EvictLeastValuable, the host's conversion times and the
// images' sizes decide which image goes to make room.
TEST(ModuleStatisticsTest, EvictionByValueFollowsTheHostsConversionTimes) {
  struct SImage {
    const char* key;
    std::size_t size;
    int milliseconds;
  };
  struct SCase {
    const char* name;
    std::vector<SImage> images;
    const char* evicted;
  };
  const SCase cases[] = {
      {"the quickest of equal sizes", {{"slow", 300000, 200}, {"quick", 300000, 10}}, "quick"},
      {"the larger of equal times", {{"large", 450000, 60}, {"small", 150000, 60}}, "large"},
  };
  for (const SCase& tested : cases) {
    SCOPED_TRACE(tested.name);
    CInstalledModule module(
        SettingsText("<MemoryMax>1</MemoryMax><MemoryFull>EvictLeastValuable</MemoryFull>"));
    CFakeFreeImage freeImage(module.FreeImageSlot());
    module.Connect();
    ASSERT_TRUE(module.Loaded());
    auto convert = [&](const char* key, std::size_t size, int milliseconds) {
      SConversion conversion{Key(key), Time(1), FakePng(size)};
      conversion.convertFor = std::chrono::milliseconds(milliseconds);
      CRecordingRequest request("GET");
      CCountingHostOutput host;
      bool hookResult = false;
      RunConversion(module.Library(), conversion, request, host, false, &hookResult);
    };
    for (const SImage& image : tested.images) {
      convert(image.key, image.size, image.milliseconds);
    }
    // Needs the room of one of them, and is worth more than either.
    convert("new", 500000, 300);
    for (const SImage& image : tested.images) {
      EXPECT_EQ(module.IsServedFromCache(image.key, 1), std::string(image.key) != tested.evicted)
          << image.key;
    }
    EXPECT_TRUE(module.IsServedFromCache("new", 1));
    EXPECT_TRUE(module.Unloaded());
  }
}

}  // namespace
}  // namespace NQuarvo::NTesting
