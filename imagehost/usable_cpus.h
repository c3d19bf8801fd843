// How many CPUs this process may use, the default for the server's thread
// counts: on a machine shared through an affinity mask (taskset, a
// cpuset) or a CPU quota (a container, a systemd unit's CPUQuota=), threads
// past that number only take turns, each switch costing time and caches.
//
// Thread-safe: the functions keep no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace NImageHost {

// The CPUs in the calling thread's affinity mask (a new thread inherits
// its creator's, so at start that is the process's), or
// std::thread::hardware_concurrency() if the mask can't be read; at least 1.
unsigned AffinityCpus();

// The CPUs a cgroup v2 cpu.max text allows ("QUOTA PERIOD" in
// microseconds: QUOTA / PERIOD rounded up, at least 1); none for "max" (no
// quota) or text that isn't a cpu.max.
std::optional<unsigned> CpuMaxCpus(std::string_view cpuMax);

// The least CPUs any cpu.max allows from the cgroup v2 folder up to the
// root of its hierarchy; none without a quota.
std::optional<unsigned> CgroupQuotaCpusFrom(std::string folder);
// The same from this process's own cgroup v2; none without one.
std::optional<unsigned> CgroupQuotaCpus();

// The smaller of AffinityCpus() and CgroupQuotaCpus(); at least 1.
unsigned UsableCpus();

}  // namespace NImageHost
