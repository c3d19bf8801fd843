// The access log of a running server, written to a file: lines made on
// several event loops at once come out whole, each exactly once, as
// Combined Log Format lines; SIGHUP moves the log to a fresh file at the
// same path.
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "imagehost/testing/image_server_fixture.h"

namespace NImageHost {
namespace {

using namespace NTesting;

const std::regex kCombined(
    R"re(^127\.0\.0\.1 - - \[\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} \+0000\] )re"
    R"re("GET (\S+) HTTP/1\.1" (\d{3}) \d+ "-" "([^"]*)")re"
    R"re( cache=(hit|stored|miss|off|-) wait=(own|shared|-) conv_ms=(\d+\.\d|-) total_ms=\d+\.\d$)re");

std::vector<std::string> Lines(const fs::path& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Waits (boundedly: lines go out within about a second) until the file
// holds a line naming target.
bool WaitForLine(const fs::path& path, const std::string& target) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < giveUp) {
    for (const std::string& line : Lines(path)) {
      if (line.find("\"GET " + target + " ") != std::string::npos) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(ImageServerTest, LinesFromEveryLoopAtOnceComeOutWholeAndOnceEach) {
  const fs::path log = m_dir / "access.log";
  StartServer([&](SServerOptions& options) { options.accessLog = log.string(); });
  // Long lines (a long user agent), so that two writes mixing would show;
  // each request on a connection of its own, so that the kernel spreads
  // them over the four loops.
  constexpr int kClients = 8;
  constexpr int kRequests = 60;
  const std::string padding(200, 'p');
  const std::string agent(500, 'u');
  std::vector<std::thread> clients;
  std::atomic<int> notFound{0};
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      for (int i = 0; i < kRequests; ++i) {
        const std::string target =
            "/missing-" + std::to_string(client) + "-" + std::to_string(i) + padding + ".png";
        const auto withAgent = [&](http::request<http::string_body>& request) {
          request.set(http::field::user_agent, agent + target);
        };
        if (CClient(m_server->Port()).Send(http::verb::get, target, withAgent).status == 404) {
          ++notFound;
        }
      }
    });
  }
  for (auto& client : clients) {
    client.join();
  }
  EXPECT_EQ(Get("/a.png?width=16").status, 200u);
  EXPECT_EQ(Get("/a.png?width=16").status, 200u);
  m_server->Stop();  // what the loops hold goes out now

  std::map<std::string, int> seen;
  std::vector<std::string> outcomes;
  for (const std::string& line : Lines(log)) {
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(line, parts, kCombined)) << line.substr(0, 300);
    ++seen[parts[1]];
    if (parts[1] == "/a.png?width=16") {
      outcomes.push_back(parts[4].str() + " " + parts[5].str() + " " +
                         (parts[6] == "-" ? "-" : "ms"));
    } else {
      EXPECT_EQ(parts[3], agent + parts[1].str());
    }
  }
  EXPECT_EQ(notFound.load(), kClients * kRequests);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kClients * kRequests + 1));
  for (const auto& [target, count] : seen) {
    EXPECT_EQ(count, target == "/a.png?width=16" ? 2 : 1) << target.substr(0, 40);
  }
  // Loops write their lines in turn, so lines of different loops can come
  // out of order.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"hit - -", "stored own ms"}));
}

TEST_F(ImageServerTest, SighupMovesTheLogToAFreshFileAtTheSamePath) {
  const fs::path log = m_dir / "access.log";
  const fs::path rotated = m_dir / "access.log.1";
  SServerOptions options;
  options.root = m_root.string();
  options.port = 0;
  options.threads = 2;
  options.modulePath = QUARVO_MODULE_FILE;
  options.accessLog = log.string();
  CImageServer server(options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  // The signals go to the waiting thread alone, which blocks them as
  // RunUntilSignal asks.
  std::thread waiting([&server] {
    BlockStopSignals();
    server.RunUntilSignal();
  });
  const auto send = [&](int signal) {
    ASSERT_EQ(pthread_kill(waiting.native_handle(), signal), 0);
  };

  EXPECT_EQ(CClient(server.Port()).Get("/a.png?width=8").status, 200u);
  ASSERT_TRUE(WaitForLine(log, "/a.png?width=8"));
  fs::rename(log, rotated);
  send(SIGHUP);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(log) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(log));
  EXPECT_EQ(CClient(server.Port()).Get("/a.png?width=9").status, 200u);
  EXPECT_TRUE(WaitForLine(log, "/a.png?width=9"));
  send(SIGTERM);
  waiting.join();

  const std::vector<std::string> before = Lines(rotated);
  const std::vector<std::string> after = Lines(log);
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(before[0].find("/a.png?width=8 "), std::string::npos);
  EXPECT_NE(after[0].find("/a.png?width=9 "), std::string::npos);
}

}  // namespace
}  // namespace NImageHost
