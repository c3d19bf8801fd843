/*
 * Builds the worker set: an eventfd as the stop switch, one spawner shared by all slots, and one
 * slot per conversion thread. Each slot is handed the spawner, the CPU places and the eventfd's
 * descriptor. Also picks the program workers start from and a default memory bound per conversion.
 */
#include "imagehost/workers/worker_set.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace NImageHost {
namespace {

constexpr std::uint64_t kLeastConversionMemory = 128u * 1000u * 1000u;
constexpr std::uint64_t kMostConversionMemory = 1000u * 1000u * 1000u;

}  // namespace

std::string OwnProgram(const char* argv0) {
  const std::string given = argv0 != nullptr ? argv0 : "";
  // argv0 is used only when /proc/self/exe can't be executed and argv0 holds a slash. A bare name
  // such as "imagehost" still yields kOwnExecutable.
  if (access(kOwnExecutable, X_OK) != 0 && given.find('/') != std::string::npos) {
    return given;
  }
  return kOwnExecutable;
}

std::uint64_t DefaultConversionMemory(unsigned workers) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // sysconf gives -1 when it can't tell; that, or zero, falls back to the least bound.
  if (pages <= 0 || pageSize <= 0) {
    return kLeastConversionMemory;
  }
  const std::uint64_t machine =
      static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  // A workers count of zero counts as one. For example, 16e9 bytes / 2 / 4 workers = 2e9 is
  // clamped down to 1e9, while 4e9 / 2 / 16 = 125e6 is raised to 128e6.
  return std::clamp<std::uint64_t>(machine / 2 / std::max(1u, workers), kLeastConversionMemory,
                                   kMostConversionMemory);
}

CWorkerSet::CWorkerSet(unsigned slots, const std::string& program, const SWorkerSettings& settings,
                       std::shared_ptr<const CWorkerCgroups> cgroups)
    : m_stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_spawner(std::make_unique<CWorkerSpawner>(program.empty() ? kOwnExecutable : program,
                                                 settings, slots, std::move(cgroups))) {
  for (unsigned i = 0; i < slots; ++i) {
    m_slots.push_back(std::make_unique<CWorkerSlot>(*m_spawner, m_places, settings, m_stop.Get()));
  }
}

bool CWorkerSet::Start(std::string* error) {
  // A failed eventfd in the constructor surfaces only here.
  if (!m_stop.IsOpen()) {
    *error = "cannot make the workers' stop event";
    return false;
  }
  // One slot's worker is enough to know that workers start; the others
  // are started ahead by the spawner meanwhile.
  return m_slots.empty() || m_slots.front()->Start(error);
}

void CWorkerSet::Stop() {
  if (m_stop.IsOpen()) {
    // Writing 1 makes the eventfd readable to every slot. Later writes only add to its counter,
    // which is what makes Stop idempotent.
    const eventfd_t one = 1;
    (void)eventfd_write(m_stop.Get(), one);
  }
}

}  // namespace NImageHost
