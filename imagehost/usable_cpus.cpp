#include "imagehost/usable_cpus.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "imagehost/workers/worker_cgroup.h"

namespace NImageHost {
namespace {

// The most CPUs a mask is asked for: far beyond any machine Linux runs on.
constexpr int kMostCpus = 1 << 16;

struct SCpuSetFree {
  void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

// The calling thread's mask's CPU count; 0 if it can't be read. A mask of
// cpu_set_t's fixed size is refused (EINVAL) where the kernel counts more
// possible CPUs than it holds, so the mask grows until the kernel's fits.
int MaskCpus() {
  for (int cpus = CPU_SETSIZE; cpus <= kMostCpus; cpus *= 2) {
    const std::unique_ptr<cpu_set_t, SCpuSetFree> set(CPU_ALLOC(static_cast<std::size_t>(cpus)));
    if (set == nullptr) {
      return 0;
    }
    const std::size_t size = CPU_ALLOC_SIZE(static_cast<std::size_t>(cpus));
    CPU_ZERO_S(size, set.get());
    if (sched_getaffinity(0, size, set.get()) == 0) {
      return CPU_COUNT_S(size, set.get());
    }
    if (errno != EINVAL) {
      return 0;
    }
  }
  return 0;
}

bool ParseCount(std::string_view text, std::uint64_t* value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

}  // namespace

unsigned AffinityCpus() {
  const int cpus = MaskCpus();
  if (cpus > 0) {
    return static_cast<unsigned>(cpus);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<unsigned> CpuMaxCpus(std::string_view cpuMax) {
  std::istringstream words{std::string(cpuMax)};
  std::string quotaWord;
  std::string periodWord;
  std::string extra;
  if (!(words >> quotaWord >> periodWord) || words >> extra || quotaWord == "max") {
    return std::nullopt;
  }
  std::uint64_t quota = 0;
  std::uint64_t period = 0;
  if (!ParseCount(quotaWord, &quota) || !ParseCount(periodWord, &period) || period == 0) {
    return std::nullopt;
  }
  // Written this way, the sum can't overflow however large the quota.
  const std::uint64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::clamp<std::uint64_t>(cpus, 1, kMostCpus));
}

std::optional<unsigned> CgroupQuotaCpusFrom(std::string folder) {
  // A quota on any cgroup above this one bounds it as well, and a cgroup
  // whose parent doesn't hand it the cpu controller has no cpu.max of its
  // own: the walk goes on up while the folder is a cgroup (every one, the
  // root too, has a cgroup.controllers).
  std::optional<unsigned> least;
  while (!folder.empty() && access((folder + "/cgroup.controllers").c_str(), F_OK) == 0) {
    std::string cpuMax;
    if (ReadControlText(folder + "/cpu.max", &cpuMax)) {
      if (const std::optional<unsigned> cpus = CpuMaxCpus(cpuMax)) {
        least = least ? std::min(*least, *cpus) : *cpus;
      }
    }
    const std::size_t slash = folder.find_last_of('/');
    folder.erase(slash == std::string::npos ? 0 : slash);
  }
  return least;
}

std::optional<unsigned> CgroupQuotaCpus() {
  std::string cgroupText;
  std::string mountInfo;
  if (!ReadControlText("/proc/self/cgroup", &cgroupText) ||
      !ReadControlText("/proc/self/mountinfo", &mountInfo)) {
    return std::nullopt;
  }
  std::string why;
  return CgroupQuotaCpusFrom(CgroupFolderOf(cgroupText, mountInfo, &why));
}

unsigned UsableCpus() {
  const unsigned affinity = AffinityCpus();
  const std::optional<unsigned> quota = CgroupQuotaCpus();
  return quota ? std::min(affinity, *quota) : affinity;
}

}  // namespace NImageHost
