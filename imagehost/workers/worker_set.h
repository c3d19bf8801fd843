// CWorkerSet: one conversion worker slot for each conversion thread, the
// spawner they share (one worker started ahead for each), and the switch
// that kills the busy ones when the server stops.
//
// Slot(i) belongs to conversion thread i alone; Stop may be called from any
// thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "imagehost/workers/unique_fd.h"
#include "imagehost/workers/worker_slot.h"
#include "imagehost/workers/worker_spawner.h"

namespace NImageHost {

class CWorkerSet {
 public:
  // program: the worker program (the server's own executable when empty);
  // cgroups: where each worker is put, or null (worker_cgroup.h).
  CWorkerSet(unsigned slots, const std::string& program, const SWorkerSettings& settings,
             std::shared_ptr<const CWorkerCgroups> cgroups = nullptr);
  CWorkerSet(const CWorkerSet&) = delete;
  CWorkerSet& operator=(const CWorkerSet&) = delete;

  // Checks that a worker starts and confines itself; false, with *error,
  // if it can't.
  bool Start(std::string* error);

  CWorkerSlot& Slot(unsigned index) { return *m_slots[index]; }

  // Kills every busy worker: their conversions end with kStopped at once.
  // Idempotent.
  void Stop();

 private:
  CUniqueFd m_stop;                           // an eventfd, readable once stopping
  std::unique_ptr<CWorkerSpawner> m_spawner;  // outlives the slots
  CCpuPlaces m_places;                        // likewise
  std::vector<std::unique_ptr<CWorkerSlot>> m_slots;
};

// The default bound on one conversion's memory: half the machine's memory
// shared by the workers, so that together they stay well within it, but at
// least 128 MB and at most 1000 MB (a 50-megapixel image in 8-bit RGBA five
// times over: past that a file is a bomb, not a picture).
std::uint64_t DefaultConversionMemory(unsigned workers);

// The server's own executable, as a path that stays valid when the file is
// replaced on disk (a package upgrade) while the server runs.
inline constexpr char kOwnExecutable[] = "/proc/self/exe";

// The program a server started as argv0 spawns its workers from:
// kOwnExecutable where /proc is mounted, argv0 where it isn't (a chroot)
// and names a path.
std::string OwnProgram(const char* argv0);

}  // namespace NImageHost
