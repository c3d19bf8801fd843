/*
 * Tests the three exported hooks with fake next links in place of OnConvertNext,
 * OnConvertWithTimeNext and OnConvertCoreNext. Each fake records its arguments in g_next, and the
 * two wrapping fakes drive the wrapper through SetCacheKey (and SetTime) and OutputCached as a
 * host would. StrictMock host outputs check which calls the wrapper passes on. Each test runs
 * twice, with the next link returning false and then true, to show that a hook returns that result
 * unchanged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "cache/cache_settings.h"
#include "cache/image_cache.h"
#include "host/host_links.h"
#include "testing/fake_freeimage.h"
#include "testing/mock_outputs.h"
#include "testing/test_keys.h"

namespace NQuarvo {
namespace {

using NPictorinModule::IImageOutputCached;
using NPictorinModule::IImageOutputWithTimeCached;
using NTesting::Key;
using NTesting::MockOutputCached;
using NTesting::MockOutputWithTimeCached;
using ::testing::Return;
using ::testing::StrictMock;

// What the next link of a chain saw, and what it does.
struct SNextLink {
  EXTENSION_CONTROL_BLOCK* request = nullptr;
  void* values[4] = {};
  void* output = nullptr;
  bool result = false;
  // When set, the fake link throws right after SetCacheKey, so the wrapper still holds a key when
  // the exception unwinds the hook.
  bool throwAfterKey = false;
  int calls = 0;
};
// Shared by the fake links and the tests; SetUp resets it, so every test starts from zero calls.
SNextLink g_next;

const FILETIME kTime = NTesting::Time(5);

// values[3] is left untouched here because only the core hook has a fourth value to pass.
void Record(EXTENSION_CONTROL_BLOCK* request, void* a, void* b, void* c, void* output) {
  ++g_next.calls;
  g_next.request = request;
  g_next.values[0] = a;
  g_next.values[1] = b;
  g_next.values[2] = c;
  g_next.output = output;
}

bool PlainNext(EXTENSION_CONTROL_BLOCK* request, void* a, void* b, void* c,
               IImageOutputCached* output) {
  Record(request, a, b, c, output);
  // The next link talks to the wrapper as a host would.
  output->SetCacheKey(Key("a fairly long key that does not fit a small-string buffer").c_str(),
                      &kTime);
  // Throwing here, before OutputCached, leaves the key to be released only by the wrapper's
  // destructor as the stack unwinds.
  if (g_next.throwAfterKey) {
    throw std::runtime_error("conversion failed");
  }
  // With an empty cache the wrapper has no usable response, so this reaches the host mock, which
  // expects exactly one OutputCached.
  output->OutputCached();
  return g_next.result;
}

bool WithTimeNext(EXTENSION_CONTROL_BLOCK* request, void* a, void* b, void* c,
                  IImageOutputWithTimeCached* output) {
  Record(request, a, b, c, output);
  output->SetTime(&kTime);
  // The casts reach SetCacheKey and OutputCached through the IImageOutputCached side of the
  // with-time interface.
  static_cast<IImageOutputCached*>(output)->SetCacheKey(Key("k").c_str(), &kTime);
  if (g_next.throwAfterKey) {
    throw std::runtime_error("conversion failed");
  }
  static_cast<IImageOutputCached*>(output)->OutputCached();
  return g_next.result;
}

// Records all four values, since OnConvertCore hands them straight on without installing a
// wrapper.
bool CoreNext(EXTENSION_CONTROL_BLOCK* request, void* a, void* b, void* c, void* d) {
  ++g_next.calls;
  g_next.request = request;
  g_next.values[0] = a;
  g_next.values[1] = b;
  g_next.values[2] = c;
  g_next.values[3] = d;
  return g_next.result;
}

class HooksTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    g_next = SNextLink{};
    // The parameter is what every fake link returns, so each test checks that the hook returns the
    // same value.
    g_next.result = GetParam();
    g_settings = kDefaultSettings;
    g_cache.Init();
    OnConvertNext = &PlainNext;
    OnConvertWithTimeNext = &WithTimeNext;
    OnConvertCoreNext = &CoreNext;
  }
  void TearDown() override {
    OnConvertNext = nullptr;
    OnConvertWithTimeNext = nullptr;
    OnConvertCoreNext = nullptr;
    // Init empties the store of anything a test left there before Delete.
    g_cache.Init();
    g_cache.Delete();
  }

  void ExpectArgumentsPassed() {
    EXPECT_EQ(g_next.calls, 1);
    EXPECT_EQ(g_next.request, &m_request);
    EXPECT_EQ(g_next.values[0], m_values[0]);
    EXPECT_EQ(g_next.values[1], m_values[1]);
    EXPECT_EQ(g_next.values[2], m_values[2]);
  }

  EXTENSION_CONTROL_BLOCK m_request{};
  // Pointer-sized host values, not pointers to anything.
  void* m_values[4] = {reinterpret_cast<void*>(~std::uintptr_t{0}), nullptr,
                       reinterpret_cast<void*>(std::uintptr_t{0x1234}),
                       reinterpret_cast<void*>(std::uintptr_t{0x8000000000000000ull})};
};

TEST_P(HooksTest, OnConvertWrapsTheOutputAndReturnsTheNextResult) {
  StrictMock<MockOutputCached> host;
  EXPECT_CALL(host, SetCacheKey).WillOnce(Return(S_OK));
  EXPECT_CALL(host, OutputCached()).WillOnce(Return(S_FALSE));
  EXPECT_EQ(OnConvert(&m_request, m_values[0], m_values[1], m_values[2], &host), GetParam());
  ExpectArgumentsPassed();
  // The next link must see the wrapper, not the host's output itself.
  EXPECT_NE(g_next.output, static_cast<void*>(&host));
}

TEST_P(HooksTest, OnConvertWithTimeWrapsTheOutputAndReturnsTheNextResult) {
  StrictMock<MockOutputWithTimeCached> host;
  EXPECT_CALL(host, SetTime(&kTime)).WillOnce(Return(S_OK));
  EXPECT_CALL(host, SetCacheKey).WillOnce(Return(S_OK));
  EXPECT_CALL(host, OutputCached()).WillOnce(Return(S_FALSE));
  EXPECT_EQ(OnConvertWithTime(&m_request, m_values[0], m_values[1], m_values[2], &host),
            GetParam());
  ExpectArgumentsPassed();
  EXPECT_NE(g_next.output, static_cast<void*>(&host));
}

TEST_P(HooksTest, OnConvertCorePassesEverythingThrough) {
  EXPECT_EQ(OnConvertCore(&m_request, m_values[0], m_values[1], m_values[2], m_values[3]),
            GetParam());
  ExpectArgumentsPassed();
  // Only the core hook carries a fourth value, so only here is values[3] compared.
  EXPECT_EQ(g_next.values[3], m_values[3]);
}

// The wrapper's key is released as the exception passes; the leak checker of
// the sanitizer build sees it if not.
TEST_P(HooksTest, ExceptionsFromTheNextLinkPassThrough) {
  g_next.throwAfterKey = true;
  StrictMock<MockOutputCached> plain;
  EXPECT_CALL(plain, SetCacheKey).WillOnce(Return(S_OK));
  EXPECT_THROW(OnConvert(&m_request, nullptr, nullptr, nullptr, &plain), std::runtime_error);

  StrictMock<MockOutputWithTimeCached> withTime;
  EXPECT_CALL(withTime, SetTime).WillOnce(Return(S_OK));
  EXPECT_CALL(withTime, SetCacheKey).WillOnce(Return(S_OK));
  EXPECT_THROW(OnConvertWithTime(&m_request, nullptr, nullptr, nullptr, &withTime),
               std::runtime_error);
  // Neither fake reached Output, so nothing was stored.
  EXPECT_EQ(g_cache.BytesInUse(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Hooks, HooksTest, ::testing::Bool());

}  // namespace
}  // namespace NQuarvo
