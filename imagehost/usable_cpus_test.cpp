// The CPUs the server's thread counts default to: a thread's affinity mask
// counted, a cpu.max quota rounded up, and the least quota on the way up a
// cgroup tree.
#include "imagehost/usable_cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace NImageHost {
namespace {

namespace fs = std::filesystem;

TEST(UsableCpusTest, CpuMaxIsItsQuotaOverItsPeriodRoundedUp) {
  const struct {
    const char* text;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2u},
      {"150000 100000\n", 2u},
      {"100000 100000", 1u},
      {"1000 100000\n", 1u},  // a small share still gets a thread
      {"0 100000\n", 1u},
      {"400000 50000\n", 8u},
      {"18446744073709551615 1\n", 65536u},  // no overflow: the most there can be
      {"", std::nullopt},
      {"100000\n", std::nullopt},
      {"100000 0\n", std::nullopt},
      {"-100000 100000\n", std::nullopt},
      {"1e5 100000\n", std::nullopt},
      {"200000 100000 7\n", std::nullopt},
  };
  for (const auto& example : cases) {
    EXPECT_EQ(CpuMaxCpus(example.text), example.cpus) << "'" << example.text << "'";
  }
}

// Runs check on a thread of its own whose mask is the first count CPUs
// this process may use; false if there are not that many.
template <typename Check>
bool OnCpus(int count, Check check) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0 || CPU_COUNT(&allowed) < count) {
    return false;
  }
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&chosen) < count; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
    }
  }
  std::thread thread([&] {
    ASSERT_EQ(sched_setaffinity(0, sizeof(chosen), &chosen), 0);
    check();
  });
  thread.join();
  return true;
}

TEST(UsableCpusTest, TheAffinityMaskBoundsTheCount) {
  ASSERT_TRUE(OnCpus(1, [] {
    EXPECT_EQ(AffinityCpus(), 1u);
    EXPECT_EQ(UsableCpus(), 1u);
  }));
  const bool two = OnCpus(2, [] {
    EXPECT_EQ(AffinityCpus(), 2u);
    // A quota of one CPU on this test's cgroup would make it 1.
    const std::optional<unsigned> quota = CgroupQuotaCpus();
    EXPECT_EQ(UsableCpus(), quota && *quota < 2 ? 1u : 2u);
  });
  if (!two) {
    GTEST_SKIP() << "one CPU: no mask of two to set";
  }
}

class CgroupQuotaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "usable-cpus-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_outside = pattern;
  }
  void TearDown() override { fs::remove_all(m_outside); }

  // A folder laid out as a cgroup is, with cpu.max if one is given.
  fs::path Group(const fs::path& relative, const char* cpuMax = nullptr) {
    const fs::path folder = m_outside / relative;
    fs::create_directories(folder);
    std::ofstream(folder / "cgroup.controllers") << "cpu memory pids\n";
    if (cpuMax != nullptr) {
      std::ofstream(folder / "cpu.max") << cpuMax;
    }
    return folder;
  }

  // Holds the tree; not a cgroup itself, so the walk ends below it.
  fs::path m_outside;
};

TEST_F(CgroupQuotaTest, TheLeastQuotaOnTheWayUpHolds) {
  Group("root");
  Group("root/system.slice", "300000 100000\n");
  // A cgroup the cpu controller isn't handed to has no cpu.max: the quota
  // above it still bounds it.
  Group("root/system.slice/imagehost.service");
  const fs::path server = Group("root/system.slice/imagehost.service/server", "max 100000\n");
  EXPECT_EQ(CgroupQuotaCpusFrom(server.string()), 3u);

  Group("root/system.slice/imagehost.service", "150000 100000\n");
  EXPECT_EQ(CgroupQuotaCpusFrom(server.string()), 2u);

  // Above the cgroup tree nothing counts, whatever files it has.
  std::ofstream(m_outside / "cpu.max") << "100000 100000\n";
  EXPECT_EQ(CgroupQuotaCpusFrom(server.string()), 2u);
}

TEST_F(CgroupQuotaTest, NoQuotaAnywhereIsNone) {
  Group("root");
  Group("root/user.slice");
  const fs::path leaf = Group("root/user.slice/session", "max 100000\n");
  EXPECT_EQ(CgroupQuotaCpusFrom(leaf.string()), std::nullopt);
  EXPECT_EQ(CgroupQuotaCpusFrom(""), std::nullopt) << "no cgroup v2 folder";
  EXPECT_EQ(CgroupQuotaCpusFrom((m_outside / "missing").string()), std::nullopt);
}

}  // namespace
}  // namespace NImageHost
