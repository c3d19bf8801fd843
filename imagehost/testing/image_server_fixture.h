// The loopback fixture of the server tests: a temporary root with a PNG, a
// JPEG in a subfolder and an image beside the root that no request may
// reach; a server on an ephemeral port with the module built beside it; and
// a keep-alive client. Test programs only.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "imagehost/image_server.h"
#include "imagehost/tools/sample_images.h"

namespace NImageHost {
namespace NTesting {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

struct SResponse {
  unsigned status = 0;
  std::map<std::string, std::string> fields;
  std::string body;
  bool keepAlive = false;

  Bytes BodyBytes() const { return Bytes(body.begin(), body.end()); }
  std::string Field(const std::string& name) const {
    const auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
  }
};

// One keep-alive client connection.
class CClient {
 public:
  // from: the loopback address the client connects from (any of 127/8).
  explicit CClient(std::uint16_t port, const char* from = nullptr) : m_socket(m_io) {
    if (from != nullptr) {
      m_socket.open(tcp::v4());
      m_socket.bind(tcp::endpoint(net::ip::make_address(from), 0));
    }
    m_socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  }

  SResponse Send(http::verb method, const std::string& target,
                 const std::function<void(http::request<http::string_body>&)>& edit = {}) {
    http::request<http::string_body> request(method, target, 11);
    request.set(http::field::host, "127.0.0.1");
    if (edit) {
      edit(request);
    }
    request.prepare_payload();
    http::write(m_socket, request);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(method == http::verb::head);
    http::read(m_socket, m_buffer, parser);
    SResponse response;
    response.status = parser.get().result_int();
    for (const auto& field : parser.get()) {
      response.fields[std::string(field.name_string())] = std::string(field.value());
    }
    response.body = parser.get().body();
    response.keepAlive = parser.get().keep_alive();
    return response;
  }

  SResponse Get(const std::string& target) { return Send(http::verb::get, target); }

 private:
  net::io_context m_io;
  tcp::socket m_socket;
  beast::flat_buffer m_buffer;
};

inline void WriteFile(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(file.good()) << path;
}

inline Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// A change to a source reaches the server as a notification read on a
// thread of its own, so an answer is fresh soon after the change rather
// than at once (within --source-check-interval at worst): asks until fresh
// says the answer is, or 2 s have passed, and gives the last answer.
template <class Ask, class Fresh>
auto AnswerOnceFresh(const Ask& ask, const Fresh& fresh) -> decltype(ask()) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto answer = ask();
  while (!fresh(answer) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    answer = ask();
  }
  return answer;
}

class ImageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/imagehost-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    m_root = m_dir / "root";
    m_png = MakeSampleImage(120, 80, EImageFormat::kPng, 1);
    m_jpeg = MakeSampleImage(200, 200, EImageFormat::kJpeg, 2);
    ASSERT_FALSE(m_png.empty());
    ASSERT_FALSE(m_jpeg.empty());
    WriteFile(m_root / "a.png", m_png);
    WriteFile(m_root / "sub" / "b.jpg", m_jpeg);
    // What no request may reach: a valid image beside the root.
    WriteFile(m_dir / "outside" / "secret.png", MakeSampleImage(30, 30, EImageFormat::kPng, 9));
  }

  void TearDown() override {
    m_server.reset();
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }

  void StartServer(const std::function<void(SServerOptions&)>& edit = {}) {
    SServerOptions options;
    options.root = m_root.string();
    options.port = 0;
    options.threads = 4;
    options.modulePath = QUARVO_MODULE_FILE;
    // This test program is no server: the workers are the tests' own.
    options.workerProgram = QUARVO_TEST_WORKER;
    options.accessLog.clear();
    if (edit) {
      edit(options);
    }
    m_server = std::make_unique<CImageServer>(options);
    std::string error;
    ASSERT_TRUE(m_server->Start(&error)) << error;
    m_server->RunThreads();
  }

  SResponse Get(const std::string& target) { return CClient(m_server->Port()).Get(target); }
  std::uint64_t Conversions() const { return m_server->Counters().conversions; }

  // The server counts a hit after the module has written the response, so
  // the client can see the response first: wait (boundedly) for the count.
  std::uint64_t CacheHitsReaching(std::uint64_t expected) const {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (CacheHits() < expected && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return CacheHits();
  }

  std::uint64_t CacheHits() const {
    return m_server->Counters().requestsByCache[static_cast<std::size_t>(ECacheOutcome::kHit)];
  }

  fs::path m_dir;
  fs::path m_root;
  Bytes m_png;
  Bytes m_jpeg;
  std::unique_ptr<CImageServer> m_server;
};

}  // namespace NTesting
}  // namespace NImageHost
