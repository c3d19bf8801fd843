// Lines written to a pipe (standard output under systemd or a shell pipe
// is one) from several buffers at once, with a slow reader that keeps the
// pipe full: a write larger than the pipe's atomic size could be split by
// another writer's, so every line must still come out whole, once.
#include "imagehost/requests/access_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "imagehost/requests/access_log_buffer.h"

namespace NImageHost {
namespace {

namespace fs = std::filesystem;

TEST(AccessLogFileTest, LinesFromSeveralWritersThroughAFullPipeComeOutWholeOnce) {
  char pattern[] = "/tmp/imagehost-log-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path fifo = fs::path(pattern) / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  std::string received;
  std::thread reader([&] {
    const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char chunk[700];
    ssize_t got = 0;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) {
      received.append(chunk, static_cast<std::size_t>(got));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    close(fd);
  });

  constexpr int kWriters = 4;
  constexpr int kLines = 300;
  const std::string agent(700, 'a');
  {
    std::string error;
    const auto file = CAccessLogFile::Open(fifo.string(), &error);
    ASSERT_TRUE(file) << error;
    std::vector<std::thread> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
      writers.emplace_back([&, writer] {
        CAccessLogBuffer buffer(*file);
        for (int i = 0; i < kLines; ++i) {
          const std::string target = "/w" + std::to_string(writer) + "-" + std::to_string(i);
          SAccessRecord record;
          record.client = "127.0.0.1";
          record.method = "GET";
          record.target = target;
          record.httpVersion = 11;
          record.userAgent = agent;
          record.status = 200;
          buffer.Add(record);
        }
      });  // the buffer's last lines go out as it ends
    }
    for (auto& writer : writers) {
      writer.join();
    }
  }  // the pipe closes: the reader sees its end
  reader.join();
  fs::remove_all(pattern);

  std::map<std::string, int> seen;
  std::size_t start = 0;
  for (std::size_t end = received.find('\n'); end != std::string::npos;
       start = end + 1, end = received.find('\n', start)) {
    const std::string line = received.substr(start, end - start);
    const std::size_t target = line.find("\"GET /w");
    const std::size_t agentAt = line.find("\"" + agent + "\" cache=- wait=- ");
    ASSERT_TRUE(line.rfind("127.0.0.1 - - [", 0) == 0 && target != std::string::npos &&
                agentAt != std::string::npos)
        << line.substr(0, 120);
    ++seen[line.substr(target + 5, line.find(' ', target + 5) - target - 5)];
  }
  EXPECT_EQ(start, received.size());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kLines));
  for (const auto& [target, count] : seen) {
    EXPECT_EQ(count, 1) << target;
  }
}

}  // namespace
}  // namespace NImageHost
