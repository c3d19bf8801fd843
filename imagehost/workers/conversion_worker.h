// The conversion worker: the program's mode in which it converts one source
// the server sends on its socket and exits, bounded, stripped of the
// server's privileges and confined (worker_confinement.h,
// worker_privileges.h) from before it reads that source.
#pragma once

#include <string>
#include <vector>

#include "imagehost/test_hooks.h"

namespace NImageHost {

// Image buffers above this size are mapped and unmapped on their own, in
// the server and in its workers alike, so that an idle process holds none
// of the last conversion's memory.
inline constexpr int kImageMapThresholdBytes = 256 * 1024;

// The niceness conversions run at, in the pool's threads and in their
// workers alike: the CPU goes to the event loops first, so that hits keep
// their pace while every core converts.
inline constexpr int kConversionNiceness = 10;

// The exit status of a worker that ran out of memory inside an allocation
// (C++'s operator new); the server counts it as the memory bound's work.
inline constexpr int kWorkerOutOfMemoryExit = 87;

// The worker mode's main: arguments as WorkerArguments wrote them. The
// process spawned in this mode is the template workers are forked from
// (worker_forking.h); it returns once the server closes its socket, with
// the exit status, or if it can't start. Each worker forked from it ends
// once its one conversion is answered (or the server closes its socket).
// Of hooks, only the tests' worker program gives any (workerFault).
int RunConversionWorker(const std::vector<std::string>& arguments, const STestHooks& hooks = {});

}  // namespace NImageHost
