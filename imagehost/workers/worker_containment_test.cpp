// A conversion worker that fails, whatever the way, costs its request one
// answer: the server, its other conversions and its cache go on. The
// failures come from the tests' worker program (testing/test_worker_main.cpp),
// which fails as a source's bytes ask.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "imagehost/testing/image_server_fixture.h"
#include "imagehost/workers/conversion_worker.h"
#include "imagehost/workers/worker_confinement.h"

namespace NImageHost {
namespace NTesting {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Liveness only: far above what any of these takes.
constexpr auto kPromptly = std::chrono::seconds(20);

struct SFaultCase {
  const char* fault;
  unsigned status;
  EWorkerFailure cause;
};

std::ostream& operator<<(std::ostream& out, const SFaultCase& fault) {
  return out << fault.fault;
}

class WorkerContainmentTest : public ImageServerTest,
                              public ::testing::WithParamInterface<SFaultCase> {
 protected:
  std::uint64_t Failures(EWorkerFailure cause) const {
    const SCounterSnapshot counters = m_server->Counters();
    for (std::size_t i = 0; i < kCountedWorkerFailures.size(); ++i) {
      if (kCountedWorkerFailures[i] == cause) {
        return counters.workerFailures[i];
      }
    }
    return 0;
  }
};

TEST_P(WorkerContainmentTest, FailingWorkerCostsOneAnswerAndIsReplaced) {
  const SFaultCase& fault = GetParam();
  if (fault.cause == EWorkerFailure::kMemory && SanitizerBuild()) {
    GTEST_SKIP() << "sanitizer builds run their workers without the memory bound";
  }
  WriteFile(m_root / "fault.png", Text(std::string("quarvo-fault:") + fault.fault));
  StartServer([&fault](SServerOptions& options) {
    // One worker: the next conversion can only work if it was replaced.
    options.conversionThreads = 1;
    // Short for the hang only: on a loaded machine the others may be slow.
    options.conversionTimeout =
        fault.cause == EWorkerFailure::kTimeout ? milliseconds(1000) : milliseconds(30000);
    options.maxConversionBytes = 64u * 1000u * 1000u;
  });
  ASSERT_EQ(Get("/a.png?width=40").status, 200u);

  const SResponse failed = Get("/fault.png?width=40");
  EXPECT_EQ(failed.status, fault.status) << failed.body;
  if (fault.status == 503) {
    EXPECT_FALSE(failed.Field("Retry-After").empty());
  } else {
    EXPECT_EQ(failed.body, "the image could not be decoded\n");
  }
  EXPECT_EQ(Failures(fault.cause), 1u);

  // The cached entry survived, and the replacement converts.
  EXPECT_EQ(Get("/a.png?width=40").status, 200u);
  EXPECT_EQ(CacheHitsReaching(1), 1u);
  const SResponse converted = Get("/sub/b.jpg?width=30&format=png");
  EXPECT_EQ(converted.status, 200u);
  EXPECT_EQ(converted.Field("Content-Type"), "image/png");

  const auto start = Clock::now();
  m_server->Stop();
  EXPECT_LT(Clock::now() - start, kPromptly);
}

INSTANTIATE_TEST_SUITE_P(Faults, WorkerContainmentTest,
                         ::testing::Values(SFaultCase{"crash", 422, EWorkerFailure::kCrash},
                                           SFaultCase{"hang", 503, EWorkerFailure::kTimeout},
                                           SFaultCase{"allocate", 422, EWorkerFailure::kMemory},
                                           SFaultCase{"open", 422, EWorkerFailure::kConfinement},
                                           SFaultCase{"socket", 422, EWorkerFailure::kConfinement}),
                         [](const ::testing::TestParamInfo<SFaultCase>& test) {
                           return std::string(test.param.fault);
                         });

// The pids of this process's children.
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  std::ifstream list("/proc/self/task/" + std::to_string(getpid()) + "/children");
  for (pid_t pid = 0; list >> pid;) {
    children.push_back(pid);
  }
  // Threads other than the main one have their own children lists.
  DIR* tasks = opendir("/proc/self/task");
  for (dirent* entry = tasks ? readdir(tasks) : nullptr; entry != nullptr; entry = readdir(tasks)) {
    if (entry->d_name[0] == '.' || std::to_string(getpid()) == entry->d_name) {
      continue;
    }
    std::ifstream more(std::string("/proc/self/task/") + entry->d_name + "/children");
    for (pid_t pid = 0; more >> pid;) {
      children.push_back(pid);
    }
  }
  if (tasks != nullptr) {
    closedir(tasks);
  }
  return children;
}

std::vector<std::string> OpenDescriptors(pid_t pid) {
  std::vector<std::string> open;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(folder.c_str());
  for (dirent* entry = fds ? readdir(fds) : nullptr; entry != nullptr; entry = readdir(fds)) {
    if (entry->d_name[0] != '.') {
      open.emplace_back(entry->d_name);
    }
  }
  if (fds != nullptr) {
    closedir(fds);
  }
  std::sort(open.begin(), open.end());
  return open;
}

TEST_F(ImageServerTest, WorkersHoldOnlyTheirSocketAndEndWithTheServer) {
  StartServer([](SServerOptions& options) { options.conversionThreads = 2; });
  ASSERT_EQ(Get("/a.png?width=40").status, 200u);
  const std::vector<pid_t> workers = Children();
  ASSERT_EQ(workers.size(), 2u);
  // The standard three, and the socket. A worker may still be starting (its
  // libraries are opened, then closed) or may not yet have closed the result
  // it just sent; an inherited descriptor never goes, so waiting a little
  // tells the two apart.
  const std::vector<std::string> expected{"0", "1", "2", "3"};
  for (const pid_t worker : workers) {
    std::vector<std::string> open = OpenDescriptors(worker);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (open != expected && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(milliseconds(20));
      open = OpenDescriptors(worker);
    }
    EXPECT_EQ(open, expected);
    // The conversions' CPU yields to the event loops (from a test run
    // already nicer than that, the worker stays as nice as it was born).
    // A worker still starting may not have lowered it yet.
    const int nice = std::max(kConversionNiceness, getpriority(PRIO_PROCESS, 0));
    int workerNice = getpriority(PRIO_PROCESS, static_cast<id_t>(worker));
    while (workerNice != nice && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(milliseconds(20));
      workerNice = getpriority(PRIO_PROCESS, static_cast<id_t>(worker));
    }
    EXPECT_EQ(workerNice, nice);
  }
  m_server->Stop();
  EXPECT_TRUE(Children().empty());
}

TEST_F(ImageServerTest, StopKillsAWorkerThatHangs) {
  WriteFile(m_root / "hang.png", Text("quarvo-fault:hang"));
  StartServer([](SServerOptions& options) {
    options.conversionTimeout = milliseconds(600000);
    options.shutdownTimeout = milliseconds(200);
  });
  auto answer = std::async(std::launch::async, [this] {
    try {
      return Get("/hang.png?width=40").status;
    } catch (const std::exception&) {
      return 0u;  // the connection closed unanswered: also an end
    }
  });
  const auto giveUp = Clock::now() + kPromptly;
  while (m_server->Counters().conversionsRunning == 0 && Clock::now() < giveUp) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ(m_server->Counters().conversionsRunning, 1);
  const auto start = Clock::now();
  m_server->Stop();
  EXPECT_LT(Clock::now() - start, kPromptly);
  ASSERT_EQ(answer.wait_for(kPromptly), std::future_status::ready);
  const unsigned status = answer.get();
  EXPECT_TRUE(status == 503 || status == 0) << status;
  EXPECT_TRUE(Children().empty());
}

// A source written in place while it is read is read again; what is
// answered and cached is one version of it, never parts of two.
TEST_F(ImageServerTest, SourceChangedWhileReadIsReadAgain) {
  const Bytes rewritten = MakeSampleImage(90, 60, EImageFormat::kPng, 7);
  std::atomic<unsigned> rewrites{1};
  StartServer([&](SServerOptions& options) {
    options.testHooks.afterConversionRead = [&](unsigned) {
      if (rewrites.load() > 0) {
        rewrites.fetch_sub(1);
        std::ofstream(m_root / "a.png", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(rewritten.data()),
                   static_cast<std::streamsize>(rewritten.size()));
      }
    };
  });
  const SResponse retried = Get("/a.png?format=png");
  ASSERT_EQ(retried.status, 200u) << retried.body;
  EXPECT_EQ(Conversions(), 2u);
  // The answer is the new version whole: what a request for it now gets.
  const SResponse fresh = Get("/a.png?format=png");
  ASSERT_EQ(fresh.status, 200u);
  EXPECT_EQ(retried.body, fresh.body);
}

TEST_F(ImageServerTest, SourceThatKeepsChangingIsAnswered503AndNotCached) {
  std::atomic<unsigned> rewrites{2};
  std::atomic<unsigned> seed{20};
  StartServer([&](SServerOptions& options) {
    options.testHooks.afterConversionRead = [&](unsigned) {
      if (rewrites.load() > 0) {
        rewrites.fetch_sub(1);
        WriteFile(m_root / "a.png",
                  MakeSampleImage(100 + static_cast<int>(seed.load()), 70, EImageFormat::kPng,
                                  static_cast<int>(seed.load())));
        ++seed;
      }
    };
  });
  const SResponse changing = Get("/a.png?width=50");
  EXPECT_EQ(changing.status, 503u);
  EXPECT_FALSE(changing.Field("Retry-After").empty());
  EXPECT_EQ(Conversions(), 2u);
  // Nothing was stored: once the file holds still it is converted afresh.
  const SResponse settled = Get("/a.png?width=50");
  EXPECT_EQ(settled.status, 200u);
  EXPECT_EQ(Conversions(), 3u);
  EXPECT_EQ(CacheHits(), 0u);
}

}  // namespace
}  // namespace NTesting
}  // namespace NImageHost
