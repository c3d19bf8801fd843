#include "imagehost/workers/worker_confinement.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "imagehost/workers/unique_fd.h"

namespace NImageHost {
namespace {

// The process's mapped bytes now, from /proc/self/statm (its first field,
// in pages); 0 if it can't be read. Read with plain calls into a buffer on
// the stack: stdio's allocations and first use cost a fresh worker more
// than the read itself.
std::uint64_t MappedBytes() {
  const CUniqueFd statm(open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  if (!statm.IsOpen()) {
    return 0;
  }
  char text[128];
  ssize_t got = -1;
  do {
    got = read(statm.Get(), text, sizeof(text) - 1);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    return 0;
  }
  std::uint64_t pages = 0;
  for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
    pages = pages * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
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

// Masks for an int argument, which the kernel reads from the low 32 bits
// of its register whatever the high ones hold.
constexpr scmp_datum_t kIntBits = 0xFFFFFFFFu;
constexpr scmp_datum_t kIntSignBit = 0x80000000u;

// Only a build under AddressSanitizer lets a worker make a pipe (see
// ConfineWorker).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizerBuild = true;
#else
constexpr bool kAddressSanitizerBuild = false;
#endif
#else
constexpr bool kAddressSanitizerBuild = false;
#endif

// The names of system calls by number, filled before the filter goes in,
// so that the SIGSYS handler only reads (it may not allocate). Read-only
// once filled; the worker has one thread until then.
constexpr int kNamedCalls = 512;
std::vector<std::string>& CallNames() {
  static std::vector<std::string> names;
  return names;
}
EFilterMode g_filterMode = EFilterMode::kKill;

void Append(char* line, std::size_t* used, std::size_t capacity, const char* text) {
  for (; *text != '\0' && *used + 1 < capacity; ++text) {
    line[(*used)++] = *text;
  }
}

void AppendNumber(char* line, std::size_t* used, std::size_t capacity, long number) {
  char digits[24];
  std::size_t count = 0;
  unsigned long value =
      number < 0 ? 0UL - static_cast<unsigned long>(number) : static_cast<unsigned long>(number);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < sizeof(digits));
  if (number < 0) {
    Append(line, used, capacity, "-");
  }
  while (count > 0 && *used + 1 < capacity) {
    line[(*used)++] = digits[--count];
  }
}

// SIGSYS from the filter's trap: names the call on standard error (which
// the server reads into its log), then dies of SIGSYS as the killing
// filter would have, or, when reporting only, fails the call with ENOSYS.
// Async-signal-safe: write, sigaction and tgkill only.
void OnForbiddenCall(int, siginfo_t* info, void* context) {
  const int call = info->si_syscall;
  char line[160];
  std::size_t used = 0;
  Append(line, &used, sizeof(line), "conversion worker: ");
  Append(line, &used, sizeof(line), kForbiddenCallMark);
  const std::vector<std::string>& names = CallNames();
  const auto index = static_cast<std::size_t>(call);
  if (call >= 0 && index < names.size() && !names[index].empty()) {
    Append(line, &used, sizeof(line), names[index].c_str());
    Append(line, &used, sizeof(line), " ");
  }
  Append(line, &used, sizeof(line), "(");
  AppendNumber(line, &used, sizeof(line), call);
  Append(line, &used, sizeof(line), ")\n");
  (void)write(STDERR_FILENO, line, used);
#if defined(__x86_64__)
  if (g_filterMode == EFilterMode::kReport) {
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
    return;
  }
#else
  (void)context;
#endif
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(SIGSYS, &fallback, nullptr);
  // Delivered as the handler returns, with the default action: the end.
  syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), SIGSYS);
}

bool CatchForbiddenCalls(EFilterMode mode, std::string* error) {
  std::vector<std::string>& names = CallNames();
  names.assign(kNamedCalls, std::string());
  for (int call = 0; call < kNamedCalls; ++call) {
    const std::unique_ptr<char, decltype(&std::free)> name(
        seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, call), &std::free);
    if (name) {
      names[static_cast<std::size_t>(call)] = name.get();
    }
  }
  g_filterMode = mode;
  struct sigaction action {};
  action.sa_sigaction = OnForbiddenCall;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGSYS, &action, nullptr) != 0) {
    *error = std::string("cannot catch SIGSYS: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// What the prepared filter holds where each worker's pid goes: above any
// pid (pid_max is at most 2^22) and unlike any other constant a rule
// compares with.
constexpr std::uint32_t kPidStandIn = 0x7ffe51d0;
// The most instructions a filter may have; the kernel's own bound.
constexpr std::size_t kMostFilterInstructions = BPF_MAXINSNS;

struct SFilterRelease {
  void operator()(scmp_filter_ctx filter) const { seccomp_release(filter); }
};

// The filter for a worker whose pid is pid, as a program for the kernel.
bool BuildFilter(EFilterMode mode, pid_t pid, std::vector<sock_filter>* program,
                 std::string* error) {
  const std::unique_ptr<void, SFilterRelease> filter(
      seccomp_init(mode == EFilterMode::kKill ? SCMP_ACT_KILL_PROCESS : SCMP_ACT_TRAP));
  if (!filter) {
    *error = "seccomp_init failed";
    return false;
  }
  scmp_filter_ctx context = filter.get();
  int failed = 0;
  const auto allow = [&](int call) {
    failed |= seccomp_rule_add(context, SCMP_ACT_ALLOW, call, 0);
  };
  // What a conversion makes is listed by scripts/trace-worker-calls, which
  // traces every source format into every output format (docs/reliability.md
  // has its last result); a call here that no trace shows says why it stays.
  //
  // Descriptors it already holds (it can open none): the socket to the
  // server (recvmsg, sendmsg), the source (pread64), the result memfd and
  // its standard error, a pipe the server reads (write). writev: the C
  // library writes its fatal messages (a heap check that failed) with it
  // before it aborts.
  for (const int call : {SCMP_SYS(pread64), SCMP_SYS(write), SCMP_SYS(writev), SCMP_SYS(recvmsg),
                         SCMP_SYS(sendmsg), SCMP_SYS(close)}) {
    allow(call);
  }
  // stdio's first write asks for the descriptor's buffer size: the C
  // library's fstat is newfstatat(fd, "", buf, AT_EMPTY_PATH), older ones'
  // the fstat call. Both tell a held descriptor's metadata only.
  // newfstatat is allowed only with a descriptor and exactly that flag. The
  // path lives in memory the filter can't read, so an absolute one would
  // still be looked up: that tells a file's metadata (never its content)
  // as the worker's user sees it, which is an unprivileged one in
  // namespaces of its own.
  allow(SCMP_SYS(fstat));
  failed |= seccomp_rule_add(context, SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 2,
                             Argument(0, SCMP_CMP_MASKED_EQ, 0, kIntSignBit),
                             Argument(3, SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, kIntBits));
  // stdio asks whether a character device (its /dev/null) is a terminal
  // before its first write: told no without reaching the kernel.
  failed |= seccomp_rule_add(context, SCMP_ACT_ERRNO(ENOTTY), SCMP_SYS(ioctl), 1,
                             Argument(1, SCMP_CMP_MASKED_EQ, TCGETS, kIntBits));
  // Memory: the allocator's calls; nothing mapped executable. A mapping of
  // a held descriptor (the source, the result) is the worker's own copy or
  // the memfd the server reads anyway.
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
  // Threads and the C library's own needs: futexes, signal masks and
  // handlers, the memory size its qsort asks sysinfo for. The clocks are
  // read without a system call unless the kernel's clock source has no such
  // reader (some virtual machines), when the C library makes the call.
  // restart_syscall resumes an allowed call a stop signal interrupted.
  // Ending: abort() (an assertion in a decoder, a failed heap check) sends
  // SIGABRT to this thread of this process only (getpid, gettid, tgkill),
  // so that it dies of SIGABRT as it would unconfined; the SIGSYS handler of
  // the debug and report modes returns by rt_sigreturn.
  for (const int call :
       {SCMP_SYS(futex), SCMP_SYS(clock_gettime), SCMP_SYS(gettimeofday), SCMP_SYS(sysinfo),
        SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigaction),
        SCMP_SYS(rt_sigreturn), SCMP_SYS(restart_syscall), SCMP_SYS(exit), SCMP_SYS(exit_group)}) {
    allow(call);
  }
  failed |= seccomp_rule_add(context, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
                             Argument(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(pid)));
  // Threads (the WebP decoder filters on a second one, the AVIF encoder
  // runs two), never processes: clone only with CLONE_THREAD. clone3 passes
  // its flags in memory the filter can't read, so it is refused with ENOSYS
  // and the C library falls back to clone.
  failed |= seccomp_rule_add(context, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                             Argument(0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
  failed |= seccomp_rule_add(context, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  for (const int call : {SCMP_SYS(set_robust_list), SCMP_SYS(rseq)}) {
    allow(call);
  }
  // The AV1 encoder names its threads (PR_SET_NAME on the calling thread);
  // no other prctl.
  failed |= seccomp_rule_add(context, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1,
                             Argument(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(PR_SET_NAME)));
  // The sanitizers' runtimes only, which no conversion of a plain build
  // makes: their signal handlers run on stacks of their own (sigaltstack),
  // their locks yield and sleep (sched_yield, nanosleep, clock_nanosleep),
  // AddressSanitizer asks a new thread's CPUs (sched_getaffinity) and tells
  // whether memory may be read by writing it into a pipe of its own (pipe2,
  // seen when a thread runs on while the process ends), and their
  // allocators draw random numbers (getrandom).
  if (SanitizerBuild()) {
    for (const int call :
         {SCMP_SYS(sigaltstack), SCMP_SYS(sched_yield), SCMP_SYS(nanosleep),
          SCMP_SYS(clock_nanosleep), SCMP_SYS(sched_getaffinity), SCMP_SYS(getrandom)}) {
      allow(call);
    }
  }
  if (kAddressSanitizerBuild) {
    allow(SCMP_SYS(pipe2));
  }
  if (failed != 0) {
    *error = "cannot build the seccomp filter";
    return false;
  }
  // The program as the kernel takes it, through a pipe: this libseccomp
  // exports to a descriptor only. A filter is a few hundred instructions,
  // well within a pipe's buffer.
  int ends[2] = {-1, -1};
  if (pipe2(ends, O_CLOEXEC) != 0) {
    *error = std::string("cannot export the seccomp filter: ") + std::strerror(errno);
    return false;
  }
  const CUniqueFd readEnd(ends[0]);
  CUniqueFd writeEnd(ends[1]);
  const int exported = seccomp_export_bpf(context, writeEnd.Get());
  writeEnd.Reset();
  if (exported != 0) {
    *error = std::string("cannot export the seccomp filter: ") + std::strerror(-exported);
    return false;
  }
  std::vector<sock_filter> instructions(kMostFilterInstructions + 1);
  const ssize_t got =
      read(readEnd.Get(), instructions.data(), instructions.size() * sizeof(sock_filter));
  if (got <= 0 || got % static_cast<ssize_t>(sizeof(sock_filter)) != 0 ||
      static_cast<std::size_t>(got) > kMostFilterInstructions * sizeof(sock_filter)) {
    *error = "cannot export the seccomp filter";
    return false;
  }
  instructions.resize(static_cast<std::size_t>(got) / sizeof(sock_filter));
  *program = std::move(instructions);
  return true;
}

// The filter the template prepared for every worker it forks, with
// kPidStandIn where each worker's pid goes (see PrepareWorkerFilter);
// empty if none was. Written once by the template before it forks, read by
// each worker's one thread.
std::vector<sock_filter> g_prepared;
EFilterMode g_preparedMode = EFilterMode::kKill;

// The prepared filter's instructions that compare with the pid: those
// whose constant is kPidStandIn. A pid never reaches it (pid_max is at most
// 2^22), and no other constant of the filter is near it.
std::vector<std::size_t> PidComparisons(const std::vector<sock_filter>& program) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < program.size(); ++i) {
    if (program[i].code == (BPF_JMP | BPF_JEQ | BPF_K) && program[i].k == kPidStandIn) {
      found.push_back(i);
    }
  }
  return found;
}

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

bool BoundWorker(const SWorkerBounds& bounds, std::string* error) {
  const auto limit = [error](int resource, std::uint64_t soft, std::uint64_t hard,
                             const char* what) {
    const rlimit value{soft, hard};
    if (setrlimit(resource, &value) != 0) {
      *error = std::string("cannot bound the worker's ") + what + ": " + std::strerror(errno);
      return false;
    }
    return true;
  };
  if (!limit(RLIMIT_CORE, 0, 0, "core files") ||
      !limit(RLIMIT_NOFILE, kWorkerDescriptors, kWorkerDescriptors, "descriptors") ||
      // Its one result memfd is written, not mapped, so the address-space
      // limit doesn't see it: the file-size limit is its bound.
      !limit(RLIMIT_FSIZE, bounds.answerBytes, bounds.answerBytes, "result size")) {
    return false;
  }
  // SIGXCPU at the soft limit, SIGKILL a second later should it be caught.
  if (bounds.cpuSeconds != 0 &&
      !limit(RLIMIT_CPU, bounds.cpuSeconds, bounds.cpuSeconds + 1, "CPU time")) {
    return false;
  }
  if (bounds.conversionBytes == 0) {
    return true;
  }
  const std::uint64_t mapped = MappedBytes();
  if (mapped == 0) {
    *error = "cannot read the worker's mapped size";
    return false;
  }
  return limit(RLIMIT_AS, mapped + bounds.conversionBytes, mapped + bounds.conversionBytes,
               "memory");
}

bool PrepareWorkerFilter(EFilterMode mode, std::string* error) {
  std::vector<sock_filter> program;
  if (!BuildFilter(mode, static_cast<pid_t>(kPidStandIn), &program, error)) {
    return false;
  }
  // The tgkill rule's one comparison, or the program is not what this
  // code expects and each worker builds its own.
  if (PidComparisons(program).size() != 1) {
    *error = "the seccomp filter's pid comparison was not found";
    return false;
  }
  g_prepared = std::move(program);
  g_preparedMode = mode;
  return true;
}

bool ConfineWorker(EFilterMode mode, std::string* error) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    *error = std::string("PR_SET_NO_NEW_PRIVS: ") + std::strerror(errno);
    return false;
  }
  if (mode != EFilterMode::kKill && !CatchForbiddenCalls(mode, error)) {
    return false;
  }
  std::vector<sock_filter> program;
  if (!g_prepared.empty() && g_preparedMode == mode) {
    program = g_prepared;
    program[PidComparisons(program).front()].k = static_cast<std::uint32_t>(getpid());
  } else if (!BuildFilter(mode, getpid(), &program, error)) {
    return false;
  }
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0) {
    *error = std::string("cannot load the seccomp filter: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace NImageHost
