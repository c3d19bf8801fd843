#include "imagehost/workers/worker_confinement.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace NImageHost {
namespace {

// The process's mapped bytes now, from /proc/self/statm (its first field,
// in pages); 0 if it can't be read.
std::uint64_t MappedBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) {
    return 0;
  }
  unsigned long long pages = 0;
  const bool read = std::fscanf(statm, "%llu", &pages) == 1;
  std::fclose(statm);
  return read ? pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// A condition on a system call's argument; libseccomp's SCMP_A* macros make
// these with C compound literals.
scmp_arg_cmp Argument(unsigned index, scmp_compare compare, scmp_datum_t value,
                      scmp_datum_t mask = 0) {
  scmp_arg_cmp condition{};
  condition.arg = index;
  condition.op = compare;
  // A masked comparison takes the mask first.
  condition.datum_a = compare == SCMP_CMP_MASKED_EQ ? mask : value;
  condition.datum_b = compare == SCMP_CMP_MASKED_EQ ? value : 0;
  return condition;
}

struct SFilterRelease {
  void operator()(scmp_filter_ctx filter) const { seccomp_release(filter); }
};

}  // namespace

bool SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

bool BoundWorkerMemory(std::uint64_t conversionBytes, std::string* error) {
  const rlimit noCore{0, 0};
  if (setrlimit(RLIMIT_CORE, &noCore) != 0) {
    *error = std::string("cannot turn core files off: ") + std::strerror(errno);
    return false;
  }
  if (conversionBytes == 0) {
    return true;
  }
  const std::uint64_t mapped = MappedBytes();
  if (mapped == 0) {
    *error = "cannot read the worker's mapped size";
    return false;
  }
  const rlimit space{mapped + conversionBytes, mapped + conversionBytes};
  if (setrlimit(RLIMIT_AS, &space) != 0) {
    *error = std::string("cannot bound the worker's memory: ") + std::strerror(errno);
    return false;
  }
  // The result memfd is written, not mapped, so it needs its own bound.
  const rlimit fileSize{conversionBytes, conversionBytes};
  if (setrlimit(RLIMIT_FSIZE, &fileSize) != 0) {
    *error = std::string("cannot bound the worker's result size: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool ConfineWorker(std::string* error) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    *error = std::string("PR_SET_NO_NEW_PRIVS: ") + std::strerror(errno);
    return false;
  }
  const std::unique_ptr<void, SFilterRelease> filter(seccomp_init(SCMP_ACT_KILL_PROCESS));
  if (!filter) {
    *error = "seccomp_init failed";
    return false;
  }
  scmp_filter_ctx context = filter.get();
  int failed = 0;
  const auto allow = [&](int call) {
    failed |= seccomp_rule_add(context, SCMP_ACT_ALLOW, call, 0);
  };
  // Descriptors it was given or made: its socket, sources, the result.
  for (const int call :
       {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(write), SCMP_SYS(writev),
        SCMP_SYS(recvmsg), SCMP_SYS(sendmsg), SCMP_SYS(close), SCMP_SYS(lseek), SCMP_SYS(fstat),
        SCMP_SYS(memfd_create), SCMP_SYS(ftruncate)}) {
    allow(call);
  }
  // Memory: the allocator's calls; nothing mapped executable.
  for (const int call : {SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk), SCMP_SYS(madvise)}) {
    allow(call);
  }
  for (const int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)}) {
    failed |= seccomp_rule_add(context, SCMP_ACT_ALLOW, call, 1,
                               Argument(2, SCMP_CMP_MASKED_EQ, 0, PROT_EXEC));
  }
  // Sealing the result (F_ADD_SEALS, F_GET_SEALS) and nothing else of fcntl's.
  for (const int command : {F_ADD_SEALS, F_GET_SEALS}) {
    failed |= seccomp_rule_add(context, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), 1,
                               Argument(1, SCMP_CMP_EQ, static_cast<scmp_datum_t>(command)));
  }
  // Threads' and the C library's own needs (its qsort asks sysinfo for the
  // memory size; sanitizers' signal handlers set up their own stacks, and
  // ThreadSanitizer reads the time by system call), time, and ending:
  // abort() (an assertion in a decoder) signals only this process, so that
  // it dies of SIGABRT as it would unconfined.
  for (const int call :
       {SCMP_SYS(futex), SCMP_SYS(clock_gettime), SCMP_SYS(gettimeofday), SCMP_SYS(clock_nanosleep),
        SCMP_SYS(nanosleep), SCMP_SYS(sched_yield), SCMP_SYS(getrandom), SCMP_SYS(sysinfo),
        SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigaction),
        SCMP_SYS(sigaltstack), SCMP_SYS(rt_sigreturn), SCMP_SYS(restart_syscall), SCMP_SYS(exit),
        SCMP_SYS(exit_group)}) {
    allow(call);
  }
  // Threads (libwebp decodes on a second one), never processes: clone only
  // with CLONE_THREAD. clone3 passes its flags in memory the filter can't
  // read, so it is refused with ENOSYS and the C library falls back to clone.
  failed |= seccomp_rule_add(context, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                             Argument(0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
  failed |= seccomp_rule_add(context, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  // (AddressSanitizer asks a new thread's CPUs.)
  for (const int call : {SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(sched_getaffinity)}) {
    allow(call);
  }
  failed |= seccomp_rule_add(context, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
                             Argument(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(getpid())));
  if (failed != 0) {
    *error = "cannot build the seccomp filter";
    return false;
  }
  const int loaded = seccomp_load(context);
  if (loaded != 0) {
    *error = std::string("cannot load the seccomp filter: ") + std::strerror(-loaded);
    return false;
  }
  return true;
}

}  // namespace NImageHost
