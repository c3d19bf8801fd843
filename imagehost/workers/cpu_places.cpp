/*
 * Keeps one held flag per CPU: Claim sets a free allowed CPU's flag under the mutex, and the
 * CCpuClaim it returns clears that flag through Release when it is destroyed or assigned over; a
 * moved-from claim holds nothing, so each CPU is given back once.
 */
#include "imagehost/workers/cpu_places.h"

#include <cstddef>
#include <utility>

namespace NImageHost {

CCpuClaim::~CCpuClaim() {
  if (m_places != nullptr && m_cpu >= 0) {
    m_places->Release(m_cpu);
  }
}

CCpuClaim::CCpuClaim(CCpuClaim&& other) noexcept
    : m_places(std::exchange(other.m_places, nullptr)), m_cpu(std::exchange(other.m_cpu, -1)) {}

CCpuClaim& CCpuClaim::operator=(CCpuClaim&& other) noexcept {
  if (this != &other) {
    if (m_places != nullptr && m_cpu >= 0) {
      m_places->Release(m_cpu);
    }
    m_places = std::exchange(other.m_places, nullptr);
    m_cpu = std::exchange(other.m_cpu, -1);
  }
  return *this;
}

bool CCpuClaim::Pin(pid_t worker) const {
  if (m_cpu < 0 || worker <= 0) {
    return false;
  }
  cpu_set_t only;
  CPU_ZERO(&only);
  CPU_SET(static_cast<std::size_t>(m_cpu), &only);
  return sched_setaffinity(worker, sizeof(only), &only) == 0;
}

CCpuClaim CCpuPlaces::Claim(int preferred, const cpu_set_t& allowed) {
  constexpr int kCpus = CPU_SETSIZE;
  const std::lock_guard<std::mutex> lock(m_mutex);
  const int first = preferred >= 0 && preferred < kCpus ? preferred : 0;
  for (int step = 0; step < kCpus; ++step) {
    // The search wraps round: with {1, 2, 5} allowed, 2 and 5 held and 2 preferred, the steps pass
    // 5, run to the end, then take 1.
    const auto cpu = static_cast<std::size_t>((first + step) % kCpus);
    if (CPU_ISSET(cpu, &allowed) && m_held[cpu] == 0) {
      m_held[cpu] = 1;
      return CCpuClaim(this, static_cast<int>(cpu));
    }
  }
  return CCpuClaim();
}

CCpuClaim CCpuPlaces::ClaimForThisThread() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Without the thread's mask no CPU can be chosen, so the claim holds none.
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
    return CCpuClaim();
  }
  return Claim(sched_getcpu(), allowed);
}

void CCpuPlaces::Release(int cpu) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  m_held[static_cast<std::size_t>(cpu)] = 0;
}

}  // namespace NImageHost
