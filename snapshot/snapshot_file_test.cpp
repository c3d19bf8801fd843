// Snapshot files written from and read into the store: round trips under
// each MemoryFull word, the golden file both builds must write and read,
// budget and expiry on the way in, damaged files, failed writes, and
// writers racing one another and the store's own traffic.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache_settings.h"
#include "cache/image_cache.h"
#include "snapshot/checksum.h"
#include "snapshot/snapshot_format.h"
#include "snapshot/snapshot_problems.h"
#include "snapshot/snapshot_reader.h"
#include "snapshot/snapshot_writer.h"
#include "testing/problem_capture.h"
#include "testing/snapshot_file_maker.h"
#include "testing/store_contents.h"
#include "testing/test_keys.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace NQuarvo {
namespace {

namespace fs = std::filesystem;
using NTesting::Key;
using NTesting::Units;
using WidePath = std::basic_string<WCHAR>;

constexpr std::uint64_t kSecond = 10000000ull;
// A fixed moment, so that files and expiry don't depend on the clock.
constexpr std::uint64_t kNow = 133000000000000000ull;

WidePath Wide(const fs::path& path) {
  WidePath wide;
  for (const char16_t unit : path.u16string()) {
    wide.push_back(static_cast<WCHAR>(unit));
  }
  return wide;
}

std::vector<unsigned char> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const fs::path& path, const std::vector<unsigned char>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

using SStored = NTesting::SStoredEntry;
using Contents = NTesting::StoredEntries;
using NTesting::StoreContents;

std::vector<unsigned char> Image(std::size_t size, unsigned seed) {
  std::vector<unsigned char> image(size);
  for (std::size_t i = 0; i < size; ++i) {
    image[i] = static_cast<unsigned char>((i * 31 + seed * 7) ^ (i >> 8));
  }
  return image;
}

class SnapshotFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    m_folder = fs::temp_directory_path() / ("quarvo-snapshot-" + std::to_string(random()));
    fs::create_directories(m_folder);
    Reset(kDefaultSettings);
    ForgetSnapshotProblems();
  }

  void TearDown() override {
    g_cache.Delete();
    g_cache.Init();
    g_cache.Delete();
    g_settings = kDefaultSettings;
    std::error_code ignored;
    fs::remove_all(m_folder, ignored);
  }

  // An empty store under settings, as Loaded leaves it before a restore.
  static void Reset(const CCacheSettings& settings) {
    g_settings = settings;
    g_cache.Init();
  }

  static void Put(const CacheKey& key, const SStored& stored) {
    CacheEntryPtr entry = MakeCacheEntry(key, stored.image.data(),
                                         static_cast<DWORD>(stored.image.size()), FILETIME{});
    ASSERT_TRUE(entry);
    entry->sourceTime = NPlatform::ToFileTime(stored.sourceTime);
    entry->created = NPlatform::ToFileTime(stored.created);
    entry->lastAccess.store(stored.lastAccess);
    entry->cost = stored.cost;
    entry->hits.store(stored.hits);
    ASSERT_TRUE(g_cache.Restore(entry.get()));
    entry.release();
  }

  static void PutAll(const Contents& contents) {
    for (const auto& [key, stored] : contents) {
      Put(key, stored);
    }
  }

  // Writes the store to path, then restores it into an empty store under
  // settings at kNow; returns what came back.
  Contents RoundTrip(const CCacheSettings& settings) {
    EXPECT_TRUE(WriteSnapshot(Wide(Path()), kNow));
    g_cache.Delete();
    Reset(settings);
    RestoreSnapshot(Wide(Path()), kNow);
    return StoreContents();
  }

  fs::path Path() const { return m_folder / "cache.snapshot"; }

  fs::path m_folder;
};

// Three entries unlike one another: a one-byte image, a key with units above
// 0x7FFF, a larger image; times and counts that differ in every field.
Contents SampleContents() {
  return {
      {Key("img/a.png?w=100"), {Image(300, 1), 7, kNow - 50 * kSecond, kNow - 5 * kSecond, 900, 3}},
      {Units({0x00E9, 0xD83D, 0xDE00, 0xFFFF}),
       {{0x5A}, 8, kNow - 40 * kSecond, kNow - 4 * kSecond, 1, 0}},
      {Key("img/b.jpg"), {Image(2000, 2), 9, kNow - 30 * kSecond, kNow - 3 * kSecond, 123456, 17}},
  };
}

CCacheSettings SettingsWith(EMemoryFull word, std::uint64_t memoryMax = 32000000u) {
  CCacheSettings settings = kDefaultSettings;
  settings.memoryFull = word;
  settings.memoryMax = memoryMax;
  return settings;
}

TEST_F(SnapshotFileTest, EveryEntryComesBackAsItWasUnderEachWord) {
  for (const EMemoryFull word :
       {EMemoryFull::Refuse, EMemoryFull::EvictLeastRecent, EMemoryFull::EvictLeastValuable}) {
    SCOPED_TRACE(static_cast<int>(word));
    Reset(SettingsWith(word));
    const Contents sample = SampleContents();
    PutAll(sample);
    EXPECT_EQ(RoundTrip(SettingsWith(word)), sample);
    const SCacheCounts counts = g_cache.Counts();
    EXPECT_EQ(counts.restored, 3u);
    EXPECT_EQ(counts.restoredBytes, 2301u);
    EXPECT_EQ(counts.added, 0u);
    EXPECT_EQ(counts.storedCost, 900u + 1u + 123456u);
    g_cache.Delete();
  }
}

// Restored entries take their places in the eviction order: the next
// insert that needs room pushes out the one used longest ago, or the one
// worth least, as the originals would have been.
TEST_F(SnapshotFileTest, RestoredEntriesKeepTheirPlaceInTheEvictionOrder) {
  struct SCase {
    EMemoryFull word;
    const char* evicted;
  };
  // "old" was used longest ago but is worth most; "cheap" was used last but
  // is worth least.
  const SCase cases[] = {{EMemoryFull::EvictLeastRecent, "old"},
                         {EMemoryFull::EvictLeastValuable, "cheap"}};
  for (const SCase& tested : cases) {
    SCOPED_TRACE(tested.evicted);
    Reset(SettingsWith(tested.word, 3500));
    PutAll({{Key("old"), {Image(1000, 1), 1, kNow - 9 * kSecond, kNow - 9 * kSecond, 1000000, 9}},
            {Key("mid"), {Image(1000, 2), 1, kNow - 8 * kSecond, kNow - 5 * kSecond, 5000, 1}},
            {Key("cheap"), {Image(1000, 3), 1, kNow - 7 * kSecond, kNow - 1 * kSecond, 1, 0}}});
    ASSERT_EQ(RoundTrip(SettingsWith(tested.word, 3500)).size(), 3u);
    CacheEntryPtr fresh = MakeCacheEntry(Key("new"), Image(900, 4).data(), 900, FILETIME{});
    fresh->cost = 100000000;
    ASSERT_EQ(g_cache.Insert(fresh.release()), INSERT_ADDED);
    const Contents after = StoreContents();
    EXPECT_EQ(after.count(Key(tested.evicted)), 0u);
    EXPECT_EQ(after.size(), 3u);
    g_cache.Delete();
  }
}

// The file both builds write from this store and read back: one layout,
// byte for byte, whichever build wrote it.
TEST_F(SnapshotFileTest, TheGoldenFileIsWrittenAndReadByteForByte) {
  const fs::path golden = fs::path(QUARVO_SNAPSHOT_FIXTURES) / "sample.snapshot";
  const Contents sample = SampleContents();
  PutAll(sample);
  ASSERT_TRUE(WriteSnapshot(Wide(Path()), kNow));
  EXPECT_EQ(ReadBytes(Path()), ReadBytes(golden)) << "written to " << Path();
  g_cache.Delete();
  Reset(kDefaultSettings);
  EXPECT_EQ(RestoreSnapshot(Wide(golden), kNow), 3u);
  EXPECT_EQ(StoreContents(), sample);
  SSnapshotSummary summary{};
  ASSERT_TRUE(InspectSnapshot(Wide(golden), &summary));
  EXPECT_EQ(summary.written, kNow);
  EXPECT_EQ(summary.records, 3u);
  EXPECT_EQ(summary.imageBytes, 2301u);
}

// A smaller budget on the way in keeps what the word in force would have
// kept longest, passing over what doesn't fit for smaller entries after it.
// Each entry weighs what it takes from memory: its image, its one-unit key
// and its record.
TEST_F(SnapshotFileTest, ASmallerBudgetKeepsWhatTheWordValuesMost) {
  const auto weight = [](DWORD imageSize) { return EntryFootprint(1, imageSize); };
  // Sizes and values: recency order a, b, c, d (d most recent); value order
  // c, a, d, b.
  const Contents stored = {
      {Key("a"), {Image(400, 1), 1, kNow, kNow - 4 * kSecond, 40000, 0}},
      {Key("b"), {Image(300, 2), 1, kNow, kNow - 3 * kSecond, 300, 0}},
      {Key("c"), {Image(600, 3), 1, kNow, kNow - 2 * kSecond, 600000, 0}},
      {Key("d"), {Image(500, 4), 1, kNow, kNow - 1 * kSecond, 5000, 0}},
  };
  struct SCase {
    EMemoryFull word;
    std::uint64_t memoryMax;
    std::vector<std::string> kept;
  };
  const SCase cases[] = {
      // d, c; b would reach the budget, not stay below it; a would pass it.
      {EMemoryFull::EvictLeastRecent, weight(500) + weight(600) + weight(300), {"c", "d"}},
      {EMemoryFull::Refuse, weight(500) + weight(600) + weight(300) + 1, {"b", "c", "d"}},
      // c, a; d would reach the budget; b, smaller, fits.
      {EMemoryFull::EvictLeastValuable, weight(600) + weight(400) + weight(500), {"a", "b", "c"}},
      // Nothing is below the weight of the smallest but nothing at all.
      {EMemoryFull::EvictLeastValuable, weight(300), {}},
      {EMemoryFull::Refuse, 0, {}},
  };
  for (const SCase& tested : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(tested.word)) + " " +
                 std::to_string(tested.memoryMax));
    Reset(kDefaultSettings);
    PutAll(stored);
    const Contents restored = RoundTrip(SettingsWith(tested.word, tested.memoryMax));
    std::vector<std::string> kept;
    for (const auto& [key, entry] : restored) {
      kept.emplace_back(key.begin(), key.end());
      EXPECT_EQ(entry, stored.at(key));
    }
    EXPECT_EQ(kept, tested.kept);
    g_cache.Delete();
  }
}

TEST_F(SnapshotFileTest, EntriesThatExpiredWhileDownStayOut) {
  const Contents stored = {
      // Made long ago, used lately.
      {Key("old-used"), {Image(10, 1), 1, kNow - 500 * kSecond, kNow - 10 * kSecond, 5, 0}},
      // Made lately, idle since.
      {Key("new-idle"), {Image(10, 2), 1, kNow - 90 * kSecond, kNow - 90 * kSecond, 5, 0}},
      {Key("fresh"), {Image(10, 3), 1, kNow - 20 * kSecond, kNow - 20 * kSecond, 5, 0}},
      // Stamped after now (the clock was set back): as the sweep has it,
      // very old.
      {Key("future"), {Image(10, 4), 1, kNow + 100 * kSecond, kNow + 100 * kSecond, 5, 0}},
  };
  struct SCase {
    std::uint32_t releaseTime;
    EBaseTime base;
    std::vector<std::string> kept;
  };
  const SCase cases[] = {
      {60, EBaseTime::LastAccess, {"fresh", "old-used"}},
      {60, EBaseTime::Creation, {"fresh"}},
      {100, EBaseTime::Creation, {"fresh", "new-idle"}},
      {0, EBaseTime::Creation, {"fresh", "future", "new-idle", "old-used"}},
  };
  for (const SCase& tested : cases) {
    SCOPED_TRACE(tested.releaseTime);
    Reset(kDefaultSettings);
    PutAll(stored);
    CCacheSettings settings = kDefaultSettings;
    settings.releaseTime = tested.releaseTime;
    settings.baseTime = tested.base;
    std::vector<std::string> kept;
    for (const auto& [key, entry] : RoundTrip(settings)) {
      kept.emplace_back(key.begin(), key.end());
    }
    EXPECT_EQ(kept, tested.kept);
    g_cache.Delete();
  }
}

// A file with two records, damaged in one place at a time. Whatever the
// damage, the store holds only records as they were written: all of them,
// the one whose bytes were left alone, or none.
TEST_F(SnapshotFileTest, ADamagedFileRestoresOnlyWhatVerifies) {
  using namespace NSnapshot;
  const Contents stored = {
      {Key("first"), {Image(100, 1), 1, kNow, kNow, 50, 0}},
      {Key("second"), {Image(200, 2), 2, kNow, kNow, 60, 1}},
  };
  PutAll(stored);
  ASSERT_TRUE(WriteSnapshot(Wide(Path()), kNow));
  const std::vector<unsigned char> whole = ReadBytes(Path());
  // Layout: header 32; "first" record 64 + 10 + 100; "second" 64 + 12 + 200;
  // end marker 32.
  const std::size_t first = kFileHeaderSize;
  const std::size_t firstKey = first + kRecordHeaderSize;
  const std::size_t firstImage = firstKey + 10;
  const std::size_t second = firstImage + 100;
  const std::size_t secondImage = second + kRecordHeaderSize + 12;
  const std::size_t end = secondImage + 200;
  ASSERT_EQ(whole.size(), end + kEndMarkerSize);

  struct SCase {
    std::string name;
    std::vector<unsigned char> bytes;
    std::vector<std::string> kept;
  };
  std::vector<SCase> cases;
  const std::vector<std::string> both = {"first", "second"};
  cases.push_back({"whole", whole, both});
  cases.push_back({"zero length", {}, {}});
  for (const std::size_t cut :
       {std::size_t{1}, std::size_t{8}, first - 1, first, firstKey, firstImage, second, second + 60,
        secondImage, end, end + 8, whole.size() - 1}) {
    cases.push_back({"cut at " + std::to_string(cut),
                     std::vector<unsigned char>(whole.begin(),
                                                whole.begin() + static_cast<std::ptrdiff_t>(cut)),
                     {}});
  }
  auto flipped = [&whole](std::size_t at) {
    std::vector<unsigned char> bytes = whole;
    bytes[at] ^= 0x10;
    return bytes;
  };
  const std::pair<const char*, std::size_t> parts[] = {{"magic", 2},
                                                       {"version", 8},
                                                       {"flags", 12},
                                                       {"written", 16},
                                                       {"header checksum", 29},
                                                       {"record tag", first},
                                                       {"key length", first + 4},
                                                       {"image size", first + 8},
                                                       {"cost", first + 40},
                                                       {"record header checksum", first + 61},
                                                       {"end tag", end},
                                                       {"record count", end + 8},
                                                       {"record bytes", end + 16},
                                                       {"end checksum", end + 30}};
  for (const auto& [part, at] : parts) {
    cases.push_back({std::string("flipped ") + part, flipped(at), {}});
  }
  cases.push_back({"flipped key", flipped(firstKey + 3), {"second"}});
  cases.push_back({"flipped image", flipped(firstImage + 50), {"second"}});
  cases.push_back({"flipped last image byte", flipped(end - 1), {"first"}});
  {
    std::vector<unsigned char> trailing = whole;
    trailing.push_back(0);
    cases.push_back({"a byte after the end", trailing, {}});
  }
  // Fields changed and their part's checksum made to match, so that only
  // the reader's own checks stand in the way.
  auto resealed = [&whole](std::size_t part, std::size_t checksumAt, std::size_t at, auto put) {
    std::vector<unsigned char> bytes = whole;
    put(bytes.data() + at);
    Put32(bytes.data() + part + checksumAt, Crc32c(0, bytes.data() + part, checksumAt));
    return bytes;
  };
  cases.push_back({"another version",
                   resealed(0, kFileHeaderChecksumAt, 8, [](unsigned char* at) { Put32(at, 2); }),
                   {}});
  cases.push_back({"unknown flag",
                   resealed(0, kFileHeaderChecksumAt, 12, [](unsigned char* at) { Put32(at, 1); }),
                   {}});
  cases.push_back({"image size 2^32-1",
                   resealed(first, kRecordHeaderChecksumAt, first + 8,
                            [](unsigned char* at) { Put32(at, 0xFFFFFFFFu); }),
                   {}});
  cases.push_back({"key length 2^32-1",
                   resealed(first, kRecordHeaderChecksumAt, first + 4,
                            [](unsigned char* at) { Put32(at, 0xFFFFFFFFu); }),
                   {}});
  cases.push_back({"record count 2^63",
                   resealed(end, kEndMarkerChecksumAt, end + 8,
                            [](unsigned char* at) { Put64(at, 1ull << 63); }),
                   {}});
  cases.push_back({"record bytes 2^63",
                   resealed(end, kEndMarkerChecksumAt, end + 16,
                            [](unsigned char* at) { Put64(at, 1ull << 63); }),
                   {}});
  cases.push_back({"body checksum",
                   resealed(second, kRecordHeaderChecksumAt, second + 12,
                            [](unsigned char* at) { at[1] ^= 0x10; }),
                   {"first"}});
  cases.push_back({"cost 0",
                   resealed(first, kRecordHeaderChecksumAt, first + 40,
                            [](unsigned char* at) { Put64(at, 0); }),
                   {"second"}});
  {
    std::vector<unsigned char> foreign(whole.size(), 0);
    const char text[] = "<?xml version=\"1.0\"?><Settings/>";
    std::memcpy(foreign.data(), text, sizeof(text));
    cases.push_back({"foreign", foreign, {}});
  }

  for (const SCase& tested : cases) {
    SCOPED_TRACE(tested.name);
    WriteBytes(Path(), tested.bytes);
    g_cache.Delete();
    Reset(kDefaultSettings);
    EXPECT_EQ(RestoreSnapshot(Wide(Path()), kNow), tested.kept.size());
    std::vector<std::string> kept;
    for (const auto& [key, entry] : StoreContents()) {
      kept.emplace_back(key.begin(), key.end());
      EXPECT_EQ(entry, stored.at(key));
    }
    EXPECT_EQ(kept, tested.kept);
    SSnapshotSummary summary{};
    // Whole and every checksum right; a cost of 0 is refused on the way
    // in only.
    EXPECT_EQ(InspectSnapshot(Wide(Path()), &summary),
              tested.kept.size() == 2 || tested.name == "cost 0");
  }
}

// Records the module's writer never makes, checksums and all: each is left
// out, the rest of the file comes back, and one line says how many, however
// often the file is read.
TEST_F(SnapshotFileTest, RecordsTheModuleNeverWritesAreLeftOutAndToldOnce) {
  const NTesting::SSnapshotRecordFields fields{1, kNow, kNow, 5, 0};
  NTesting::SSnapshotRecordFields costless = fields;
  costless.cost = 0;
  NTesting::CSnapshotFileMaker maker(Path(), kNow);
  maker.Add(u"empty image", "", fields);
  maker.Add(u"good", "image", fields);
  maker.Add(u"", "no key", fields);
  maker.Add(u"no cost", "image", costless);
  ASSERT_TRUE(maker.Finish());
  NTesting::CProblemCapture problems;
  EXPECT_EQ(RestoreSnapshot(Wide(Path()), kNow), 1u);
  const Contents restored = StoreContents();
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored.begin()->first, Key("good"));
  g_cache.Delete();
  Reset(kDefaultSettings);
  EXPECT_EQ(RestoreSnapshot(Wide(Path()), kNow), 1u);
  const std::vector<std::string> lines = problems.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(": 3 records left out that the module never writes"), std::string::npos)
      << lines[0];
}

// What a restore takes back is weighed by what each entry takes from
// memory, its key and record as well as its image: a budget of 1,000,000
// bytes holds about that much of tiny entries, not a million of them, and a
// key larger than the budget never comes back, whatever its image.
TEST_F(SnapshotFileTest, TheBudgetCountsEachEntrysKeyAndRecordAsWellAsItsImage) {
  constexpr int kTiny = 20000;
  const std::u16string longKey(600000, u'k');
  NTesting::CSnapshotFileMaker maker(Path(), kNow);
  // The most recent, so the first that recency would keep.
  maker.Add(longKey, "x", {1, kNow, kNow, 1, 0});
  for (int i = 0; i < kTiny; ++i) {
    const std::string key = "t" + std::to_string(100000 + i);
    maker.Add(std::u16string(key.begin(), key.end()), "x", {1, kNow, kNow - kSecond, 1, 0});
  }
  ASSERT_TRUE(maker.Finish());
  const CacheKey longCacheKey(longKey.begin(), longKey.end());
  for (const std::uint64_t budget : {std::uint64_t{1000000}, std::uint64_t{2000000}}) {
    SCOPED_TRACE(budget);
    Reset(SettingsWith(EMemoryFull::EvictLeastRecent, budget));
    const std::uint64_t restored = RestoreSnapshot(Wide(Path()), kNow);
    std::uint64_t weight = 0;
    g_cache.ForEach([&weight](const CacheKey&, const CCacheEntry& entry) {
      weight += EntryFootprint(entry.keyLength, entry.size);
    });
    const std::uint64_t tinyWeight = EntryFootprint(7, 1);
    EXPECT_LT(weight, budget);
    // Full: not one more tiny entry would fit.
    EXPECT_GE(weight + tinyWeight, budget);
    EXPECT_LT(restored, static_cast<std::uint64_t>(kTiny));
    EXPECT_EQ(StoreContents().count(longCacheKey), budget > EntryFootprint(600000, 1) ? 1u : 0u);
    g_cache.Delete();
  }
}

// The writer leaves out what a restore would refuse.
TEST_F(SnapshotFileTest, EntriesWithoutAnImageOrAKeyAreNotWritten) {
  PutAll({{Key("kept"), {Image(10, 1), 1, kNow, kNow, 5, 0}},
          {Key("empty"), {{}, 1, kNow, kNow, 5, 0}},
          {CacheKey(), {Image(20, 2), 1, kNow, kNow, 5, 0}}});
  ASSERT_TRUE(WriteSnapshot(Wide(Path()), kNow));
  SSnapshotSummary summary{};
  ASSERT_TRUE(InspectSnapshot(Wide(Path()), &summary));
  EXPECT_EQ(summary.records, 1u);
  EXPECT_EQ(summary.imageBytes, 10u);
}

TEST_F(SnapshotFileTest, AMissingFileOrAFolderRestoresNothing) {
  EXPECT_EQ(RestoreSnapshot(Wide(m_folder / "absent"), kNow), 0u);
  EXPECT_EQ(RestoreSnapshot(Wide(m_folder), kNow), 0u);
  EXPECT_EQ(RestoreSnapshot(WidePath(), kNow), 0u);
  EXPECT_EQ(g_cache.Counts().entries, 0u);
}

std::vector<std::string> Listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) {
    names.push_back(item.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Writes that fail after the temporary file exists, or before: the
// earlier file stays as it was and no temporary is left behind. (Permission
// bits don't stop a test run as root, so the failures come from names.)
TEST_F(SnapshotFileTest, AFailedWriteLeavesTheEarlierFileAndNoTemporary) {
  PutAll(SampleContents());
  // A name as long as names go: the temporary's longer name can't be made.
  const fs::path longName = m_folder / std::string(250, 'n');
  ASSERT_TRUE(WriteSnapshot(Wide(Path()), kNow));
  fs::rename(Path(), longName);
  const std::vector<unsigned char> earlier = ReadBytes(longName);
  Put(Key("later"), {Image(10, 9), 1, kNow, kNow, 1, 0});
  EXPECT_FALSE(WriteSnapshot(Wide(longName), kNow + kSecond));
  EXPECT_EQ(ReadBytes(longName), earlier);

  // A folder in the target's place: nothing is written, and it stays.
  const fs::path folderInTheWay = m_folder / "taken";
  fs::create_directories(folderInTheWay / "inside");
  EXPECT_FALSE(WriteSnapshot(Wide(folderInTheWay), kNow));
  EXPECT_TRUE(fs::is_directory(folderInTheWay / "inside"));

  EXPECT_FALSE(WriteSnapshot(Wide(m_folder / "no-such-folder" / "cache.snapshot"), kNow));
  EXPECT_EQ(Listing(m_folder), (std::vector<std::string>{std::string(250, 'n'), "taken"}));
}

#if !defined(_WIN32)
// The file is its owner's alone, and a link planted at a temporary name is
// never written through: the write fails and what the link points to stays.
TEST_F(SnapshotFileTest, TheFileIsOwnerOnlyAndNoLinkIsFollowed) {
  PutAll(SampleContents());
  ASSERT_TRUE(WriteSnapshot(Wide(Path()), kNow));
  EXPECT_EQ(fs::status(Path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const fs::path victim = m_folder / "victim";
  WriteBytes(victim, {'k', 'e', 'e', 'p'});
  const fs::path planted = m_folder / "planted";
  const std::string prefix = "planted.tmp-" + std::to_string(getpid()) + "-";
  for (int i = 0; i < 2000; ++i) {
    fs::create_symlink(victim, m_folder / (prefix + std::to_string(i)));
  }
  EXPECT_FALSE(WriteSnapshot(Wide(planted), kNow));
  EXPECT_EQ(ReadBytes(victim), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
  EXPECT_FALSE(fs::exists(planted));
}
#endif

// Writers racing on one file, as the old and the new worker of an
// overlapped recycle do, while lookups and inserts go on and a reader keeps
// checking: the file is always one whole snapshot.
TEST_F(SnapshotFileTest, RacingWritersAlwaysLeaveOneWholeFile) {
  Reset(SettingsWith(EMemoryFull::EvictLeastRecent, 400000));
  for (int i = 0; i < 200; ++i) {
    Put(Key("k" + std::to_string(i)), {Image(1000, static_cast<unsigned>(i)), 1, kNow, kNow, 5, 0});
  }
  ASSERT_TRUE(WriteSnapshot(Wide(Path()), kNow));
  std::atomic<bool> stop{false};
  std::atomic<int> wholeReads{0};
  std::atomic<int> brokenReads{0};
  std::atomic<int> written[2] = {{0}, {0}};
  std::atomic<int> attempted[2] = {{0}, {0}};
  std::vector<std::thread> threads;
  // Each writer goes on until the reader has looked a few times while it
  // wrote, however fast the file system makes the writes.
  const auto readerHasLooked = [&] { return wholeReads.load() + brokenReads.load() >= 5; };
  for (int writer = 0; writer < 2; ++writer) {
    threads.emplace_back([&, writer] {
      for (int i = 0; i < 15 || !readerHasLooked(); ++i) {
        attempted[writer].fetch_add(1);
        if (WriteSnapshot(Wide(Path()), kNow + static_cast<std::uint64_t>(i))) {
          written[writer].fetch_add(1);
        }
      }
    });
  }
  std::thread traffic([&] {
    for (unsigned i = 0; !stop.load(); ++i) {
      const CacheKey key = Key("k" + std::to_string(i % 300));
      if (CCacheEntry* entry = g_cache.Acquire(key)) {
        CImageCache::Release(entry);
      } else {
        CacheEntryPtr fresh = MakeCacheEntry(key, Image(1000, i).data(), 1000, FILETIME{});
        if (g_cache.Insert(fresh.get()) > 0) {
          fresh.release();
        }
      }
    }
  });
  std::thread reader([&] {
    while (!stop.load()) {
      SSnapshotSummary summary{};
      (InspectSnapshot(Wide(Path()), &summary) ? wholeReads : brokenReads).fetch_add(1);
      // Where an open file can't be replaced, writers wait for a gap.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  for (std::thread& thread : threads) {
    thread.join();
  }
  stop.store(true);
  traffic.join();
  reader.join();
  EXPECT_EQ(brokenReads.load(), 0);
  EXPECT_GT(wholeReads.load(), 0);
#if defined(_WIN32)
  // A file open for reading can't be replaced there: a write that finds no
  // gap in two seconds gives up, leaving the earlier whole file.
  EXPECT_GT(written[0].load(), 0);
  EXPECT_GT(written[1].load(), 0);
#else
  EXPECT_EQ(written[0].load(), attempted[0].load());
  EXPECT_EQ(written[1].load(), attempted[1].load());
#endif
  SSnapshotSummary summary{};
  ASSERT_TRUE(InspectSnapshot(Wide(Path()), &summary));
  EXPECT_EQ(Listing(m_folder), std::vector<std::string>{"cache.snapshot"});
  // Every entry the walk held was given back.
  g_cache.ForEach(
      [](const CacheKey&, const CCacheEntry& entry) { EXPECT_EQ(entry.useCount.load(), 0); });
}

}  // namespace
}  // namespace NQuarvo
