// What a conversion worker does to itself before it reads its first source:
// a bound on its memory, then a seccomp filter that leaves it only the
// system calls a conversion makes.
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

// Limits the address space to what the process maps now plus
// conversionBytes (0: no limit), so that an allocation past it fails inside
// the worker; no core files. False, with *error, if a limit can't be set.
bool BoundWorkerMemory(std::uint64_t conversionBytes, std::string* error);

// PR_SET_NO_NEW_PRIVS, then a filter that kills the process on any system
// call a conversion doesn't make: no opening files, no sockets, no exec, no
// signals to other processes, no executable memory. What it allows: reading
// and writing descriptors it already has (its socket, the sources and
// result memory it is handed), memory management, a memfd for the result,
// futexes, time and leaving. False, with *error, if it can't be installed.
bool ConfineWorker(std::string* error);

}  // namespace NImageHost
