// The server over a real loopback connection, with the module built beside
// it loaded by path. Each case starts its own server on an ephemeral port.
#include "imagehost/image_server.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "imagehost/testing/conversion_fixtures.h"
#include "imagehost/testing/image_server_fixture.h"
#include "imagehost/testing/raw_client.h"
#include "imagehost/tools/sample_images.h"
#include "imagehost/usable_cpus.h"

namespace NImageHost {
namespace {

using namespace NTesting;

TEST_F(ImageServerTest, SecondRequestIsTheSameBytesFromTheModuleWithoutConverting) {
  StartServer();
  const SResponse miss = Get("/a.png?format=jpeg&width=60");
  ASSERT_EQ(miss.status, 200u) << miss.body;
  EXPECT_EQ(miss.Field("Content-Type"), "image/jpeg");
  EXPECT_EQ(miss.Field("Content-Length"), std::to_string(miss.body.size()));
  EXPECT_FALSE(miss.Field("Last-Modified").empty());
  const SDecodedSize size = DecodedSize(miss.BodyBytes());
  EXPECT_EQ(size.width, 60u);
  EXPECT_EQ(size.height, 40u);

  const SResponse hit = Get("/a.png?format=jpeg&width=60");
  ASSERT_EQ(hit.status, 200u);
  EXPECT_EQ(hit.body, miss.body);
  EXPECT_EQ(hit.Field("Content-Type"), miss.Field("Content-Type"));
  EXPECT_EQ(hit.Field("Last-Modified"), miss.Field("Last-Modified"));
  EXPECT_EQ(Conversions(), 1u);
  EXPECT_EQ(CacheHitsReaching(1), 1u);
}

// The module labels a hit through the host's FreeImage table, which must
// know every format the server writes, AVIF and the info answer (not
// FreeImage's) included.
TEST_F(ImageServerTest, EveryFormatIsLabelledOnTheMissAndOnTheHit) {
  StartServer();
  const std::pair<const char*, const char*> kFormats[] = {
      {"png", "image/png"},   {"jpeg", "image/jpeg"},      {"gif", "image/gif"},
      {"bmp", "image/bmp"},   {"tiff", "image/tiff"},      {"webp", "image/webp"},
      {"avif", "image/avif"}, {"json", "application/json"}};
  std::uint64_t converted = 0;
  for (const auto& [format, type] : kFormats) {
    SCOPED_TRACE(format);
    const std::string target = std::string("/a.png?format=") + format + "&width=30";
    const SResponse miss = Get(target);
    ASSERT_EQ(miss.status, 200u) << miss.body;
    EXPECT_EQ(miss.Field("Content-Type"), type);
    const SResponse hit = Get(target);
    ASSERT_EQ(hit.status, 200u);
    EXPECT_EQ(hit.body, miss.body);
    EXPECT_EQ(hit.Field("Content-Type"), type);
    EXPECT_EQ(Conversions(), ++converted);
    EXPECT_EQ(CacheHitsReaching(converted), converted);
  }
}

TEST_F(ImageServerTest, HeadGivesTheHeadersOfGetWithoutABodyOnAKeptConnection) {
  StartServer();
  CClient client(m_server->Port());
  const SResponse head = client.Send(http::verb::head, "/sub/b.jpg?format=png&height=50");
  const SResponse get = client.Get("/sub/b.jpg?format=png&height=50");
  const SResponse headAgain = client.Send(http::verb::head, "/sub/b.jpg?format=png&height=50");
  for (const SResponse* response : {&head, &get, &headAgain}) {
    ASSERT_EQ(response->status, 200u) << response->body;
    EXPECT_TRUE(response->keepAlive);
    EXPECT_EQ(response->Field("Content-Type"), "image/png");
    EXPECT_EQ(response->Field("Content-Length"), std::to_string(get.body.size()));
  }
  EXPECT_TRUE(head.body.empty());
  EXPECT_TRUE(headAgain.body.empty());
  EXPECT_EQ(DecodedSize(get.BodyBytes()).height, 50u);
}

// The socket of a kept connection stays registered with its loop from one
// request to the next; other connections come and go on the same loops
// meanwhile (and may be given a closed one's descriptor number), and each
// kept request is still read and answered once.
TEST_F(ImageServerTest, AKeptConnectionServesManyHitsWhileOthersOpenAndClose) {
  StartServer([](SServerOptions& options) { options.threads = 1; });
  const std::string target = "/a.png?format=jpeg&width=60";
  const SResponse first = Get(target);
  ASSERT_EQ(first.status, 200u) << first.body;
  CClient kept(m_server->Port());
  constexpr int kHits = 200;
  for (int i = 0; i < kHits; ++i) {
    const SResponse hit = kept.Get(target);
    ASSERT_EQ(hit.status, 200u) << "hit " << i;
    ASSERT_TRUE(hit.keepAlive);
    ASSERT_EQ(hit.body, first.body);
    if (i % 10 == 0) {
      // Another connection, served and closed by the client.
      EXPECT_EQ(Get(target).body, first.body);
    } else if (i % 10 == 5) {
      // Another that sends half a request and goes: the server closes it.
      net::io_context io;
      tcp::socket partial = Connect(io, m_server->Port());
      SendBytes(partial, "GET /a.png HTTP/1.1\r\nHo", milliseconds(1000));
    }
  }
  EXPECT_EQ(Conversions(), 1u);
  EXPECT_EQ(CacheHitsReaching(kHits + kHits / 10), static_cast<std::uint64_t>(kHits + kHits / 10));
}

TEST_F(ImageServerTest, ChangedSourceIsConvertedAfresh) {
  StartServer();
  const SResponse before = Get("/a.png?format=png&width=30");
  ASSERT_EQ(before.status, 200u);
  EXPECT_EQ(DecodedSize(before.BodyBytes()).height, 20u);

  WriteFile(m_root / "a.png", MakeSampleImage(90, 90, EImageFormat::kPng, 5));
  // A modification time clearly after the first, whatever the clock's grain.
  const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 10, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (m_root / "a.png").c_str(), times, 0), 0);

  const SResponse after = AnswerOnceFresh(
      [this] { return Get("/a.png?format=png&width=30"); },
      [](const SResponse& answer) { return DecodedSize(answer.BodyBytes()).height == 30; });
  ASSERT_EQ(after.status, 200u);
  EXPECT_EQ(DecodedSize(after.BodyBytes()).height, 30u);
  EXPECT_NE(after.Field("Last-Modified"), before.Field("Last-Modified"));
  EXPECT_EQ(Conversions(), 2u);
}

// A file replaced by another version with the old modification time put
// back (cp -p writes in place, tar x and deploy tools make a new file) is
// converted afresh, and still shows that modification time.
TEST_F(ImageServerTest, ReplacedSourceWithItsModificationTimeRestoredIsConvertedAfresh) {
  const timespec restored[2] = {{1577836800, 0}, {1577836800, 0}};  // 2020-01-01 00:00:00 UTC
  struct SCase {
    const char* name;
    bool newFile;
  };
  for (const SCase& replacement : {SCase{"written in place", false}, SCase{"renamed over", true}}) {
    SCOPED_TRACE(replacement.name);
    WriteFile(m_root / "a.png", m_png);
    ASSERT_EQ(utimensat(AT_FDCWD, (m_root / "a.png").c_str(), restored, 0), 0);
    StartServer();
    const SResponse before = Get("/a.png?format=png&width=30");
    ASSERT_EQ(before.status, 200u) << before.body;
    EXPECT_EQ(DecodedSize(before.BodyBytes()).height, 20u);
    EXPECT_EQ(before.Field("Last-Modified"), "Wed, 01 Jan 2020 00:00:00 GMT");

    const Bytes other = MakeSampleImage(90, 90, EImageFormat::kPng, 5);
    if (replacement.newFile) {
      WriteFile(m_dir / "a.png.new", other);
      fs::rename(m_dir / "a.png.new", m_root / "a.png");
    } else {
      WriteFile(m_root / "a.png", other);
    }
    ASSERT_EQ(utimensat(AT_FDCWD, (m_root / "a.png").c_str(), restored, 0), 0);

    const SResponse after = AnswerOnceFresh(
        [this] { return Get("/a.png?format=png&width=30"); },
        [](const SResponse& answer) { return DecodedSize(answer.BodyBytes()).height == 30; });
    ASSERT_EQ(after.status, 200u) << after.body;
    EXPECT_EQ(DecodedSize(after.BodyBytes()).height, 30u);
    EXPECT_EQ(after.Field("Last-Modified"), before.Field("Last-Modified"));
    EXPECT_EQ(Conversions(), 2u);
    // The new version is what the module keeps from now on.
    EXPECT_EQ(Get("/a.png?format=png&width=30").body, after.body);
    EXPECT_EQ(Conversions(), 2u);
    m_server.reset();
  }
}

TEST_F(ImageServerTest, TraversalIsRefusedWithoutOpeningAnything) {
  fs::create_symlink(m_dir / "outside" / "secret.png", m_root / "link-out.png");
  fs::create_symlink(m_dir / "outside", m_root / "linkdir");
  fs::create_symlink(m_dir / "outside" / ".." / "root" / "a.png", m_root / "link-around.png");
  StartServer();
  const char* targets[] = {
      "/../outside/secret.png", "/%2e%2e/outside/secret.png", "/sub/..%2F..%2Foutside%2Fsecret.png",
      "//tmp/secret.png",       "/%2Ftmp%2Fsecret.png",       "/..%5Coutside%5Csecret.png",
      "/link-out.png",          "/linkdir/secret.png",        "/a.png%00.txt",
  };
  for (const char* target : targets) {
    const SResponse response = Get(target);
    EXPECT_GE(response.status, 400u) << target;
    EXPECT_LT(response.status, 500u) << target;
    EXPECT_EQ(response.Field("Content-Type").rfind("text/plain", 0), 0u) << target;
  }
  EXPECT_EQ(m_server->Counters().sourcesOpened, 0u);
  EXPECT_EQ(Conversions(), 0u);
  // A link that stays inside the root is followed.
  EXPECT_EQ(Get("/link-around.png").status, 200u);
}

Bytes BmpClaiming(std::uint32_t width, std::uint32_t height) {
  Bytes bytes(54 + 16, 0);
  const auto put32 = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  };
  bytes[0] = 'B';
  bytes[1] = 'M';
  put32(2, static_cast<std::uint32_t>(bytes.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, width);
  put32(22, height);
  bytes[26] = 1;
  bytes[28] = 24;
  return bytes;
}

Bytes GifClaiming(std::uint16_t width, std::uint16_t height) {
  const auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
  const auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
  return Bytes{'G', 'I',  'F', '8', '9', 'a', lo(width), hi(width), lo(height), hi(height), 0, 0,
               0,   0x2C, 0,   0,   0,   0,   lo(width), hi(width), lo(height), hi(height), 0, 2,
               0,   0x3B};
}

TEST_F(ImageServerTest, BadSourcesGiveAClearClientErrorAndTheServerGoesOn) {
  struct SBadSource {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  const std::vector<SBadSource> sources = {
      {"text.png", Text("this is not an image\n"), "not an image"},
      {"empty.png", Bytes(), "not an image"},
      {"half.png", Bytes(m_png.begin(), m_png.begin() + static_cast<long>(m_png.size() / 2)),
       "damaged or truncated"},
      {"half.jpg", Bytes(m_jpeg.begin(), m_jpeg.begin() + static_cast<long>(m_jpeg.size() / 2)),
       "damaged or truncated"},
      {"bomb.bmp", BmpClaiming(50000, 50000), "more pixels"},
      {"bomb.gif", GifClaiming(65535, 65535), "more pixels"},
  };
  for (const SBadSource& source : sources) {
    WriteFile(m_root / source.name, source.bytes);
  }
  StartServer();
  CClient client(m_server->Port());
  for (const SBadSource& source : sources) {
    const SResponse response = client.Get(std::string("/") + source.name + "?format=png");
    EXPECT_EQ(response.status, 422u) << source.name;
    EXPECT_NE(response.body.find(source.message), std::string::npos)
        << source.name << ": " << response.body;
  }
  EXPECT_EQ(client.Get("/a.png?format=gif").status, 200u);
}

TEST_F(ImageServerTest, ResultsAboveThePixelLimitAreRefused) {
  StartServer([](SServerOptions& options) { options.maxPixels = 100 * 100; });
  EXPECT_EQ(Get("/a.png?width=100").status, 200u);
  const SResponse tooBig = Get("/a.png?width=1000");
  EXPECT_EQ(tooBig.status, 422u);
  EXPECT_NE(tooBig.body.find("more pixels"), std::string::npos) << tooBig.body;
  EXPECT_EQ(Get("/sub/b.jpg").status, 422u);
}

// One answer is bounded in pixels and bytes whatever the source: a 1x1
// image can't be asked for as a BMP of tens of MB.
TEST_F(ImageServerTest, AnswersAboveTheOutputBoundsAre422) {
  WriteFile(m_root / "dot.png", MakeSampleImage(1, 1, EImageFormat::kPng, 3));
  ASSERT_GT(m_png.size(), 1000u);
  StartServer([](SServerOptions& options) {
    options.maxOutputPixels = 100 * 100;
    options.maxAnswerBytes = 1000;
  });
  struct SCase {
    const char* target;
    unsigned status;
    const char* message;
  } cases[] = {
      {"/a.png?width=100", 0, ""},  // 0: whatever the byte bound says
      {"/a.png?width=200", 422, "more pixels than one answer"},
      // The bound holds for the size dpr makes.
      {"/a.png?width=50&dpr=2", 0, ""},
      {"/a.png?width=50&dpr=4", 422, "more pixels than one answer"},
      {"/dot.png?format=bmp&width=100&height=100", 422, "larger than this server sends"},
      {"/dot.png?format=bmp&width=12&height=12", 200, ""},
      {"/a.png?format=png", 422, "larger than this server sends"},
      {"/dot.png?format=png&width=8", 200, ""},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.target);
    const SResponse response = Get(c.target);
    if (c.status != 0) {
      EXPECT_EQ(response.status, c.status) << response.body;
    }
    EXPECT_NE(response.body.find(c.message), std::string::npos) << response.body;
  }
  // Refused answers are not stored: asked again, they are refused again.
  EXPECT_EQ(Get("/a.png?format=png").status, 422u);
}

TEST_F(ImageServerTest, TheDefaultAnswerBoundRefusesAHugeBmpOfATinySource) {
  WriteFile(m_root / "dot.png", MakeSampleImage(1, 1, EImageFormat::kPng, 3));
  StartServer();
  // 5000 x 5000 is within the 50-megapixel bound, but 75 MB as a BMP.
  const SResponse huge = Get("/dot.png?format=bmp&width=5000&height=5000");
  EXPECT_EQ(huge.status, 422u);
  EXPECT_NE(huge.body.find("larger than this server sends"), std::string::npos) << huge.body;
  EXPECT_EQ(Get("/dot.png?format=bmp&width=100&height=100").status, 200u);
}

TEST_F(ImageServerTest, RequestsTheServerAnswersItselfConvertNothing) {
  StartServer();
  CClient client(m_server->Port());
  const SResponse unknown = client.Get("/a.png?size=3");
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_NE(unknown.body.find("unknown parameter 'size'"), std::string::npos);
  EXPECT_EQ(client.Get("/missing.png").status, 404u);
  EXPECT_EQ(client.Get("/sub").status, 404u);
  const SResponse post = client.Send(http::verb::post, "/a.png");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.Field("Allow"), "GET, HEAD");
  const SResponse put =
      client.Send(http::verb::put, "/a.png", [](auto& request) { request.body() = "replacement"; });
  EXPECT_EQ(put.status, 405u);
  EXPECT_FALSE(put.keepAlive);
  EXPECT_EQ(Conversions(), 0u);
}

TEST_F(ImageServerTest, OversizedRequestHeaderIsRefused) {
  StartServer();
  const SResponse response =
      CClient(m_server->Port()).Send(http::verb::get, "/a.png", [](auto& request) {
        request.set("X-Filler", std::string(9000, 'x'));
      });
  EXPECT_EQ(response.status, 431u);
  EXPECT_EQ(Get("/" + std::string(3000, 'a') + ".png").status, 414u);
}

TEST_F(ImageServerTest, IndexPageLinksTheImages) {
  StartServer();
  const SResponse page = Get("/");
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(page.Field("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("href=\"/a.png\""), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("href=\"/sub/b.jpg?format=png&amp;width=200\""), std::string::npos);
  EXPECT_EQ(page.body.find("secret"), std::string::npos);
}

// A client that asks for "/" too often is told to wait; its images, and
// other clients' pages, are served as before. The burst is counted, not
// timed: the bucket may refill while the test runs.
TEST_F(ImageServerTest, TheGalleryHoldsEachClientToItsOwnRate) {
  StartServer();
  CClient flooding(m_server->Port());
  unsigned pages = 0;
  SResponse refused;
  for (int i = 0; i < 200 && refused.status == 0; ++i) {
    SResponse page = flooding.Get("/");
    if (page.status == 200) {
      ++pages;
    } else {
      refused = std::move(page);
    }
  }
  EXPECT_GE(pages, 10u);
  ASSERT_EQ(refused.status, 429u) << refused.body;
  EXPECT_EQ(refused.Field("Retry-After"), "1");
  EXPECT_EQ(refused.Field("Cache-Control"), "no-store");

  EXPECT_EQ(flooding.Get("/a.png?width=12").status, 200u);
  EXPECT_EQ(CClient(m_server->Port(), "127.0.0.2").Get("/").status, 200u);
  EXPECT_EQ(flooding.Get("/").status, 429u);
}

TEST_F(ImageServerTest, ConcurrentClientsAllGetTheirImages) {
  StartServer();
  const std::vector<std::string> targets = {"/a.png?format=webp&width=50",
                                            "/sub/b.jpg?format=gif&width=40",
                                            "/a.png?format=bmp&height=20", "/sub/b.jpg"};
  std::vector<std::string> expected;
  for (const std::string& target : targets) {
    expected.push_back(Get(target).body);
    ASSERT_FALSE(expected.back().empty());
  }
  constexpr int kClients = 8;
  constexpr int kRequestsEach = 25;
  std::vector<int> failures(kClients, 0);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      CClient client(m_server->Port());
      for (int r = 0; r < kRequestsEach; ++r) {
        const std::size_t which = static_cast<std::size_t>(c + r) % targets.size();
        const SResponse response = client.Get(targets[which]);
        if (response.status != 200 || response.body != expected[which]) {
          ++failures[static_cast<std::size_t>(c)];
        }
      }
    });
  }
  for (std::thread& client : clients) {
    client.join();
  }
  for (int c = 0; c < kClients; ++c) {
    EXPECT_EQ(failures[static_cast<std::size_t>(c)], 0) << "client " << c;
  }
}

TEST_F(ImageServerTest, WithoutTheModuleEveryRequestIsConverted) {
  StartServer([](SServerOptions& options) { options.useModule = false; });
  const SResponse first = Get("/a.png?format=png&width=40");
  const SResponse second = Get("/a.png?format=png&width=40");
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(Conversions(), 2u);
}

TEST_F(ImageServerTest, ConvertedImagesKeepTheirMetadataOnlyWithKeepMetadata) {
  WriteFile(m_root / "photo.jpg", MakeJpegWithMetadata());
  for (const bool keep : {false, true}) {
    StartServer([keep](SServerOptions& options) { options.keepMetadata = keep; });
    const SResponse thumbnail = Get("/photo.jpg?format=jpeg&width=40");
    ASSERT_EQ(thumbnail.status, 200u) << thumbnail.body;
    EXPECT_EQ(thumbnail.body.find("Exif") != std::string::npos, keep) << "keep " << keep;
    EXPECT_EQ(thumbnail.body.find("Created with GIMP") != std::string::npos, keep);
  }
}

TEST(ImageServerStartTest, RefusesAMissingModuleOrRoot) {
  SServerOptions options;
  options.root = "/";
  options.port = 0;
  options.modulePath = "/nonexistent/Quarvo.so";
  std::string error;
  EXPECT_FALSE(CImageServer(options).Start(&error));
  EXPECT_NE(error.find("/nonexistent/Quarvo.so"), std::string::npos) << error;

  options.useModule = false;
  options.root = "/nonexistent-root";
  EXPECT_FALSE(CImageServer(options).Start(&error));
  EXPECT_NE(error.find("/nonexistent-root"), std::string::npos) << error;
}

// A second server on a busy port fails at start rather than taking part of
// the first one's connections; the port is free again once the first stops.
TEST_F(ImageServerTest, ASecondServerOnABusyPortFailsAtStart) {
  StartServer();
  const std::uint16_t port = m_server->Port();
  SServerOptions options;
  options.root = m_root.string();
  options.port = port;
  options.threads = 2;
  options.useModule = false;
  options.conversionsInProcess = true;
  options.accessLog.clear();
  std::string error;
  EXPECT_FALSE(CImageServer(options).Start(&error));
  EXPECT_NE(error.find("ddress already in use"), std::string::npos) << error;
  EXPECT_EQ(Get("/a.png").status, 200u);

  // A listener that shares its port the way the loops do (same user,
  // SO_REUSEPORT) is found too: no server joins it.
  m_server.reset();
  {
    net::io_context io;
    tcp::acceptor other(io);
    other.open(tcp::v4());
    const int on = 1;
    ASSERT_EQ(setsockopt(other.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
    other.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    other.listen();
    EXPECT_FALSE(CImageServer(options).Start(&error));
    EXPECT_NE(error.find("ddress already in use"), std::string::npos) << error;
  }
  CImageServer again(options);
  EXPECT_TRUE(again.Start(&error)) << error;
}

// Every answer carries Date and Cache-Control; a conditional GET is
// answered from the source's time, before any conversion.
// A browser must never read an answer as other than its label: a source
// whose bytes look like HTML, an error's text, the gallery.
TEST_F(ImageServerTest, EveryKindOfAnswerForbidsSniffing) {
  StartServer();
  const SResponse stored = Get("/a.png?width=12");
  const SResponse hit = Get("/a.png?width=12");
  CClient client(m_server->Port());
  const SResponse head = client.Send(http::verb::head, "/a.png?width=12");
  const SResponse notModified = client.Send(http::verb::get, "/a.png?width=12", [&](auto& r) {
    r.set(http::field::if_modified_since, hit.Field("Last-Modified"));
  });
  const SResponse info = Get("/a.png?format=json");
  const SResponse missing = Get("/nothing.png");
  const SResponse bad = Get("/a.png?width=0");
  const SResponse refused = client.Send(http::verb::post, "/a.png");
  const SResponse gallery = Get("/");
  const SResponse metrics = Get("/metrics");
  const std::pair<const char*, const SResponse*> answers[] = {
      {"stored", &stored},   {"hit", &hit},        {"head", &head}, {"304", &notModified},
      {"info", &info},       {"404", &missing},    {"400", &bad},   {"405", &refused},
      {"gallery", &gallery}, {"metrics", &metrics}};
  EXPECT_EQ(notModified.status, 304u);
  for (const auto& [name, answer] : answers) {
    EXPECT_EQ(answer->Field("X-Content-Type-Options"), "nosniff") << name << " " << answer->status;
  }
}

TEST_F(ImageServerTest, AnswersCarryDateAndCacheControlAndConditionalGetsAre304) {
  StartServer([](SServerOptions& options) { options.maxAgeSeconds = 120; });
  const SResponse stored = Get("/a.png?width=12");
  const SResponse hit = Get("/a.png?width=12");
  const SResponse missing = Get("/nothing.png");
  for (const SResponse* response : {&stored, &hit, &missing}) {
    EXPECT_EQ(response->Field("Date").size(), 29u) << response->status;
  }
  EXPECT_EQ(stored.Field("Cache-Control"), "public, max-age=120");
  EXPECT_EQ(hit.Field("Cache-Control"), "public, max-age=120");
  EXPECT_EQ(missing.Field("Cache-Control"), "no-store");
  const std::string lastModified = hit.Field("Last-Modified");
  ASSERT_FALSE(lastModified.empty());

  const std::uint64_t conversions = Conversions();
  CClient client(m_server->Port());
  const auto conditional = [&](const std::string& since) {
    return client.Send(http::verb::get, "/a.png?width=99",
                       [&](auto& request) { request.set(http::field::if_modified_since, since); });
  };
  const SResponse notModified = conditional(lastModified);
  EXPECT_EQ(notModified.status, 304u);
  EXPECT_EQ(notModified.body, "");
  EXPECT_EQ(notModified.Field("Last-Modified"), lastModified);
  EXPECT_EQ(Conversions(), conversions);
  EXPECT_EQ(conditional("not a date").status, 200u);

  // A source newer than the client's copy is sent whole.
  const fs::path source = m_root / "a.png";
  fs::last_write_time(source, fs::last_write_time(source) + std::chrono::hours(1));
  EXPECT_EQ(AnswerOnceFresh([&] { return conditional(lastModified); },
                            [](const SResponse& answer) { return answer.status == 200u; })
                .status,
            200u);
}

// The module's own figures reach /metrics beside the server's.
// A source dated before 1970 has the same Last-Modified whoever answers:
// the module from its cache, or the server converting without one; and a
// conditional request with that date is a 304.
TEST_F(ImageServerTest, ASourceFrom1969HasOneLastModifiedFromTheModuleAndTheServer) {
  const timespec times[2] = {{-1, 0}, {-1, 0}};  // 1969-12-31 23:59:59 UTC
  ASSERT_EQ(utimensat(AT_FDCWD, (m_root / "a.png").c_str(), times, 0), 0);
  const std::string expected = "Wed, 31 Dec 1969 23:59:59 GMT";
  StartServer();
  const SResponse stored = Get("/a.png?width=20");
  const SResponse hit = Get("/a.png?width=20");
  ASSERT_EQ(CacheHitsReaching(1), 1u);
  EXPECT_EQ(stored.Field("Last-Modified"), expected);
  EXPECT_EQ(hit.Field("Last-Modified"), expected);
  m_server.reset();
  StartServer([](SServerOptions& options) { options.useModule = false; });
  EXPECT_EQ(Get("/a.png?width=20").Field("Last-Modified"), expected);
  const SResponse notModified =
      CClient(m_server->Port()).Send(http::verb::get, "/a.png?width=20", [&](auto& request) {
        request.set(http::field::if_modified_since, expected);
      });
  EXPECT_EQ(notModified.status, 304u);
}

TEST_F(ImageServerTest, MetricsCarryTheModulesCacheFigures) {
  StartServer();
  ASSERT_EQ(Get("/a.png?width=14").status, 200u);
  ASSERT_EQ(Get("/a.png?width=14").status, 200u);
  const SResponse metrics = Get("/metrics");
  ASSERT_EQ(metrics.status, 200u);
  for (const char* line : {"imagehost_module_cache_entries 1\n",
                           "imagehost_module_cache_inserts_total{result=\"added\"} 1\n",
                           "imagehost_module_cache_budget_bytes "}) {
    EXPECT_NE(metrics.body.find(line), std::string::npos) << line << metrics.body;
  }
  EXPECT_NE(metrics.body.find("imagehost_module_cache_hits_total "), std::string::npos);
  // The module timed the conversion between the server's two passes (a
  // real conversion takes well over the clock's 100 ns), and the hit saved
  // that much again.
  auto seconds = [&](const std::string& name) {
    const std::size_t at = metrics.body.find("\n" + name + " ");
    return at == std::string::npos
               ? -1.0
               : std::strtod(metrics.body.c_str() + at + name.size() + 2, nullptr);
  };
  const double stored = seconds("imagehost_module_cache_stored_cost_seconds");
  EXPECT_GT(stored, 1e-6) << metrics.body;
  EXPECT_EQ(seconds("imagehost_module_cache_time_saved_seconds_total"), stored) << metrics.body;
}

// The start-up lines name the budget and MemoryFull word in force, and say
// plainly when the module found no settings file and where it looked.
TEST_F(ImageServerTest, StartUpLinesGiveTheSettingsInForceAndAMissingFile) {
  const fs::path shipped = QUARVO_SHIPPED_SETTINGS;
  struct SCase {
    const char* name;
    std::function<void(const fs::path& settings)> place;
    const char* note;  // empty: no note expected
    const char* cache;
  };
  const SCase cases[] = {
      {"no file", [](const fs::path&) {},
       " (no file), so it runs on its built-in settings: "
       "budget 32000000 bytes, MemoryFull Refuse (once full, new images are not cached)",
       "; cache budget 32000000 bytes, MemoryFull Refuse (once full, new images are not cached), "
       "0 images)"},
      {"the shipped file", [&](const fs::path& settings) { fs::copy_file(shipped, settings); }, "",
       "; cache budget 1024000000 bytes, MemoryFull EvictLeastValuable, 0 images)"},
      {"a link to the shipped file, as the package installs it",
       [&](const fs::path& settings) { fs::create_symlink(shipped, settings); }, "",
       "; cache budget 1024000000 bytes, MemoryFull EvictLeastValuable, 0 images)"},
      {"a link to a file that is gone",
       [&](const fs::path& settings) {
         fs::create_symlink(settings.parent_path() / "removed.setting", settings);
       },
       " (no file), so it runs on its built-in settings: budget 32000000 bytes, MemoryFull Refuse",
       "; cache budget 32000000 bytes, MemoryFull Refuse"},
  };
  int run = 0;
  for (const SCase& tested : cases) {
    SCOPED_TRACE(tested.name);
    const fs::path folder = m_dir / ("module-" + std::to_string(run++));
    fs::create_directories(folder);
    const fs::path module = folder / "Quarvo.so";
    fs::copy_file(QUARVO_MODULE_FILE, module);
    tested.place(folder / "Quarvo.setting");
    StartServer([&](SServerOptions& options) { options.modulePath = module.string(); });
    const std::string note = m_server->SettingsNote();
    if (tested.note[0] == '\0') {
      EXPECT_EQ(note, "");
    } else {
      EXPECT_EQ(note.rfind("imagehost: the module found no settings at " +
                               (fs::canonical(folder) / "Quarvo.setting").string() + tested.note,
                           0),
                0u)
          << note;
    }
    const std::string description = m_server->Description();
    EXPECT_NE(description.find(tested.cache), std::string::npos) << description;
    m_server.reset();
  }
}

// The start-up line names where the server listens as a URL a browser or
// curl takes, an IPv6 address in brackets.
TEST_F(ImageServerTest, TheListeningLineIsAUrlForEitherAddressFamily) {
  struct SAddressCase {
    const char* address;
    const char* url;
  };
  for (const SAddressCase& tested :
       {SAddressCase{"127.0.0.1", "http://127.0.0.1:"}, SAddressCase{"::1", "http://[::1]:"}}) {
    SCOPED_TRACE(tested.address);
    boost::asio::io_context context;
    boost::system::error_code unusable;
    boost::asio::ip::tcp::acceptor probe(context);
    (void)probe.open(boost::asio::ip::make_address(tested.address).is_v6()
                         ? boost::asio::ip::tcp::v6()
                         : boost::asio::ip::tcp::v4(),
                     unusable);
    if (!unusable) {
      (void)probe.bind({boost::asio::ip::make_address(tested.address), 0}, unusable);
    }
    if (unusable) {
      continue;  // no such address here (a machine without IPv6)
    }
    StartServer([&tested](SServerOptions& options) { options.address = tested.address; });
    const std::string expected = std::string("imagehost: listening on ") + tested.url +
                                 std::to_string(m_server->Port()) + "/ with ";
    EXPECT_EQ(m_server->Description().rfind(expected, 0), 0u) << m_server->Description();
    m_server.reset();
  }
}

// Thread counts not given are the CPUs the server may use, which its
// affinity mask bounds (here two CPUs, set on the thread that starts it),
// and the start-up line says which counts came from there.
TEST_F(ImageServerTest, ThreadCountsNotGivenAreTheCpusTheServerMayUse) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  if (CPU_COUNT(&before) < 2) {
    GTEST_SKIP() << "one CPU: no mask of two to set";
  }
  cpu_set_t two;
  CPU_ZERO(&two);
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &two);
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
  struct SRestore {
    const cpu_set_t& mask;
    ~SRestore() { sched_setaffinity(0, sizeof(mask), &mask); }
  } restore{before};
  // A CPU quota on the tests' cgroup can make it fewer.
  const std::string cpus = std::to_string(UsableCpus());
  ASSERT_LE(UsableCpus(), 2u);

  struct SCountCase {
    unsigned threads;
    unsigned conversionThreads;
    std::string counts;
  };
  for (const SCountCase& tested : {
           SCountCase{0, 0,
                      cpus + " event loops and " + cpus +
                          " conversion threads (each: the CPUs this process may use) in "},
           SCountCase{0, 3,
                      cpus + " event loops (the CPUs this process may use) and 3 conversion "
                             "threads in "},
           SCountCase{3, 0,
                      "3 event loops and " + cpus +
                          " conversion threads (the CPUs this process may use) in "},
           SCountCase{3, 1, "3 event loops and 1 conversion threads in "},
       }) {
    SCOPED_TRACE(std::to_string(tested.threads) + " " + std::to_string(tested.conversionThreads));
    StartServer([&tested](SServerOptions& options) {
      options.threads = tested.threads;
      options.conversionThreads = tested.conversionThreads;
    });
    const std::string description = m_server->Description();
    EXPECT_NE(description.find("/ with " + tested.counts), std::string::npos) << description;
    m_server.reset();
  }
}

}  // namespace
}  // namespace NImageHost

namespace NImageHost {
namespace {

using namespace NTesting;

constexpr char kChromeAccept[] = "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8";
constexpr char kOldFirefoxAccept[] = "image/webp,*/*";
constexpr char kCurlAccept[] = "*/*";

// An auto answer, whoever gives it (the conversion, the module, the 304
// shortcut), says that it depends on Accept; an explicit format's doesn't.
TEST_F(ImageServerTest, AutoAnswersVaryByAcceptOnMissHitHeadAnd304) {
  StartServer();
  struct SAutoCase {
    const char* accept;
    const char* type;
  };
  // (A client choosing AVIF: AutoAvifIsMadeInTheBackground.)
  const SAutoCase cases[] = {
      {kOldFirefoxAccept, "image/webp"}, {kCurlAccept, "image/jpeg"}, {nullptr, "image/jpeg"}};
  CClient client(m_server->Port());
  for (const SAutoCase& tested : cases) {
    SCOPED_TRACE(tested.accept != nullptr ? tested.accept : "no Accept");
    const auto send = [&](http::verb method, const std::string& since = {}) {
      return client.Send(method, "/a.png?format=auto&width=30", [&](auto& request) {
        if (tested.accept != nullptr) {
          request.set(http::field::accept, tested.accept);
        }
        if (!since.empty()) {
          request.set(http::field::if_modified_since, since);
        }
      });
    };
    const SResponse miss = send(http::verb::get);
    const SResponse hit = send(http::verb::get);
    const SResponse head = send(http::verb::head);
    const SResponse notModified = send(http::verb::get, miss.Field("Last-Modified"));
    ASSERT_EQ(miss.status, 200u) << miss.body;
    EXPECT_EQ(hit.body, miss.body);
    EXPECT_EQ(notModified.status, 304u);
    for (const SResponse* response : {&miss, &hit, &head, &notModified}) {
      EXPECT_EQ(response->Field("Vary"), "Accept") << response->status;
    }
    for (const SResponse* response : {&miss, &hit, &head}) {
      EXPECT_EQ(response->Field("Content-Type"), tested.type);
    }
  }
  // Two keys: WebP and the universal answer, each converted once.
  EXPECT_EQ(Conversions(), 2u);
  // Hits: each case's second GET and its HEAD, and the first GET without
  // Accept, which takes the entry curl's made.
  EXPECT_EQ(CacheHitsReaching(7), 7u);

  const auto explicitAnswer = [&] {
    return client.Send(http::verb::get, "/a.png?format=webp&width=30",
                       [](auto& request) { request.set(http::field::accept, kChromeAccept); });
  };
  for (const SResponse& response : {explicitAnswer(), explicitAnswer()}) {
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.Field("Vary"), "");
  }
  // The explicit WebP shares the entry the auto request chose.
  EXPECT_EQ(Conversions(), 2u);
}

// The first visitor whose browser takes AVIF gets the WebP at once, briefly
// cacheable; the AVIF is made behind it, once, and answers from then on.
TEST_F(ImageServerTest, AutoAvifIsMadeInTheBackground) {
  StartServer([](SServerOptions& options) { options.maxAgeSeconds = 3600; });
  CClient client(m_server->Port());
  const auto send = [&] {
    return client.Send(http::verb::get, "/a.png?format=auto&width=30",
                       [](auto& request) { request.set(http::field::accept, kChromeAccept); });
  };
  const SResponse first = send();
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.Field("Content-Type"), "image/webp");
  EXPECT_EQ(first.Field("Cache-Control"), "public, max-age=60");
  EXPECT_EQ(first.Field("Vary"), "Accept");
  const SResponse later = AnswerOnceFresh(
      send, [](const SResponse& answer) { return answer.Field("Content-Type") == "image/avif"; });
  ASSERT_EQ(later.Field("Content-Type"), "image/avif");
  EXPECT_EQ(later.Field("Cache-Control"), "public, max-age=3600");
  EXPECT_EQ(later.Field("Vary"), "Accept");
  const SResponse again = send();
  EXPECT_EQ(again.body, later.body);
  // The WebP and the AVIF, each once, however often the AVIF was asked for
  // while it was made.
  EXPECT_EQ(Conversions(), 2u);
  const SResponse explicitAvif = client.Get("/a.png?format=avif&width=30");
  EXPECT_EQ(explicitAvif.body, later.body);
  EXPECT_EQ(explicitAvif.Field("Vary"), "");
  EXPECT_EQ(Conversions(), 2u);
}

TEST_F(ImageServerTest, FiftyAcceptHeadersMakeAtMostThreeEntries) {
  StartServer();
  const std::vector<std::string> pieces = {
      "image/avif", "image/webp",    "image/png",  "image/*",   "*/*",           "text/html",
      "image/apng", "image/svg+xml", "IMAGE/WEBP", "image/jxl", "video/*;q=0.8", "image/avif;q=0"};
  std::mt19937 random(28);
  CClient client(m_server->Port());
  for (int i = 0; i < 50; ++i) {
    std::string accept;
    const int count = 1 + static_cast<int>(random() % 5);
    for (int piece = 0; piece < count; ++piece) {
      accept +=
          (piece == 0 ? "" : (random() % 2 != 0 ? ", " : ",")) + pieces[random() % pieces.size()];
      if (random() % 3 == 0) {
        accept += ";q=0." + std::to_string(1 + random() % 9);
      }
    }
    const SResponse response =
        client.Send(http::verb::get, "/a.png?format=auto&width=20",
                    [&](auto& request) { request.set(http::field::accept, accept); });
    ASSERT_EQ(response.status, 200u) << accept;
    EXPECT_EQ(response.Field("Vary"), "Accept");
  }
  EXPECT_LE(Conversions(), 3u);
}

}  // namespace
}  // namespace NImageHost
