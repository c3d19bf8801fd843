/*
 * Tests both caching wrappers against StrictMock or NiceMock hosts, a fake FreeImage table and a
 * recording request block. Each test starts from default g_settings and a freshly initialised
 * g_cache; these are globals, so steps within a test see one another's entries. The cases check
 * several behaviours: SetCacheKey forwards the host's own pointers, and Output passes the stream
 * on when there is no key, no readable bytes or no room. Storing makes a private copy stamped with
 * the key's time, replacing an entry or meeting a busy key has defined results, and refusals count
 * hits, misses, full and busy as described. CDadevOutputWithTime routes each call to the matching
 * side of its host.
 */
#include "output/dadev_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "cache/cache_settings.h"
#include "cache/image_cache.h"
#include "output/dadev_output_with_time.h"
#include "testing/fake_freeimage.h"
#include "testing/mock_outputs.h"
#include "testing/recording_request.h"
#include "testing/test_keys.h"

namespace NQuarvo {
namespace {

using NTesting::CFakeFreeImage;
using NTesting::Key;
using NTesting::MockOutputCached;
using NTesting::MockOutputWithTimeCached;
using NTesting::SFakeStream;
using NTesting::Time;
using ::testing::Return;
using ::testing::StrictMock;

// Only the mock host returns this value, so a result equal to it proves the wrapper handed the
// call on.
constexpr HRESULT kHostResult = 0x12345;
// Stored compares this through ToUInt64, so the exact 64-bit time must reach the entry.
const FILETIME kSourceTime = Time(132000000000000000ull);

class WrapperTest : public ::testing::Test {
 protected:
  // FakePng(300) gives the 300-byte image that most cases store or pass on.
  void SetUp() override {
    g_settings = kDefaultSettings;
    g_cache.Init();
    m_stream.bytes = NTesting::FakePng(300);
  }
  void TearDown() override {
    g_cache.Init();
    g_cache.Delete();
  }

  // What the store holds under key: its bytes and source time, or nothing.
  bool Stored(const CacheKey& key, std::vector<BYTE>* bytes, FILETIME* sourceTime) {
    // Acquire takes a reader reference. An expected use count of 1 shows nothing else still holds
    // the entry. Releasing it before returning keeps a held entry from turning later Outputs into
    // busy-key cases.
    CCacheEntry* entry = g_cache.Acquire(key);
    if (entry == nullptr) {
      return false;
    }
    bytes->assign(entry->Data(), entry->Data() + entry->size);
    *sourceTime = entry->sourceTime;
    EXPECT_EQ(entry->useCount.load(), 1);
    CImageCache::Release(entry);
    return true;
  }

  CFakeFreeImage m_freeImage;
  SFakeStream m_stream;
  NTesting::CRecordingRequest m_request{"GET"};
};

// The matchers compare addresses, so this passes only if the host receives the very key and time
// pointers the wrapper got. The host's result comes back unchanged.
TEST_F(WrapperTest, SetCacheKeyPassesTheHostsOwnPointersOn) {
  StrictMock<MockOutputCached> host;
  CDadevOutput wrapper(m_request.Block(), &host);
  const CacheKey key = Key("img/a.png?w=10");
  EXPECT_CALL(host, SetCacheKey(key.c_str(), &kSourceTime)).WillOnce(Return(kHostResult));
  EXPECT_EQ(wrapper.SetCacheKey(key.c_str(), &kSourceTime), kHostResult);
}

// Without a usable key or stream, Output is invisible: the stream reaches the
// host's Output untouched and the store is unchanged.
struct SPassOnCase {
  const char* name;
  std::function<void(CDadevOutput&, SFakeStream&)> prepare;
};

// Reuses WrapperTest's fresh store, fake FreeImage and request for each SPassOnCase.
class PassOnTest : public WrapperTest, public ::testing::WithParamInterface<SPassOnCase> {};

TEST_P(PassOnTest, StreamGoesToHostOutputAndStoreIsUnchanged) {
  StrictMock<MockOutputCached> host;
  // WillRepeatedly is used because NoKey calls SetCacheKey zero times, KeyReplacedByEmptyKey calls
  // it twice, and the other cases call it once.
  EXPECT_CALL(host, SetCacheKey).WillRepeatedly(Return(S_OK));
  CDadevOutput wrapper(m_request.Block(), &host);
  GetParam().prepare(wrapper, m_stream);
  EXPECT_CALL(host, Output(m_stream.AsStream())).WillOnce(Return(kHostResult));

  EXPECT_EQ(wrapper.Output(m_stream.AsStream()), kHostResult);
  // No entry was created, so no bytes are counted against the budget.
  EXPECT_EQ(g_cache.BytesInUse(), 0u);
}

// This time differs from kSourceTime, so any entry it produced could not match a later lookup with
// kSourceTime.
const FILETIME kOtherTime = Time(7);

INSTANTIATE_TEST_SUITE_P(
    Output, PassOnTest,
    ::testing::Values(SPassOnCase{"NoKey", [](CDadevOutput&, SFakeStream&) {}},
                      SPassOnCase{"EmptyKey",
                                  [](CDadevOutput& w, SFakeStream&) {
                                    // A key of just the terminator counts as no key at all.
                                    const WCHAR empty[] = {0};
                                    w.SetCacheKey(empty, &kOtherTime);
                                  }},
                      SPassOnCase{"KeyReplacedByEmptyKey",
                                  [](CDadevOutput& w, SFakeStream&) {
                                    // The later SetCacheKey overwrites the earlier one, so an
                                    // empty key also cancels a key that was set before.
                                    w.SetCacheKey(Key("k").c_str(), &kOtherTime);
                                    const WCHAR empty[] = {0};
                                    w.SetCacheKey(empty, &kOtherTime);
                                  }},
                      SPassOnCase{"StreamBytesUnavailable",
                                  [](CDadevOutput& w, SFakeStream& s) {
                                    w.SetCacheKey(Key("k").c_str(), &kOtherTime);
                                    // The key is valid, but the stream's bytes cannot be acquired,
                                    // so there is nothing to copy.
                                    s.acquireFails = true;
                                  }},
                      SPassOnCase{"NoRoom",
                                  [](CDadevOutput& w, SFakeStream& s) {
                                    w.SetCacheKey(Key("k").c_str(), &kOtherTime);
                                    // A budget exactly equal to the image's size is still refused.
                                    g_settings.memoryMax = s.bytes.size();
                                  }}),
    [](const ::testing::TestParamInfo<SPassOnCase>& tested) { return tested.param.name; });

TEST_F(WrapperTest, StoredImageIsACopyWithTheKeysTimeAndAnswersTheRequest) {
  StrictMock<MockOutputCached> host;
  EXPECT_CALL(host, SetCacheKey).WillOnce(Return(S_OK));
  CDadevOutput wrapper(m_request.Block(), &host);
  wrapper.SetCacheKey(Key("k").c_str(), &kSourceTime);

  EXPECT_EQ(wrapper.Output(m_stream.AsStream()), S_OK);
  ASSERT_EQ(m_request.bodyCalls.size(), 1u);
  EXPECT_EQ(m_request.bodyCalls[0].bytes, m_stream.bytes);

  std::vector<BYTE> bytes;
  FILETIME sourceTime{};
  ASSERT_TRUE(Stored(Key("k"), &bytes, &sourceTime));
  EXPECT_EQ(bytes, m_stream.bytes);
  // The bytes are equal but the addresses differ, so the store holds its own copy rather than the
  // host's buffer.
  EXPECT_NE(static_cast<const void*>(bytes.data()),
            static_cast<const void*>(m_stream.bytes.data()));
  EXPECT_EQ(NPlatform::ToUInt64(sourceTime), NPlatform::ToUInt64(kSourceTime));
  EXPECT_EQ(g_cache.BytesInUse(), m_stream.bytes.size());
}

// The same key with a new time and new bytes replaces the entry. BytesInUse then counts only the
// 100 new bytes, so the old 300 were given back.
TEST_F(WrapperTest, ReplacementStoresTheNewImage) {
  StrictMock<MockOutputCached> host;
  EXPECT_CALL(host, SetCacheKey).WillRepeatedly(Return(S_OK));
  CDadevOutput wrapper(m_request.Block(), &host);
  wrapper.SetCacheKey(Key("k").c_str(), &kOtherTime);
  ASSERT_EQ(wrapper.Output(m_stream.AsStream()), S_OK);

  SFakeStream newer{NTesting::FakeJpeg(100)};
  wrapper.SetCacheKey(Key("k").c_str(), &kSourceTime);
  EXPECT_EQ(wrapper.Output(newer.AsStream()), S_OK);
  ASSERT_EQ(m_request.bodyCalls.size(), 2u);
  EXPECT_EQ(m_request.bodyCalls[1].bytes, newer.bytes);

  std::vector<BYTE> bytes;
  FILETIME sourceTime{};
  ASSERT_TRUE(Stored(Key("k"), &bytes, &sourceTime));
  EXPECT_EQ(bytes, newer.bytes);
  EXPECT_EQ(NPlatform::ToUInt64(sourceTime), NPlatform::ToUInt64(kSourceTime));
  EXPECT_EQ(g_cache.BytesInUse(), newer.bytes.size());
}

// The reader held here makes "k" busy. The second Output drops its 10-byte copy and answers from
// the entry in use, so the body carries the original 300 bytes.
TEST_F(WrapperTest, BusyKeyDropsTheCopyAndAnswersFromTheEntryInUse) {
  StrictMock<MockOutputCached> host;
  EXPECT_CALL(host, SetCacheKey).WillRepeatedly(Return(S_OK));
  CDadevOutput wrapper(m_request.Block(), &host);
  wrapper.SetCacheKey(Key("k").c_str(), &kSourceTime);
  ASSERT_EQ(wrapper.Output(m_stream.AsStream()), S_OK);

  CCacheEntry* reader = g_cache.Acquire(Key("k"));
  ASSERT_NE(reader, nullptr);
  SFakeStream other{NTesting::FakeJpeg(10)};
  EXPECT_EQ(wrapper.Output(other.AsStream()), S_OK);
  ASSERT_EQ(m_request.bodyCalls.size(), 2u);
  EXPECT_EQ(m_request.bodyCalls[1].bytes, m_stream.bytes);
  // The held entry keeps its size, and the budget still counts only its bytes.
  EXPECT_EQ(reader->size, m_stream.bytes.size());
  EXPECT_EQ(g_cache.BytesInUse(), m_stream.bytes.size());
  CImageCache::Release(reader);
}

// An Output is not a lookup: an image the module does not store counts no
// miss (the host's lookup before the conversion counted one), and an answer
// it gives from the entry in use counts a hit.
TEST_F(WrapperTest, AnOutputNotStoredCountsNoMiss) {
  struct SCase {
    const char* name;
    std::uint64_t budget;
    bool busy;
    std::uint64_t heldTime;  // the source time of the entry in use
    std::uint64_t hits;
  };
  const std::uint64_t sourceTime = NPlatform::ToUInt64(kSourceTime);
  // A budget of 100 refuses the 300-byte image outright. A busy entry with the same time answers
  // and counts one hit. A busy entry one tick newer cannot answer, so it counts none.
  const SCase cases[] = {
      {"refused for the budget", 100, false, 0, 0},
      {"busy, the entry in use answers", kDefaultSettings.memoryMax, true, sourceTime, 1},
      {"busy, the entry in use is of another time", kDefaultSettings.memoryMax, true,
       sourceTime + 1, 0},
  };
  for (const SCase& tested : cases) {
    SCOPED_TRACE(tested.name);
    // Each case resets the store, and the counts are compared as before and after differences, so
    // earlier cases don't affect the result.
    g_cache.Init();
    g_settings.memoryMax = tested.budget;
    ::testing::NiceMock<MockOutputCached> host;
    CCacheEntry* reader = nullptr;
    if (tested.busy) {
      CacheEntryPtr held =
          MakeCacheEntry(Key("k"), m_stream.bytes.data(), static_cast<DWORD>(m_stream.bytes.size()),
                         NPlatform::ToFileTime(tested.heldTime));
      // The entry must be newly added, not a replacement, for the reader that follows to hold
      // exactly it.
      ASSERT_EQ(g_cache.Insert(held.get()), INSERT_ADDED);
      held.release();
      reader = g_cache.Acquire(Key("k"));
    }
    const SCacheCounts before = g_cache.Counts();
    CDadevOutput wrapper(m_request.Block(), &host);
    wrapper.SetCacheKey(Key("k").c_str(), &kSourceTime);
    wrapper.Output(m_stream.AsStream());
    const SCacheCounts after = g_cache.Counts();
    EXPECT_EQ(after.misses, before.misses);
    EXPECT_EQ(after.hits, before.hits + tested.hits);
    // Each refused Output adds exactly one to full or busy, never to misses.
    EXPECT_EQ(after.full + after.busy, before.full + before.busy + 1);
    if (reader != nullptr) {
      CImageCache::Release(reader);
    }
  }
}

// With memoryMax at 400, the 300-byte image fits. The 400-byte replacement does not: the key ends
// with no entry, no bytes are in use, and the stream goes to the host.
TEST_F(WrapperTest, LargerReplacementWithoutRoomLeavesTheKeyEmpty) {
  StrictMock<MockOutputCached> host;
  EXPECT_CALL(host, SetCacheKey).WillRepeatedly(Return(S_OK));
  g_settings.memoryMax = 400;
  CDadevOutput wrapper(m_request.Block(), &host);
  wrapper.SetCacheKey(Key("k").c_str(), &kSourceTime);
  ASSERT_EQ(wrapper.Output(m_stream.AsStream()), S_OK);

  SFakeStream larger{NTesting::FakePng(400)};
  EXPECT_CALL(host, Output(larger.AsStream())).WillOnce(Return(kHostResult));
  EXPECT_EQ(wrapper.Output(larger.AsStream()), kHostResult);
  EXPECT_EQ(g_cache.Acquire(Key("k")), nullptr);
  EXPECT_EQ(g_cache.BytesInUse(), 0u);
}

// Distinct results 1, 2 and 3 show each call reaching its own method on the host and its result
// coming back unchanged.
TEST_F(WrapperTest, WithTimeWrapperSendsEachCallToItsSide) {
  StrictMock<MockOutputWithTimeCached> host;
  CDadevOutputWithTime wrapper(m_request.Block(), &host);
  const CacheKey key = Key("k");

  EXPECT_CALL(host, SetCacheKey(key.c_str(), &kOtherTime)).WillOnce(Return(1));
  EXPECT_CALL(host, SetTime(&kSourceTime)).WillOnce(Return(2));
  EXPECT_CALL(host, OutputCached()).WillOnce(Return(3));
  EXPECT_EQ(wrapper.SetCacheKey(key.c_str(), &kOtherTime), 1);
  // SetTime after SetCacheKey decides the stored time.
  EXPECT_EQ(wrapper.SetTime(&kSourceTime), 2);
  // Nothing stored yet: the IImageOutputCached side of the host answers.
  EXPECT_EQ(wrapper.OutputCached(), 3);
  // The strict host has no Output expectation, so this S_OK comes from the wrapper storing and
  // answering the image itself.
  EXPECT_EQ(wrapper.Output(m_stream.AsStream()), S_OK);

  std::vector<BYTE> bytes;
  FILETIME sourceTime{};
  ASSERT_TRUE(Stored(key, &bytes, &sourceTime));
  EXPECT_EQ(NPlatform::ToUInt64(sourceTime), NPlatform::ToUInt64(kSourceTime));
}

// SetTime without SetCacheKey leaves the key empty, so Output passes the stream on and stores
// nothing.
TEST_F(WrapperTest, WithTimeWrapperCachesNothingOnSetTimeAlone) {
  StrictMock<MockOutputWithTimeCached> host;
  CDadevOutputWithTime wrapper(m_request.Block(), &host);
  EXPECT_CALL(host, SetTime(&kSourceTime)).WillOnce(Return(S_OK));
  EXPECT_CALL(host, Output(m_stream.AsStream())).WillOnce(Return(kHostResult));
  wrapper.SetTime(&kSourceTime);
  EXPECT_EQ(wrapper.Output(m_stream.AsStream()), kHostResult);
  EXPECT_EQ(g_cache.BytesInUse(), 0u);
}

}  // namespace
}  // namespace NQuarvo
