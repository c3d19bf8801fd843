// What a conversion worker does to itself before it reads its first source:
// bounds on everything it can hold, then a seccomp filter that leaves it
// only the system calls a conversion makes.
//
// Worker processes only; both are for good (a process can't lift either).
#pragma once

#include <cstdint>
#include <string>

namespace NImageHost {

// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose
// shadow memory takes terabytes of address space: an address-space limit
// would refuse it, so these builds run without the memory bound.
bool SanitizerBuild();

// The most descriptors a worker may hold: the standard three, its socket,
// its result memfd, the source it is handed, and a few to spare.
inline constexpr std::uint64_t kWorkerDescriptors = 8;

struct SWorkerBounds {
  std::uint64_t conversionBytes = 0;  // added to the address space; 0: no limit
  std::uint64_t answerBytes = 0;      // the result memfd's size
  std::uint64_t cpuSeconds = 0;       // 0: no limit
};

// Limits the address space to what the process maps now plus
// conversionBytes, files it writes (its result memfd) to answerBytes, its
// CPU time, and its descriptors to kWorkerDescriptors; no core files. False,
// with *error, if a limit can't be set.
bool BoundWorker(const SWorkerBounds& bounds, std::string* error);

// What the filter does to a call it doesn't allow.
enum class EFilterMode {
  kKill,    // kills the process at once: what the server runs
  kDebug,   // names the call on standard error, then the process dies of SIGSYS
  kReport,  // names the call, fails it with ENOSYS and lets the process go on
            // (tests: a run that lists every call a conversion is missing)
};

// What the SIGSYS handler of the debug and report modes writes on standard
// error before the call's name and number: "forbidden system call socket
// (41)". The server finds the name after it.
inline constexpr char kForbiddenCallMark[] = "forbidden system call ";

// PR_SET_NO_NEW_PRIVS, then a filter that kills the process on any system
// call a conversion doesn't make: no opening files, no sockets, no exec, no
// signals to other processes, no executable memory, no resizing of its
// result. What it allows: reading and writing descriptors it already has
// (its socket, the source, the result memfd it made before), memory
// management, threads, futexes, time and leaving, and naming its own
// threads. No new memfd: the one made before confinement is the only one.
// False, with *error, if it can't be installed.
//
// Uses the filter PrepareWorkerFilter made for mode, if it did, with this
// process's pid in it; otherwise builds one.
bool ConfineWorker(EFilterMode mode, std::string* error);

// In the template, before it forks: builds the filter once, with a stand-in
// for the pid, so that each worker forked from it only puts its pid in and
// installs it (building one with libseccomp costs a fresh process about a
// quarter of a millisecond). False, with *error, if it can't, and then
// each worker builds its own.
bool PrepareWorkerFilter(EFilterMode mode, std::string* error);

}  // namespace NImageHost
