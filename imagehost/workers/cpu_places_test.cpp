// Claims on CPUs: each CPU held by one conversion at most, the thread's own
// first when it is free, none once every allowed CPU is held, and each
// given back exactly once whatever the claim was moved through.
#include "imagehost/workers/cpu_places.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <thread>
#include <utility>
#include <vector>

namespace NImageHost {
namespace {

cpu_set_t Cpus(std::initializer_list<int> cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : cpus) {
    CPU_SET(static_cast<std::size_t>(cpu), &set);
  }
  return set;
}

TEST(CpuPlacesTest, EachAllowedCpuIsHeldOnceAndGivenBack) {
  CCpuPlaces places;
  const cpu_set_t allowed = Cpus({1, 2, 5});
  std::vector<CCpuClaim> claims;
  claims.push_back(places.Claim(2, allowed));
  claims.push_back(places.Claim(2, allowed));  // 2 is held: the next free after it
  claims.push_back(places.Claim(2, allowed));  // and past the end, round to the start
  EXPECT_EQ(claims[0].Cpu(), 2);
  EXPECT_EQ(claims[1].Cpu(), 5);
  EXPECT_EQ(claims[2].Cpu(), 1);
  EXPECT_EQ(places.Claim(2, allowed).Cpu(), -1) << "every allowed CPU is held";
  EXPECT_EQ(places.Claim(0, Cpus({0})).Cpu(), 0) << "a CPU no claim holds";

  claims[1] = CCpuClaim();  // 5 given back
  EXPECT_EQ(places.Claim(1, allowed).Cpu(), 5);
}

TEST(CpuPlacesTest, AMovedClaimGivesItsCpuBackOnce) {
  CCpuPlaces places;
  const cpu_set_t allowed = Cpus({3});
  {
    CCpuClaim first = places.Claim(3, allowed);
    CCpuClaim second = std::move(first);
    EXPECT_EQ(first.Cpu(), -1);
    EXPECT_EQ(second.Cpu(), 3);
    CCpuClaim third;
    third = std::move(second);
    EXPECT_EQ(places.Claim(3, allowed).Cpu(), -1);
  }
  CCpuClaim again = places.Claim(3, allowed);
  EXPECT_EQ(again.Cpu(), 3);
  // Assigning over a claim gives its own CPU back first.
  again = places.Claim(3, allowed);
  EXPECT_EQ(again.Cpu(), -1);
  EXPECT_EQ(places.Claim(3, allowed).Cpu(), 3);
}

// A conversion's thread confined to a CPU (the server under taskset or a
// cpuset) claims that CPU and no other: none once it is held.
TEST(CpuPlacesTest, AThreadClaimsOnlyCpusOfItsAffinityMask) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  int last = CPU_SETSIZE - 1;
  while (!CPU_ISSET(static_cast<std::size_t>(last), &allowed)) {
    --last;
  }
  CCpuPlaces places;
  std::thread confined([&] {
    const cpu_set_t only = Cpus({last});
    ASSERT_EQ(sched_setaffinity(0, sizeof(only), &only), 0);
    const CCpuClaim first = places.ClaimForThisThread();
    EXPECT_EQ(first.Cpu(), last);
    EXPECT_EQ(places.ClaimForThisThread().Cpu(), -1) << "no CPU outside the mask";
  });
  confined.join();
}

TEST(CpuPlacesTest, APinnedProcessRunsOnItsCpuAlone) {
  CCpuPlaces places;
  const CCpuClaim claim = places.ClaimForThisThread();
  ASSERT_GE(claim.Cpu(), 0);
  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(claim.Pin(child));
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(child, sizeof(allowed), &allowed), 0);
  EXPECT_EQ(CPU_COUNT(&allowed), 1);
  EXPECT_TRUE(CPU_ISSET(static_cast<std::size_t>(claim.Cpu()), &allowed));
  EXPECT_FALSE(CCpuClaim().Pin(child)) << "no CPU: nothing to pin to";
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
}

}  // namespace
}  // namespace NImageHost
