// The cached answer through both wrappers, with the stand-in FreeImage table
// and a recording request block.
#include "output/cached_response.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "cache/cache_settings.h"
#include "cache/image_cache.h"
#include "output/dadev_output.h"
#include "output/dadev_output_with_time.h"
#include "testing/fake_freeimage.h"
#include "testing/mock_outputs.h"
#include "testing/recording_request.h"
#include "testing/test_keys.h"

namespace NQuarvo {
namespace {

using NTesting::CFakeFreeImage;
using NTesting::CRecordingRequest;
using NTesting::Key;
using NTesting::SFakeStream;
using NTesting::Time;
using ::testing::Return;
using ::testing::StrictMock;

constexpr HRESULT kHostResult = 0x12345;
constexpr std::uint64_t kNovember1994 = 124285853770000000ull;  // Sun, 06 Nov 1994 08:49:37
constexpr std::uint64_t kFirstInvalidTime = std::uint64_t{1} << 63;

struct SPlain {
  using Host = StrictMock<NTesting::MockOutputCached>;
  using Wrapper = CDadevOutput;
};
struct SWithTime {
  using Host = StrictMock<NTesting::MockOutputWithTimeCached>;
  using Wrapper = CDadevOutputWithTime;
};

std::string Headers(const std::string& mimeType, std::size_t size, const std::string& date) {
  std::string block =
      "Content-Type: " + mimeType + "\r\nContent-Length: " + std::to_string(size) + "\r\n";
  if (!date.empty()) {
    block += "Last-Modified: " + date + "\r\n";
  }
  return block + "\r\n";
}

template <typename Chain>
class CachedResponseTest : public ::testing::Test {
 protected:
  using Host = typename Chain::Host;
  using Wrapper = typename Chain::Wrapper;

  void SetUp() override {
    g_settings = kDefaultSettings;
    g_cache.Init();
    m_image = NTesting::FakePng(300);
  }
  void TearDown() override {
    g_cache.Init();
    g_cache.Delete();
  }
  // A fresh store and FreeImage stand-in for the next case of a table.
  void Reset() {
    TearDown();
    SetUp();
    m_freeImage.State() = NTesting::SFakeFreeImageState{};
  }

  // Stores bytes under key as if an earlier request had converted them.
  void Put(const CacheKey& key, const std::vector<BYTE>& bytes, std::uint64_t sourceTime) {
    CacheEntryPtr entry =
        MakeCacheEntry(key, bytes.data(), static_cast<DWORD>(bytes.size()), Time(sourceTime));
    ASSERT_TRUE(entry);
    ASSERT_GT(g_cache.Insert(entry.get()), 0);
    entry.release();
  }

  // The entry's readers, or -1 when the key has no entry.
  int UseCount(const CacheKey& key) {
    int count = -1;
    g_cache.ForEach([&](const CacheKey& stored, const CCacheEntry& entry) {
      if (stored == key) {
        count = entry.useCount.load();
      }
    });
    return count;
  }

  const BYTE* StoredData(const CacheKey& key) {
    const BYTE* data = nullptr;
    g_cache.ForEach([&](const CacheKey& stored, const CCacheEntry& entry) {
      if (stored == key) {
        data = entry.Data();
      }
    });
    return data;
  }

  // A wrapper around host with key and time given, as the host would.
  void GiveKey(Wrapper& wrapper, Host& host, const CacheKey& key, std::uint64_t time) {
    const FILETIME sourceTime = Time(time);
    EXPECT_CALL(host, SetCacheKey).WillOnce(Return(S_OK));
    wrapper.SetCacheKey(key.c_str(), &sourceTime);
  }

  // Every stream opened has been closed, and each close came after the
  // entry had been given back.
  void ExpectStreamsClosedAfterRelease(const CacheKey& key, int expectedCount) {
    m_freeImage.State().beforeClose = [this, key, expectedCount] {
      EXPECT_EQ(UseCount(key), expectedCount) << "stream closed before the entry was released";
    };
  }

  void ExpectNothingSent() {
    EXPECT_TRUE(m_request.headerCalls.empty());
    EXPECT_TRUE(m_request.bodyCalls.empty());
  }

  CFakeFreeImage m_freeImage;
  CRecordingRequest m_request;
  std::vector<BYTE> m_image;
};

using Chains = ::testing::Types<SPlain, SWithTime>;
class ChainNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, SPlain> ? "Plain" : "WithTime";
  }
};
TYPED_TEST_SUITE(CachedResponseTest, Chains, ChainNames);

// Methods are chosen by their first characters, case-sensitively, GET before
// HEAD; anything else is refused with nothing sent.
TYPED_TEST(CachedResponseTest, MethodDecidesWhatIsSent) {
  struct SCase {
    const char* method;
    HRESULT result;
    bool header;
    bool body;
  };
  const SCase cases[] = {
      {"GET", S_OK, true, true},      {"HEAD", S_OK, true, false},   {"GETX", S_OK, true, true},
      {"HEADER", S_OK, true, false},  {"get", E_FAIL, false, false}, {"head", E_FAIL, false, false},
      {"POST", E_FAIL, false, false}, {"PUT", E_FAIL, false, false}, {"GE", E_FAIL, false, false},
      {"", E_FAIL, false, false},
  };
  const CacheKey key = Key("img/a.png?w=10");
  this->Put(key, this->m_image, kNovember1994);
  const std::string expectedHeaders = Headers("image/png", 300, "Sun, 06 Nov 1994 08:49:37 GMT");

  for (const SCase& tested : cases) {
    SCOPED_TRACE(tested.method);
    CRecordingRequest request(tested.method);
    typename TestFixture::Host host;
    typename TestFixture::Wrapper wrapper(request.Block(), &host);
    this->GiveKey(wrapper, host, key, kNovember1994);
    const int opened = this->m_freeImage.State().opened;
    this->ExpectStreamsClosedAfterRelease(key, 0);

    EXPECT_EQ(wrapper.OutputCached(), tested.result);

    if (tested.header) {
      ASSERT_EQ(request.headerCalls.size(), 1u);
      const NTesting::SHeaderCall& sent = request.headerCalls[0];
      EXPECT_EQ(sent.connection, request.Block()->ConnID);
      EXPECT_EQ(sent.request, HSE_REQ_SEND_RESPONSE_HEADER);
      EXPECT_EQ(sent.status, "200 OK");
      EXPECT_TRUE(sent.sizeIsNull);
      EXPECT_EQ(sent.headers, expectedHeaders);
    } else {
      EXPECT_TRUE(request.headerCalls.empty());
    }
    if (tested.body) {
      ASSERT_EQ(request.bodyCalls.size(), 1u);
      const NTesting::SBodyCall& sent = request.bodyCalls[0];
      EXPECT_EQ(sent.connection, request.Block()->ConnID);
      EXPECT_EQ(sent.bytes, this->m_image);
      // Straight from the cached buffer, synchronously.
      EXPECT_EQ(sent.buffer, this->StoredData(key));
      EXPECT_EQ(sent.reserved, 0u);
      EXPECT_EQ(request.order, (std::vector<std::string>{"header", "body"}));
    } else {
      EXPECT_TRUE(request.bodyCalls.empty());
    }
    EXPECT_EQ(this->UseCount(key), 0);
    EXPECT_EQ(this->m_freeImage.State().opened, opened + 1);
    EXPECT_EQ(this->m_freeImage.State().closed, this->m_freeImage.State().opened);
  }
}

// Whenever the entry can't answer, the host's OutputCached does, the module
// sends nothing, and the entry (if any) stays stored and unheld.
TYPED_TEST(CachedResponseTest, UnusableEntryDefersToTheHost) {
  constexpr std::uint64_t kTime = kNovember1994;
  struct SCase {
    const char* name;
    std::uint64_t wrapperTime;
    std::function<void(CFakeFreeImage&, std::vector<BYTE>&)> prepare;
    const char* key = "k";  // null: SetCacheKey never called
  };
  const auto nothing = [](CFakeFreeImage&, std::vector<BYTE>&) {};
  const SCase cases[] = {
      {"NoKey", kTime, nothing, nullptr},
      {"EmptyKey", kTime, nothing, ""},
      {"OtherKey", kTime, nothing, "other"},
      {"OneTickOlder", kTime - 1, nothing},
      {"OneTickNewer", kTime + 1, nothing},
      {"StreamWontOpen", kTime,
       [](CFakeFreeImage& f, std::vector<BYTE>&) { f.State().openFails = true; }},
      {"UnknownFormat", kTime,
       [](CFakeFreeImage&, std::vector<BYTE>& image) { image.assign(50, 0x00); }},
      {"NoMimeType", kTime,
       [](CFakeFreeImage& f, std::vector<BYTE>&) {
         f.State().formatWithoutMime = NTesting::kFifPng;
       }},
  };
  for (const SCase& tested : cases) {
    SCOPED_TRACE(tested.name);
    this->Reset();
    std::vector<BYTE> image = this->m_image;
    tested.prepare(this->m_freeImage, image);
    this->Put(Key("k"), image, kTime);

    CRecordingRequest request("GET");
    typename TestFixture::Host host;
    typename TestFixture::Wrapper wrapper(request.Block(), &host);
    if (tested.key != nullptr) {
      this->GiveKey(wrapper, host, Key(tested.key), tested.wrapperTime);
    }
    this->ExpectStreamsClosedAfterRelease(Key("k"), 0);
    EXPECT_CALL(host, OutputCached()).WillOnce(Return(kHostResult));

    EXPECT_EQ(wrapper.OutputCached(), kHostResult);

    EXPECT_TRUE(request.headerCalls.empty());
    EXPECT_TRUE(request.bodyCalls.empty());
    EXPECT_EQ(this->UseCount(Key("k")), 0);
    EXPECT_EQ(this->m_freeImage.State().closed, this->m_freeImage.State().opened);
  }
}

// An exception from the host's OutputCached passes through, and the entry
// and the stream are given back on its way.
TYPED_TEST(CachedResponseTest, ExceptionFromTheHostReleasesAndCloses) {
  this->Put(Key("png"), this->m_image, 5);
  this->Put(Key("unknown"), std::vector<BYTE>(40, 0x00), 5);
  for (const char* key : {"png", "unknown"}) {
    SCOPED_TRACE(key);
    typename TestFixture::Host host;
    typename TestFixture::Wrapper wrapper(this->m_request.Block(), &host);
    // png: another time, so only the entry is held; unknown: entry and stream.
    this->GiveKey(wrapper, host, Key(key), std::string(key) == "png" ? 6 : 5);
    EXPECT_CALL(host, OutputCached()).WillOnce([]() -> HRESULT {
      throw std::runtime_error("host failed");
    });
    this->ExpectStreamsClosedAfterRelease(Key(key), 0);

    EXPECT_THROW(wrapper.OutputCached(), std::runtime_error);

    EXPECT_EQ(this->UseCount(Key(key)), 0);
    EXPECT_EQ(this->m_freeImage.State().closed, this->m_freeImage.State().opened);
  }
  this->ExpectNothingSent();
}

// The Last-Modified line is there only for dates with four-digit years.
TYPED_TEST(CachedResponseTest, LastModifiedOnlyForFourDigitYears) {
  struct SCase {
    std::uint64_t time;
    std::string date;  // empty: no Last-Modified line
  };
  const SCase cases[] = {
      {0, "Mon, 01 Jan 1601 00:00:00 GMT"},
      {kNovember1994, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {125962560000000000ull, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {133536816000000000ull, "Thu, 29 Feb 2024 12:00:00 GMT"},
      {2650467743999999999ull, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {2650467744000000000ull, ""},  // year 10000
      {kFirstInvalidTime - 1, ""},   // year 30828
      {kFirstInvalidTime, ""},       // no calendar date
      {~std::uint64_t{0}, ""},
  };
  for (const SCase& tested : cases) {
    SCOPED_TRACE(tested.time);
    this->Put(Key("k"), this->m_image, tested.time);
    CRecordingRequest request("GET");
    typename TestFixture::Host host;
    typename TestFixture::Wrapper wrapper(request.Block(), &host);
    this->GiveKey(wrapper, host, Key("k"), tested.time);

    EXPECT_EQ(wrapper.OutputCached(), S_OK);

    ASSERT_EQ(request.headerCalls.size(), 1u);
    EXPECT_EQ(request.headerCalls[0].headers, Headers("image/png", 300, tested.date));
    ASSERT_EQ(request.bodyCalls.size(), 1u);
    EXPECT_EQ(request.bodyCalls[0].bytes, this->m_image);
  }
}

// A server call that fails (the client has gone) changes nothing: the body
// is still written and the request counts as answered.
TYPED_TEST(CachedResponseTest, FailingServerCallsStillAnswer) {
  this->Put(Key("k"), NTesting::FakeJpeg(77), 9);
  this->m_request.serverCallsFail = true;
  typename TestFixture::Host host;
  typename TestFixture::Wrapper wrapper(this->m_request.Block(), &host);
  this->GiveKey(wrapper, host, Key("k"), 9);

  EXPECT_EQ(wrapper.OutputCached(), S_OK);

  ASSERT_EQ(this->m_request.headerCalls.size(), 1u);
  EXPECT_EQ(this->m_request.headerCalls[0].headers,
            Headers("image/jpeg", 77, "Mon, 01 Jan 1601 00:00:00 GMT"));
  ASSERT_EQ(this->m_request.bodyCalls.size(), 1u);
  EXPECT_EQ(this->UseCount(Key("k")), 0);
}

// Output answers a freshly stored image from the cache itself; neither of
// the host's answering calls is made.
TYPED_TEST(CachedResponseTest, OutputAnswersTheStoredImage) {
  SFakeStream stream{this->m_image};
  typename TestFixture::Host host;
  typename TestFixture::Wrapper wrapper(this->m_request.Block(), &host);
  this->GiveKey(wrapper, host, Key("k"), kNovember1994);

  EXPECT_EQ(wrapper.Output(stream.AsStream()), S_OK);

  ASSERT_EQ(this->m_request.headerCalls.size(), 1u);
  EXPECT_EQ(this->m_request.headerCalls[0].headers,
            Headers("image/png", 300, "Sun, 06 Nov 1994 08:49:37 GMT"));
  ASSERT_EQ(this->m_request.bodyCalls.size(), 1u);
  EXPECT_EQ(this->m_request.bodyCalls[0].bytes, this->m_image);
  EXPECT_EQ(this->m_request.bodyCalls[0].buffer, this->StoredData(Key("k")));
  EXPECT_EQ(this->UseCount(Key("k")), 0);
  EXPECT_EQ(this->m_freeImage.State().closed, this->m_freeImage.State().opened);
}

// Once the image is stored, a cache that can't answer must not cost the
// request its response: the stream goes to the host's Output, and the host's
// OutputCached is not asked.
TYPED_TEST(CachedResponseTest, OutputPassesTheImageOnWhenTheCacheCantAnswer) {
  struct SCase {
    const char* name;
    const char* method;
    std::function<void(CFakeFreeImage&, std::vector<BYTE>&)> prepare;
  };
  const auto nothing = [](CFakeFreeImage&, std::vector<BYTE>&) {};
  const SCase cases[] = {
      {"Post", "POST", nothing},
      {"LowerCaseGet", "get", nothing},
      {"UnknownFormat", "GET",
       [](CFakeFreeImage&, std::vector<BYTE>& image) { image.assign(50, 0x01); }},
      {"NoMimeType", "GET",
       [](CFakeFreeImage& f, std::vector<BYTE>&) {
         f.State().formatWithoutMime = NTesting::kFifPng;
       }},
      {"StreamWontOpen", "HEAD",
       [](CFakeFreeImage& f, std::vector<BYTE>&) { f.State().openFails = true; }},
  };
  for (const SCase& tested : cases) {
    SCOPED_TRACE(tested.name);
    this->Reset();
    SFakeStream stream{this->m_image};
    tested.prepare(this->m_freeImage, stream.bytes);
    CRecordingRequest request(tested.method);
    typename TestFixture::Host host;
    typename TestFixture::Wrapper wrapper(request.Block(), &host);
    this->GiveKey(wrapper, host, Key("k"), 3);
    // The entry is no longer held when the host gets the image.
    EXPECT_CALL(host, Output(stream.AsStream())).WillOnce([this](FIMEMORY*) {
      EXPECT_EQ(this->UseCount(Key("k")), 0);
      return kHostResult;
    });

    EXPECT_EQ(wrapper.Output(stream.AsStream()), kHostResult);

    EXPECT_TRUE(request.headerCalls.empty());
    EXPECT_TRUE(request.bodyCalls.empty());
    // The copy stays cached for later requests.
    EXPECT_EQ(g_cache.BytesInUse(), stream.bytes.size());
    EXPECT_EQ(this->m_freeImage.State().closed, this->m_freeImage.State().opened);
  }
}

// Another request converts the same key while this one is writing the body
// from it: the busy key keeps the entry being read, and since that entry was
// made from another source time, the new image goes to the host's Output.
TYPED_TEST(CachedResponseTest, OutputOfANewerSourceWhileTheKeyIsReadReachesTheHost) {
  constexpr std::uint64_t kOld = kNovember1994;
  constexpr std::uint64_t kNew = kNovember1994 + 10000000;
  this->Put(Key("k"), this->m_image, kOld);

  typename TestFixture::Host readerHost;
  typename TestFixture::Wrapper reader(this->m_request.Block(), &readerHost);
  this->GiveKey(reader, readerHost, Key("k"), kOld);

  CRecordingRequest converting("GET");
  typename TestFixture::Host convertingHost;
  typename TestFixture::Wrapper converter(converting.Block(), &convertingHost);
  this->GiveKey(converter, convertingHost, Key("k"), kNew);
  SFakeStream fresh{NTesting::FakeJpeg(120)};
  EXPECT_CALL(convertingHost, Output(fresh.AsStream())).WillOnce(Return(kHostResult));

  HRESULT convertResult = S_OK;
  this->m_request.duringWrite = [&] {
    EXPECT_EQ(this->UseCount(Key("k")), 1);
    convertResult = converter.Output(fresh.AsStream());
  };

  EXPECT_EQ(reader.OutputCached(), S_OK);

  EXPECT_EQ(convertResult, kHostResult);
  EXPECT_TRUE(converting.headerCalls.empty());
  EXPECT_TRUE(converting.bodyCalls.empty());
  ASSERT_EQ(this->m_request.bodyCalls.size(), 1u);
  EXPECT_EQ(this->m_request.bodyCalls[0].bytes, this->m_image);
  // The entry being read is untouched; the new copy was dropped.
  EXPECT_EQ(this->UseCount(Key("k")), 0);
  EXPECT_EQ(g_cache.BytesInUse(), this->m_image.size());
  EXPECT_EQ(this->m_freeImage.State().closed, this->m_freeImage.State().opened);
}

// The same source converted again while the key is read: the busy key drops
// the new copy, and the request is answered from the entry in use.
TYPED_TEST(CachedResponseTest, OutputOfTheSameSourceWhileTheKeyIsReadAnswersFromTheEntry) {
  this->Put(Key("k"), this->m_image, 4);
  CCacheEntry* held = g_cache.Acquire(Key("k"));
  ASSERT_NE(held, nullptr);

  typename TestFixture::Host host;
  typename TestFixture::Wrapper wrapper(this->m_request.Block(), &host);
  this->GiveKey(wrapper, host, Key("k"), 4);
  SFakeStream again{NTesting::FakePng(90)};

  EXPECT_EQ(wrapper.Output(again.AsStream()), S_OK);

  ASSERT_EQ(this->m_request.bodyCalls.size(), 1u);
  EXPECT_EQ(this->m_request.bodyCalls[0].bytes, this->m_image);
  EXPECT_EQ(this->UseCount(Key("k")), 1);
  CImageCache::Release(held);
}

}  // namespace
}  // namespace NQuarvo
