// The cached answer with the real FreeImage library as the host's table,
// serving images that FreeImage itself encoded.
#include <FreeImage.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cache/cache_settings.h"
#include "cache/image_cache.h"
#include "host/host_links.h"
#include "host/real_freeimage_table.h"
#include "output/dadev_output.h"
#include "testing/mock_outputs.h"
#include "testing/recording_request.h"
#include "testing/test_keys.h"

namespace NQuarvo {
namespace {

using NTesting::CRecordingRequest;
using NTesting::Key;
using ::testing::Return;
using ::testing::StrictMock;

// Only the mock host returns this value, so a result equal to it shows the call reached the host
// and was not answered by the wrapper.
constexpr HRESULT kHostResult = 0x12345;
// This is the source time that every request in the file gives to SetCacheKey. Headers expects its
// Last-Modified line to carry the date in kNovember1994Date.
const FILETIME kNovember1994 = NTesting::Time(124285853770000000ull);
const std::string kNovember1994Date = "Sun, 06 Nov 1994 08:49:37 GMT";

// Deleter for MemoryStream: a stream from FreeImage_OpenMemory is closed when its unique_ptr
// leaves scope, including when an ASSERT returns early from a test.
struct SStreamCloser {
  void operator()(FIMEMORY* stream) const { FreeImage_CloseMemory(stream); }
};
using MemoryStream = std::unique_ptr<FIMEMORY, SStreamCloser>;

// Unloads the bitmap in EncodeGradient on every return path, including after its pixels have been
// saved into the stream.
struct SBitmapUnloader {
  void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};

// A small colour gradient encoded by FreeImage, in the stream the encoder
// wrote it to, as a host hands it to Output.
MemoryStream EncodeGradient(FREE_IMAGE_FORMAT format) {
  // The bitmap is 24 by 16 pixels at 24 bits. The first RGBQUAD field, blue, runs 0..230 across x
  // (23 * 10). Green runs 0..225 down y (15 * 15). Red stays at 128, so no value wraps a BYTE.
  constexpr int kWidth = 24;
  constexpr int kHeight = 16;
  std::unique_ptr<FIBITMAP, SBitmapUnloader> bitmap(FreeImage_Allocate(kWidth, kHeight, 24));
  if (!bitmap) {
    return nullptr;
  }
  for (unsigned y = 0; y < kHeight; ++y) {
    for (unsigned x = 0; x < kWidth; ++x) {
      RGBQUAD colour{static_cast<BYTE>(x * 10), static_cast<BYTE>(y * 15), 128, 0};
      FreeImage_SetPixelColor(bitmap.get(), x, y, &colour);
    }
  }
  // FreeImage_OpenMemory(nullptr, 0) opens an empty stream for the encoder to write into. If the
  // open or the save fails, the function returns nullptr, which the test's ASSERT_TRUE rejects.
  MemoryStream stream(FreeImage_OpenMemory(nullptr, 0));
  if (!stream || !FreeImage_SaveToMemory(format, bitmap.get(), stream.get(), 0)) {
    return nullptr;
  }
  return stream;
}

// Copies the stream's current bytes so the test can compare them before and after Output. An empty
// vector means the bytes could not be acquired, so callers assert the result is not empty.
std::vector<BYTE> BytesOf(FIMEMORY* stream) {
  BYTE* data = nullptr;
  DWORD size = 0;
  if (!FreeImage_AcquireMemory(stream, &data, &size)) {
    return {};
  }
  return {data, data + size};
}

// Every expected block here has a Last-Modified line with kNovember1994Date, followed by the blank
// line that ends the headers.
std::string Headers(const std::string& mimeType, std::size_t size) {
  return "Content-Type: " + mimeType + "\r\nContent-Length: " + std::to_string(size) +
         "\r\nLast-Modified: " + kNovember1994Date + "\r\n\r\n";
}

// Holds one format to encode and the MIME type the response must carry for it. The instantiation
// lambda turns name into the test's suffix.
struct SFormatCase {
  const char* name;
  FREE_IMAGE_FORMAT format;
  const char* mimeType;
};

class RealFreeImageTest : public ::testing::TestWithParam<SFormatCase> {
 protected:
  // Puts the real library's table in FreeImageAPI so that encoding and the module's format
  // detection both go through FreeImage. The previous table is kept for TearDown, and the settings
  // and global cache start fresh.
  void SetUp() override {
    m_previousTable = FreeImageAPI;
    FreeImageAPI = RealFreeImageTable();
    g_settings = kDefaultSettings;
    g_cache.Init();
  }
  // Tears down the global cache before putting back the table that was in place before SetUp.
  void TearDown() override {
    g_cache.Init();
    g_cache.Delete();
    FreeImageAPI = m_previousTable;
  }

  // The readers of the entry under "k".
  int UseCount() {
    // Stays -1 when the store is empty. The lambda does not check the key, so it reports the last
    // entry visited; the tests here store under "k" only.
    int count = -1;
    g_cache.ForEach([&](const CacheKey&, const CCacheEntry& entry) { count = entry.useCount; });
    return count;
  }

  void** m_previousTable = nullptr;
};

// A converted image is stored and served by Output itself; later requests
// for the same source are served from memory, HEAD without the body.
TEST_P(RealFreeImageTest, ConvertedImageIsServedFromMemory) {
  const MemoryStream stream = EncodeGradient(GetParam().format);
  ASSERT_TRUE(stream);
  const std::vector<BYTE> image = BytesOf(stream.get());
  ASSERT_FALSE(image.empty());
  const std::string expectedHeaders = Headers(GetParam().mimeType, image.size());

  {
    // The first request stores the encoded bytes and answers from the new entry. A StrictMock host
    // with no Output expectation would fail the test if the stream reached it.
    CRecordingRequest request("GET");
    StrictMock<NTesting::MockOutputCached> host;
    EXPECT_CALL(host, SetCacheKey).WillOnce(Return(S_OK));
    CDadevOutput wrapper(request.Block(), &host);
    wrapper.SetCacheKey(Key("k").c_str(), &kNovember1994);

    EXPECT_EQ(wrapper.Output(stream.get()), S_OK);

    ASSERT_EQ(request.headerCalls.size(), 1u);
    EXPECT_EQ(request.headerCalls[0].status, "200 OK");
    EXPECT_EQ(request.headerCalls[0].headers, expectedHeaders);
    ASSERT_EQ(request.bodyCalls.size(), 1u);
    EXPECT_EQ(request.bodyCalls[0].bytes, image);
  }
  // The host's stream is untouched and still its own.
  EXPECT_EQ(BytesOf(stream.get()), image);

  // Later requests with the same key and time are answered from the stored copy. A use count of 0
  // after each one shows the entry was released once the response was sent.
  for (const char* method : {"HEAD", "GET"}) {
    SCOPED_TRACE(method);
    CRecordingRequest request(method);
    StrictMock<NTesting::MockOutputCached> host;
    EXPECT_CALL(host, SetCacheKey).WillOnce(Return(S_OK));
    CDadevOutput wrapper(request.Block(), &host);
    wrapper.SetCacheKey(Key("k").c_str(), &kNovember1994);

    EXPECT_EQ(wrapper.OutputCached(), S_OK);

    ASSERT_EQ(request.headerCalls.size(), 1u);
    EXPECT_EQ(request.headerCalls[0].headers, expectedHeaders);
    // HEAD gets the same header block but no body call.
    EXPECT_EQ(request.bodyCalls.size(), std::string(method) == "GET" ? 1u : 0u);
    EXPECT_EQ(UseCount(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, RealFreeImageTest,
                         ::testing::Values(SFormatCase{"Png", FIF_PNG, "image/png"},
                                           SFormatCase{"Jpeg", FIF_JPEG, "image/jpeg"}),
                         [](const ::testing::TestParamInfo<SFormatCase>& tested) {
                           return tested.param.name;
                         });

// Bytes FreeImage can't identify are kept, but can't be labelled: the
// converted stream goes to the host, and later requests defer to it.
TEST_F(RealFreeImageTest, UnrecognisedBytesGoToTheHost) {
  // sizeof includes the terminating null, and the test expects the store to account for exactly
  // that many bytes.
  BYTE text[] = "not an image, just some text that no decoder claims";
  const MemoryStream stream(FreeImage_OpenMemory(text, sizeof(text)));
  ASSERT_TRUE(stream);
  CRecordingRequest request("GET");
  StrictMock<NTesting::MockOutputCached> host;
  EXPECT_CALL(host, SetCacheKey).WillRepeatedly(Return(S_OK));
  CDadevOutput wrapper(request.Block(), &host);
  wrapper.SetCacheKey(Key("k").c_str(), &kNovember1994);

  // Output stores the bytes, but without a recognised format there is no MIME type, so the stream
  // goes to the host's Output. OutputCached then defers to the host as well.
  EXPECT_CALL(host, Output(stream.get())).WillOnce(Return(kHostResult));
  EXPECT_EQ(wrapper.Output(stream.get()), kHostResult);
  EXPECT_CALL(host, OutputCached()).WillOnce(Return(kHostResult));
  EXPECT_EQ(wrapper.OutputCached(), kHostResult);

  EXPECT_TRUE(request.headerCalls.empty());
  EXPECT_TRUE(request.bodyCalls.empty());
  EXPECT_EQ(g_cache.BytesInUse(), sizeof(text));
  EXPECT_EQ(UseCount(), 0);
}

}  // namespace
}  // namespace NQuarvo
