// A server restarted on the same module folder, whose settings name a
// snapshot file: it stops the way SIGTERM stops it, and the next server on
// that folder answers what the first one converted from its cache, byte for
// byte, without converting; a source changed in between is converted again.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "imagehost/testing/image_server_fixture.h"

namespace NImageHost {
namespace {

using namespace NTesting;

// A server that runs until a signal, as main runs it: RunUntilSignal on a
// thread of its own, which blocks the stop signals as main does.
class CSignalledServer {
 public:
  CSignalledServer(const fs::path& root, const fs::path& module) {
    SServerOptions options;
    options.root = root.string();
    options.port = 0;
    options.threads = 2;
    options.modulePath = module.string();
    options.workerProgram = QUARVO_TEST_WORKER;
    options.accessLog.clear();
    m_server = std::make_unique<CImageServer>(options);
    std::string error;
    m_started = m_server->Start(&error);
    EXPECT_TRUE(m_started) << error;
    if (m_started) {
      m_waiting = std::thread([this] {
        BlockStopSignals();
        m_server->RunUntilSignal();
      });
    }
  }
  ~CSignalledServer() { Terminate(); }
  CSignalledServer(const CSignalledServer&) = delete;
  CSignalledServer& operator=(const CSignalledServer&) = delete;

  bool Started() const { return m_started; }
  CImageServer& Server() { return *m_server; }
  SResponse Get(const std::string& target) { return CClient(m_server->Port()).Get(target); }

  // SIGTERM to the waiting thread; returns once the server has stopped and
  // the module's Unloaded has run.
  void Terminate() {
    if (m_waiting.joinable()) {
      EXPECT_EQ(pthread_kill(m_waiting.native_handle(), SIGTERM), 0);
      m_waiting.join();
    }
  }

 private:
  std::unique_ptr<CImageServer> m_server;
  std::thread m_waiting;
  bool m_started = false;
};

// The value of a /metrics line NAME, or -1 when there is none.
double Metric(const std::string& metrics, const std::string& name) {
  const std::string start = "imagehost_" + name + " ";
  for (std::size_t at = 0; at < metrics.size();) {
    const std::size_t end = metrics.find('\n', at);
    const std::string line = metrics.substr(at, end - at);
    if (line.rfind(start, 0) == 0) {
      return std::stod(line.substr(start.size()));
    }
    if (end == std::string::npos) {
      break;
    }
    at = end + 1;
  }
  return -1;
}

TEST_F(ImageServerTest, ARestartedServerAnswersWhatItHadStoredFromItsSnapshot) {
  const fs::path folder = m_dir / "module";
  fs::create_directories(folder);
  const fs::path module = folder / "Quarvo.so";
  fs::copy_file(QUARVO_MODULE_FILE, module);
  std::ofstream(folder / "Quarvo.setting")
      << "<Quarvo><MemoryMax>200</MemoryMax><MemoryFull>EvictLeastValuable</MemoryFull>"
         "<SnapshotFile>state/cache.snapshot</SnapshotFile></Quarvo>";
  fs::create_directories(folder / "state");
  const fs::path snapshot = folder / "state" / "cache.snapshot";

  // Kept: their sources stay as they were across the restart.
  const std::vector<std::string> kept = {
      "/sub/b.jpg?format=jpeg&width=64&quality=80", "/sub/b.jpg?format=png&width=150",
      "/sub/b.jpg?format=webp&width=90", "/sub/b.jpg?format=bmp", "/sub/b.jpg?format=gif&width=33"};
  // Changed: its source is replaced while the server is down.
  const std::string changed = "/a.png?format=jpeg&width=100";

  std::map<std::string, std::string> before;
  {
    CSignalledServer first(m_root, module);
    ASSERT_TRUE(first.Started());
    for (const std::string& target : kept) {
      const SResponse response = first.Get(target);
      ASSERT_EQ(response.status, 200u) << target << ": " << response.body;
      before[target] = response.body;
    }
    const SResponse response = first.Get(changed);
    ASSERT_EQ(response.status, 200u) << response.body;
    before[changed] = response.body;
    EXPECT_FALSE(fs::exists(snapshot)) << "written before the server stopped";
    first.Terminate();
  }
  ASSERT_TRUE(fs::exists(snapshot));
  struct stat status {};
  ASSERT_EQ(stat(snapshot.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // Another picture at the same path, a second later (the source time has
  // whole seconds on some file systems).
  WriteFile(m_root / "a.png", MakeSampleImage(120, 80, EImageFormat::kPng, 7));
  const auto later = fs::last_write_time(m_root / "a.png") + std::chrono::seconds(2);
  fs::last_write_time(m_root / "a.png", later);

  CSignalledServer second(m_root, module);
  ASSERT_TRUE(second.Started());
  const SResponse metrics = second.Get("/metrics");
  ASSERT_EQ(metrics.status, 200u);
  EXPECT_EQ(Metric(metrics.body, "module_cache_restored_entries"),
            static_cast<double>(kept.size() + 1))
      << metrics.body;
  EXPECT_GT(Metric(metrics.body, "module_cache_restored_bytes"), 0) << metrics.body;
  EXPECT_EQ(Metric(metrics.body, "module_cache_entries"), static_cast<double>(kept.size() + 1));

  for (const std::string& target : kept) {
    const SResponse response = second.Get(target);
    ASSERT_EQ(response.status, 200u) << target;
    EXPECT_TRUE(response.body == before[target]) << target << ": not the same bytes";
  }
  const auto hits = [&] {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::uint64_t count = 0;
    while (std::chrono::steady_clock::now() < giveUp) {
      count =
          second.Server().Counters().requestsByCache[static_cast<std::size_t>(ECacheOutcome::kHit)];
      if (count >= kept.size()) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return count;
  };
  EXPECT_EQ(hits(), kept.size());
  EXPECT_EQ(second.Server().Counters().conversions, 0u);

  // The restored entry for the old picture is never answered for the new one.
  const SResponse converted = second.Get(changed);
  ASSERT_EQ(converted.status, 200u);
  EXPECT_FALSE(converted.body == before[changed]) << "the old picture's answer came back";
  EXPECT_EQ(second.Server().Counters().conversions, 1u);
}

}  // namespace
}  // namespace NImageHost
