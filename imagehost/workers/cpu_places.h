// CCpuPlaces: which CPUs the conversions under way run on, so that each
// conversion gets a CPU of its own while there are more CPUs than
// conversions.
//
// A worker is a fresh process for every conversion. Left to the kernel, one
// woken for its job starts where it slept since it was forked, which by
// then another conversion has usually taken, and waits out that
// conversion's time slice there while other CPUs idle; and each fork and
// exit moves conversions around, two of them at times sharing a CPU while
// another idles (measured at 8 clients on 8 cores: 10 % of the machine
// idle, against none with workers kept for many conversions). A worker
// reused for conversion after conversion never has that problem: it wakes
// where its last conversion left a CPU free. Pinning each worker to a CPU
// no other conversion holds, from before it is sent its job until it ends,
// gives a fresh worker the same start and keeps it there. When every
// allowed CPU already holds a conversion, one is not pinned at all, and
// the kernel shares the CPUs out as it would.
//
// Thread-safe: m_mutex guards the counts.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <mutex>
#include <vector>

namespace NImageHost {

class CCpuPlaces;

// A CPU held for one conversion, given back as the claim ends; Cpu() is -1
// when there was none to have.
class CCpuClaim {
 public:
  CCpuClaim() = default;
  CCpuClaim(CCpuPlaces* places, int cpu) : m_places(places), m_cpu(cpu) {}
  ~CCpuClaim();
  CCpuClaim(CCpuClaim&& other) noexcept;
  CCpuClaim& operator=(CCpuClaim&& other) noexcept;
  CCpuClaim(const CCpuClaim&) = delete;
  CCpuClaim& operator=(const CCpuClaim&) = delete;

  int Cpu() const { return m_cpu; }
  // Lets worker run on this CPU only; false (and the worker left where it
  // is) without a CPU, or if the worker can't be moved there.
  bool Pin(pid_t worker) const;

 private:
  CCpuPlaces* m_places = nullptr;
  int m_cpu = -1;
};

class CCpuPlaces {
 public:
  // A CPU among allowed that no claim holds, preferred first if it is free,
  // else the next free one after it; none if every allowed CPU is held.
  CCpuClaim Claim(int preferred, const cpu_set_t& allowed);
  // The same for the calling thread: the CPU it runs on preferred, among
  // the CPUs it may run on.
  CCpuClaim ClaimForThisThread();

 private:
  friend class CCpuClaim;
  void Release(int cpu);

  std::mutex m_mutex;
  // Guarded by m_mutex: whether a claim holds each CPU.
  std::vector<char> m_held = std::vector<char>(CPU_SETSIZE, 0);
};

}  // namespace NImageHost
