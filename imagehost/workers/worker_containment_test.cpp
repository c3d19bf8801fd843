// A conversion worker that fails, whatever the way, costs its request one
// answer: the server, its other conversions and its cache go on. The
// failures come from the tests' worker program (testing/test_worker_main.cpp),
// which fails as a source's bytes ask.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "imagehost/testing/image_server_fixture.h"
#include "imagehost/workers/conversion_worker.h"
#include "imagehost/workers/descriptor_message.h"
#include "imagehost/workers/worker_confinement.h"
#include "imagehost/workers/worker_privileges.h"
#include "imagehost/workers/worker_spawner.h"

namespace NImageHost {
namespace NTesting {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Liveness only: far above what any of these takes.
constexpr auto kPromptly = std::chrono::seconds(20);

struct SFaultCase {
  const char* fault;
  unsigned status;
  EWorkerFailure cause;  // kNone: the worker answers for itself (the fault file is no image)
};

std::ostream& operator<<(std::ostream& out, const SFaultCase& fault) {
  return out << fault.fault;
}

std::vector<pid_t> Children();
std::map<std::string, std::string> ProcessStatus(pid_t pid);

// Whether a new process of this test may make a user namespace here: a
// chroot, a container or a unit's settings may forbid it (the server then
// logs that and runs its workers without one), and what the workers get is
// checked against what the place allows.
bool UserNamespacesAllowed() {
  const pid_t child = fork();
  if (child == 0) {
    _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A field of /proc/PID/status given in kB, in bytes; 0 if it is missing.
std::uint64_t StatusBytes(pid_t pid, const char* field) {
  std::map<std::string, std::string> status = ProcessStatus(pid);
  return std::strtoull(status[field].c_str(), nullptr, 10) * 1024u;
}

// What the server and its workers hold: the workers' resident memory, and
// what the server holds in shared memory (a worker's results, mapped).
std::uint64_t TreeMemory() {
  std::uint64_t bytes = StatusBytes(getpid(), "RssShmem");
  for (const pid_t child : Children()) {
    bytes += StatusBytes(child, "VmRSS");
  }
  return bytes;
}

// Whether every child is asleep (a worker waiting for its source) within
// kPromptly: none left spinning.
bool ChildrenAsleep() {
  const auto giveUp = Clock::now() + kPromptly;
  while (Clock::now() < giveUp) {
    const std::vector<pid_t> children = Children();
    if (std::all_of(children.begin(), children.end(),
                    [](pid_t child) { return ProcessStatus(child)["State"].rfind("R", 0) != 0; })) {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

class WorkerContainmentTest : public ImageServerTest,
                              public ::testing::WithParamInterface<SFaultCase> {
 protected:
  std::uint64_t Failures(EWorkerFailure cause) const {
    const SCounterSnapshot counters = m_server->Counters();
    std::uint64_t all = 0;
    for (std::size_t i = 0; i < kCountedWorkerFailures.size(); ++i) {
      if (kCountedWorkerFailures[i] == cause) {
        return counters.workerFailures[i];
      }
      all += counters.workerFailures[i];
    }
    return cause == EWorkerFailure::kNone ? all : 0;
  }
};

TEST_P(WorkerContainmentTest, FailingWorkerCostsOneAnswerAndIsReplaced) {
  const SFaultCase& fault = GetParam();
  if (fault.cause == EWorkerFailure::kMemory && SanitizerBuild() &&
      std::string(fault.fault) == "allocate") {
    GTEST_SKIP() << "sanitizer builds run their workers without the memory bound";
  }
  if (SanitizerBuild() && std::string(fault.fault) == "corrupt") {
    GTEST_SKIP() << "a sanitizer catches the double free itself, with calls of its own";
  }
  WriteFile(m_root / "fault.png", Text(std::string("quarvo-fault:") + fault.fault));
  StartServer([&fault](SServerOptions& options) {
    // One worker at a time: whatever the fault left behind would meet the
    // next conversion.
    options.conversionThreads = 1;
    // Short for the hang only: on a loaded machine the others may be slow.
    options.conversionTimeout =
        fault.cause == EWorkerFailure::kTimeout ? milliseconds(1000) : milliseconds(30000);
    options.maxConversionBytes = 64u * 1000u * 1000u;
    options.maxAnswerBytes = 16u * 1000u * 1000u;
  });
  ASSERT_EQ(Get("/a.png?width=40").status, 200u);

  ::testing::internal::CaptureStdout();
  const SResponse failed = Get("/fault.png?width=40");
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(failed.status, fault.status) << failed.body;
  if (fault.status == 503) {
    EXPECT_FALSE(failed.Field("Retry-After").empty());
  } else if (fault.cause != EWorkerFailure::kNone) {
    EXPECT_EQ(failed.body, "the image could not be decoded\n");
  } else {
    EXPECT_NE(failed.body, "the image could not be decoded\n");
  }
  EXPECT_EQ(Failures(fault.cause), fault.cause == EWorkerFailure::kNone ? 0u : 1u) << log;
  // What a worker writes reaches the server's log (its standard output) as
  // one escaped line of the server's, never as a line of its own.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind("imagehost: ", 0), 0u) << line;
  }
  if (std::string(fault.fault) == "stdio") {
    EXPECT_NE(log.find("conversion worker wrote: forged line\\x0a127.0.0.1"), std::string::npos)
        << log;
  }

  // The cached entry survived, nothing of the fault's was cached, and a
  // fresh worker converts.
  EXPECT_EQ(Get("/a.png?width=40").status, 200u);
  EXPECT_EQ(CacheHitsReaching(1), 1u);
  if (fault.status != 503) {
    EXPECT_EQ(Get("/fault.png?width=40").status, fault.status);
    EXPECT_EQ(CacheHits(), 1u);
  }
  const SResponse converted = Get("/sub/b.jpg?width=30&format=png");
  EXPECT_EQ(converted.status, 200u);
  EXPECT_EQ(converted.Field("Content-Type"), "image/png");
  EXPECT_EQ(converted.body.find("poisoned"), std::string::npos);

  // Nothing left spinning, and nothing of the fault's held.
  EXPECT_TRUE(ChildrenAsleep());
  EXPECT_LT(TreeMemory(), 3u * 64u * 1000u * 1000u);

  const auto start = Clock::now();
  m_server->Stop();
  EXPECT_LT(Clock::now() - start, kPromptly);
}

INSTANTIATE_TEST_SUITE_P(Faults, WorkerContainmentTest,
                         ::testing::Values(SFaultCase{"crash", 422, EWorkerFailure::kCrash},
                                           SFaultCase{"abort", 422, EWorkerFailure::kCrash},
                                           SFaultCase{"signal", 422, EWorkerFailure::kConfinement},
                                           SFaultCase{"corrupt", 422, EWorkerFailure::kCrash},
                                           SFaultCase{"hang", 503, EWorkerFailure::kTimeout},
                                           SFaultCase{"allocate", 422, EWorkerFailure::kMemory},
                                           SFaultCase{"open", 422, EWorkerFailure::kConfinement},
                                           SFaultCase{"socket", 422, EWorkerFailure::kConfinement},
                                           SFaultCase{"memfd", 422, EWorkerFailure::kConfinement},
                                           SFaultCase{"ipc", 422, EWorkerFailure::kConfinement},
                                           SFaultCase{"sparse", 422, EWorkerFailure::kConfinement},
                                           SFaultCase{"oversize", 422, EWorkerFailure::kMemory},
                                           SFaultCase{"stdio", 422, EWorkerFailure::kNone},
                                           SFaultCase{"spin", 422, EWorkerFailure::kNone},
                                           SFaultCase{"poison", 422, EWorkerFailure::kNone},
                                           SFaultCase{"signature", 422, EWorkerFailure::kCrash},
                                           SFaultCase{"error", 422, EWorkerFailure::kCrash}),
                         [](const ::testing::TestParamInfo<SFaultCase>& test) {
                           return std::string(test.param.fault);
                         });

// With --worker-filter-debug the failure's own log line names the call; the
// default kill mode can't know it. Refused calls the C library makes for
// the worker name the same way as one it makes itself.
TEST_F(ImageServerTest, FilterDebugNamesTheForbiddenCallInTheFailureLine) {
  struct SCase {
    const char* fault;
    bool debug;
    const char* failure;  // what the failure's line says, up to its status
  };
  const SCase cases[] = {
      {"socket", true, "made a forbidden system call socket (41): killed by signal 31"},
      {"open", true, "made a forbidden system call openat (257): killed by signal 31"},
      {"memfd", true, "made a forbidden system call memfd_create (319): killed by signal 31"},
      {"socket", false, "made a forbidden system call: killed by signal 31"},
  };
  for (const SCase& test : cases) {
    SCOPED_TRACE(std::string(test.fault) + (test.debug ? ", debug" : ", kill"));
    WriteFile(m_root / "fault.png", Text(std::string("quarvo-fault:") + test.fault));
    const bool debug = test.debug;
    StartServer([debug](SServerOptions& options) { options.workerFilterDebug = debug; });
    ::testing::internal::CaptureStdout();
    const SResponse failed = Get("/fault.png?width=40");
    const std::string log = ::testing::internal::GetCapturedStdout();
    m_server.reset();
    EXPECT_EQ(failed.status, 422u);
    const std::size_t found = log.find(test.failure);
    ASSERT_NE(found, std::string::npos) << log;
    const std::size_t newline = log.rfind('\n', found);
    const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
    const std::string line = log.substr(begin, log.find('\n', found) - begin);
    EXPECT_EQ(line.rfind("imagehost: fault.png?width=40: conversion worker ", 0), 0u) << line;
  }
}

// The pids of this process's children.
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  std::ifstream list("/proc/self/task/" + std::to_string(getpid()) + "/children");
  for (pid_t pid = 0; list >> pid;) {
    children.push_back(pid);
  }
  // Threads other than the main one have their own children lists.
  DIR* tasks = opendir("/proc/self/task");
  for (dirent* entry = tasks ? readdir(tasks) : nullptr; entry != nullptr; entry = readdir(tasks)) {
    if (entry->d_name[0] == '.' || std::to_string(getpid()) == entry->d_name) {
      continue;
    }
    std::ifstream more(std::string("/proc/self/task/") + entry->d_name + "/children");
    for (pid_t pid = 0; more >> pid;) {
      children.push_back(pid);
    }
  }
  if (tasks != nullptr) {
    closedir(tasks);
  }
  return children;
}

std::vector<std::string> OpenDescriptors(pid_t pid) {
  std::vector<std::string> open;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(folder.c_str());
  for (dirent* entry = fds ? readdir(fds) : nullptr; entry != nullptr; entry = readdir(fds)) {
    if (entry->d_name[0] != '.') {
      open.emplace_back(entry->d_name);
    }
  }
  if (fds != nullptr) {
    closedir(fds);
  }
  std::sort(open.begin(), open.end());
  return open;
}

// The fields of /proc/PID/status, by name.
std::map<std::string, std::string> ProcessStatus(pid_t pid) {
  std::map<std::string, std::string> fields;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      const std::size_t value = line.find_first_not_of(" \t", colon + 1);
      fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
  }
  return fields;
}

std::string LinkTarget(const std::string& path) {
  std::error_code error;
  const fs::path target = fs::read_symlink(path, error);
  return error ? std::string() : target.string();
}

// What each descriptor of pid leads to, "socket:[...]" and the like reduced
// to their kind.
std::map<std::string, std::string> DescriptorTargets(pid_t pid) {
  std::map<std::string, std::string> targets;
  for (const std::string& fd : OpenDescriptors(pid)) {
    std::string target = LinkTarget("/proc/" + std::to_string(pid) + "/fd/" + fd);
    const std::size_t bracket = target.find(":[");
    targets[fd] = bracket == std::string::npos ? target : target.substr(0, bracket);
  }
  return targets;
}

// The name the template the workers are forked from goes by.
constexpr char kTemplateName[] = "conv-template";

bool IsTemplate(pid_t pid) {
  return ProcessStatus(pid)["Name"] == kTemplateName;
}

// The children that are workers, the template left out.
std::vector<pid_t> Workers() {
  std::vector<pid_t> workers = Children();
  workers.erase(std::remove_if(workers.begin(), workers.end(), IsTemplate), workers.end());
  return workers;
}

// The template's pid, waiting for it to be started; -1 if none comes.
pid_t WorkerTemplate() {
  const auto giveUp = Clock::now() + kPromptly;
  while (Clock::now() < giveUp) {
    for (const pid_t child : Children()) {
      if (IsTemplate(child)) {
        return child;
      }
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return -1;
}

// Waits until there are least to most workers, each waiting for its source with
// its seccomp filter installed (what a worker does last before it says it
// is ready); a worker that converted may still be on its way out.
bool ChildrenConfined(std::size_t least, std::size_t most) {
  const auto giveUp = Clock::now() + kPromptly;
  while (Clock::now() < giveUp) {
    const std::vector<pid_t> children = Workers();
    const bool confined = children.size() >= least && children.size() <= most &&
                          std::all_of(children.begin(), children.end(), [](pid_t child) {
                            std::map<std::string, std::string> status = ProcessStatus(child);
                            return status["Seccomp"] == "2" && status["State"].rfind("S", 0) == 0 &&
                                   !OpenDescriptors(child).empty();
                          });
    if (confined) {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

TEST_F(ImageServerTest, WorkersInheritNothingAndEndWithTheServer) {
  StartServer([](SServerOptions& options) { options.conversionThreads = 2; });
  ASSERT_EQ(Get("/a.png?width=40").status, 200u);
  // One worker started ahead for each conversion thread, and the one a
  // thread that hasn't converted yet holds; the one that converted is gone.
  ASSERT_TRUE(ChildrenConfined(2u, 3u));
  const bool root = geteuid() == 0;
  // The template the workers are forked from was started as they were: it
  // holds no descriptor of the server's and no environment either.
  const pid_t forker = WorkerTemplate();
  ASSERT_GT(forker, 0);
  {
    const std::map<std::string, std::string> expected{
        {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "pipe"}, {"3", "socket"}};
    // While it forks a worker the template holds that worker's socket and
    // log for a moment (the spawner may still be making a spare): between
    // forks it holds nothing but its own.
    std::map<std::string, std::string> targets = DescriptorTargets(forker);
    for (const auto giveUp = Clock::now() + kPromptly; targets != expected && Clock::now() < giveUp;
         targets = DescriptorTargets(forker)) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(targets, expected);
    std::ifstream environ("/proc/" + std::to_string(forker) + "/environ", std::ios::binary);
    const std::string environment((std::istreambuf_iterator<char>(environ)),
                                  std::istreambuf_iterator<char>());
    if (!SanitizerBuild()) {
      EXPECT_EQ(environment, "");
    }
  }
  // The template's network, IPC and mount namespaces, which its workers
  // share, are none of the server's where the kernel allowed them.
  const std::string forkerProc = "/proc/" + std::to_string(forker);
  const bool sharedNamespaces =
      LinkTarget(forkerProc + "/ns/net") != LinkTarget("/proc/self/ns/net");
  if (root && !SanitizerBuild()) {
    EXPECT_TRUE(sharedNamespaces) << "a root server's template gets namespaces of its own here";
  }
  std::set<std::string> userNamespaces;
  const std::vector<pid_t> workers = Workers();
  for (const pid_t worker : workers) {
    SCOPED_TRACE("worker " + std::to_string(worker));
    const std::string proc = "/proc/" + std::to_string(worker);
    // Nothing open but /dev/null, its log pipe and its socket: its source
    // and the memfd its result goes in come with its job.
    const std::map<std::string, std::string> expected{
        {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "pipe"}, {"3", "socket"}};
    EXPECT_EQ(DescriptorTargets(worker), expected);
    std::ifstream environ(proc + "/environ", std::ios::binary);
    const std::string environment((std::istreambuf_iterator<char>(environ)),
                                  std::istreambuf_iterator<char>());
    if (!SanitizerBuild()) {
      EXPECT_TRUE(environ.good() || environ.eof());
      EXPECT_EQ(environment, "");
    }
    std::map<std::string, std::string> status = ProcessStatus(worker);
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
      EXPECT_EQ(status[set], "0000000000000000") << set;
    }
    EXPECT_EQ(status["NoNewPrivs"], "1");
    for (const char* space : {"net", "ipc", "mnt"}) {
      SCOPED_TRACE(space);
      const std::string target = LinkTarget(proc + "/ns/" + space);
      EXPECT_FALSE(target.empty());
      if (sharedNamespaces) {
        EXPECT_EQ(target, LinkTarget(forkerProc + "/ns/" + space));
        EXPECT_NE(target, LinkTarget(std::string("/proc/self/ns/") + space));
      }
    }
    // A user namespace of its own: neither the server's nor the template's
    // nor a sibling's.
    const std::string user = LinkTarget(proc + "/ns/user");
    const bool ownNamespaces =
        user != LinkTarget("/proc/self/ns/user") && user != LinkTarget(forkerProc + "/ns/user");
    if (ownNamespaces) {
      EXPECT_EQ(status["CapBnd"], "0000000000000000");
      // Its threads are bounded, counted in its own namespace alone.
      std::ifstream limits(proc + "/limits");
      std::string line;
      std::string processes;
      while (std::getline(limits, line)) {
        if (line.rfind("Max processes", 0) == 0) {
          processes = line;
        }
      }
      std::istringstream fields(processes.substr(std::string("Max processes").size()));
      std::string soft;
      std::string hard;
      fields >> soft >> hard;
      EXPECT_EQ(soft, std::to_string(kWorkerThreads)) << processes;
      EXPECT_EQ(hard, std::to_string(kWorkerThreads)) << processes;
      EXPECT_TRUE(userNamespaces.insert(user).second) << "shares its user namespace " << user;
      for (const char* space : {"net", "ipc", "mnt"}) {
        EXPECT_NE(LinkTarget(proc + "/ns/" + space),
                  LinkTarget(std::string("/proc/self/ns/") + space))
            << space;
      }
    }
    if (root) {
      // The user of the kernel's view, whatever the namespace shows.
      EXPECT_EQ(status["Uid"], "65534\t65534\t65534\t65534");
      EXPECT_EQ(status["Gid"], "65534\t65534\t65534\t65534");
      EXPECT_EQ(status["Groups"], "");
      // (ThreadSanitizer's runtime starts a thread, and a process of more
      // than one can't enter a user namespace: those workers run without.)
      if (!SanitizerBuild() && UserNamespacesAllowed()) {
        EXPECT_TRUE(ownNamespaces) << "a root server's workers get namespaces of their own here";
      }
    } else {
      std::cout << "[ INFO     ] not root: the change of user is not tested\n";
    }
    // The conversions' CPU yields to the event loops (from a test run
    // already nicer than that, the worker stays as nice as it was born).
    const int nice = std::max(kConversionNiceness, getpriority(PRIO_PROCESS, 0));
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(worker)), nice);
  }
  m_server->Stop();
  EXPECT_TRUE(Children().empty());
}

// The statuses of count thumbnails of a.png from server, each of its own
// width, asked for at once.
std::vector<unsigned> ThumbnailsAtOnce(const CImageServer& server, unsigned count) {
  std::vector<unsigned> statuses(count, 0);
  std::vector<std::thread> clients;
  for (unsigned i = 0; i < count; ++i) {
    clients.emplace_back([&server, i, &statuses] {
      statuses[i] = CClient(server.Port()).Get("/a.png?width=" + std::to_string(20 + i)).status;
    });
  }
  for (std::thread& client : clients) {
    client.join();
  }
  return statuses;
}

// Descriptors that a process of the workers' user has sent and nobody has
// read yet, as the server's own (when it isn't root) or other workers may
// have on their way at any moment. The kernel refuses a sendmsg with
// descriptors while more than the sender's RLIMIT_NOFILE are in flight for
// its user, and a worker's limit is a handful.
class CDescriptorsInFlight {
 public:
  CDescriptorsInFlight(uid_t user, gid_t group, std::size_t count) {
    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      return;
    }
    m_unread.Reset(pair[0]);
    const CUniqueFd sending(pair[1]);
    const pid_t child = fork();
    if (child == 0) {
      if (geteuid() == 0 && (setgid(group) != 0 || setuid(user) != 0)) {
        _exit(1);
      }
      const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
      const int fds[kMaxMessageDescriptors] = {null, null, null, null};
      for (std::size_t sent = 0; sent < count; sent += kMaxMessageDescriptors) {
        if (!SendDescriptorMessage(sending.Get(), "x", 1, fds, kMaxMessageDescriptors)) {
          _exit(1);
        }
      }
      _exit(0);
    }
    int status = 0;
    m_sent = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
             WEXITSTATUS(status) == 0;
  }
  bool Sent() const { return m_sent; }

 private:
  CUniqueFd m_unread;  // holds them in flight until the test ends
  bool m_sent = false;
};

TEST_F(ImageServerTest, WorkersAnswerWhileTheirUserHasManyDescriptorsInFlight) {
  StartServer([](SServerOptions& options) { options.conversionThreads = 4; });
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string error;
  ASSERT_TRUE(LookUpWorkerUser("nobody", &uid, &gid, &error)) << error;
  const CDescriptorsInFlight inFlight(geteuid() == 0 ? uid : geteuid(),
                                      geteuid() == 0 ? gid : getegid(), 64);
  ASSERT_TRUE(inFlight.Sent());
  constexpr unsigned kConversions = 8;
  const std::vector<unsigned> statuses = ThumbnailsAtOnce(*m_server, kConversions);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200u), kConversions);
  EXPECT_EQ(m_server->Counters().conversions, kConversions);
}

// Many more misses at once than workers forked ahead: each is served by a
// worker of its own, forked while the others convert, and every one that
// converted is reaped, leaving the spares and nothing else.
TEST_F(ImageServerTest, ABurstLargerThanTheSparesIsServedAndEveryWorkerReaped) {
  StartServer([](SServerOptions& options) { options.conversionThreads = 2; });
  constexpr unsigned kBurst = 16;
  const std::vector<unsigned> statuses = ThumbnailsAtOnce(*m_server, kBurst);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200u), kBurst);
  EXPECT_EQ(m_server->Counters().conversions, kBurst);
  EXPECT_TRUE(ChildrenConfined(2u, 2u));
}

// Two conversions at once each run on a CPU of their own, pinned there,
// while the spares may go anywhere the server may.
TEST_F(ImageServerTest, EachBusyWorkerHasACpuOfItsOwn) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) {
    GTEST_SKIP() << "one CPU: nothing to place conversions apart on";
  }
  WriteFile(m_root / "hang.png", Text("quarvo-fault:hang"));
  StartServer([](SServerOptions& options) {
    options.conversionThreads = 2;
    options.conversionTimeout = milliseconds(3000);
  });
  std::vector<std::future<unsigned>> hung;
  for (const char* width : {"1", "2"}) {
    hung.push_back(std::async(std::launch::async, [this, width] {
      return Get(std::string("/hang.png?width=") + width).status;
    }));
  }
  // The busy ones are the two that spin: running at every look over a
  // tenth of a second, where a spare confining itself or the template
  // forking runs for moments.
  std::map<pid_t, std::string> busy;
  const auto giveUp = Clock::now() + kPromptly;
  while (busy.size() != 2 && Clock::now() < giveUp) {
    std::map<pid_t, unsigned> running;
    constexpr unsigned kLooks = 6;
    for (unsigned look = 0; look < kLooks; ++look) {
      for (const pid_t child : Children()) {
        std::map<std::string, std::string> status = ProcessStatus(child);
        if (status["State"].rfind("R", 0) == 0 && ++running[child] == kLooks) {
          busy[child] = status["Cpus_allowed_list"];
        }
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    if (busy.size() != 2) {
      busy.clear();
    }
  }
  ASSERT_EQ(busy.size(), 2u);
  std::set<std::string> cpus;
  for (const auto& [pid, list] : busy) {
    EXPECT_EQ(list.find_first_not_of("0123456789"), std::string::npos)
        << "worker " << pid << " may run on " << list;
    cpus.insert(list);
  }
  EXPECT_EQ(cpus.size(), 2u) << "both on CPU " << *cpus.begin();
  for (std::future<unsigned>& status : hung) {
    EXPECT_EQ(status.get(), 503u);
  }
}

// The template the workers are forked from dying (killed from outside, or
// crashed) costs no answer: a fresh one is started for the next fork. A
// worker forked from the new one that hangs is killed at the time bound
// like any other.
TEST_F(ImageServerTest, ADeadTemplateIsReplacedAndItsWorkersAreStillBounded) {
  WriteFile(m_root / "hang.png", Text("quarvo-fault:hang"));
  StartServer([](SServerOptions& options) {
    options.conversionThreads = 1;
    options.conversionTimeout = milliseconds(1000);
  });
  ASSERT_EQ(Get("/a.png?width=40").status, 200u);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t killed = WorkerTemplate();
    ASSERT_GT(killed, 0);
    ASSERT_EQ(kill(killed, SIGKILL), 0);
    // More conversions than workers started ahead: the later ones need
    // forks from a new template.
    for (int width = 41; width < 45; ++width) {
      EXPECT_EQ(Get("/a.png?width=" + std::to_string(width + 10 * round)).status, 200u) << width;
    }
    const pid_t replacement = WorkerTemplate();
    EXPECT_GT(replacement, 0);
    EXPECT_NE(replacement, killed);
    const std::vector<pid_t> children = Children();
    EXPECT_EQ(std::count(children.begin(), children.end(), killed), 0) << "left a zombie";
  }
  // The spare for the next conversion is forked while the last one is
  // answered; wait until it is there.
  ASSERT_TRUE(ChildrenConfined(1u, 2u));
  const std::vector<pid_t> before = Workers();
  ASSERT_FALSE(before.empty());
  const SResponse hung = Get("/hang.png?width=40");
  EXPECT_EQ(hung.status, 503u) << hung.body;
  // The hung worker was one of those forked ahead; it is gone, and nothing
  // is left spinning.
  const std::vector<pid_t> after = Children();
  EXPECT_TRUE(std::any_of(before.begin(), before.end(), [&after](pid_t worker) {
    return std::find(after.begin(), after.end(), worker) == after.end();
  }));
  EXPECT_TRUE(ChildrenAsleep());
  EXPECT_EQ(Get("/a.png?width=60").status, 200u);
  m_server->Stop();
  EXPECT_TRUE(Children().empty());
}

// Whether pid is gone, or at least no longer this process's child.
bool GoneFromHere(pid_t pid) {
  std::map<std::string, std::string> status = ProcessStatus(pid);
  return status.empty() || status["PPid"] != std::to_string(getpid());
}

// A template killed while its workers wait and while one converts leaves
// nothing behind: the conversion ends as it would have, a new template
// forks the next workers, and every child of the server is a worker it
// owns, alive and confined (a stray would be unowned, or a zombie). A
// template killed as soon as it appears, likely while it forks, leaves
// nothing either; nothing at all outlives the server.
TEST_F(ImageServerTest, AKilledTemplateLeavesNoWorkerOfItsOwnBehind) {
  WriteFile(m_root / "big.png", MakeSampleImage(1600, 1200, EImageFormat::kPng, 5));
  StartServer([](SServerOptions& options) { options.conversionThreads = 2; });
  ASSERT_EQ(Get("/a.png?width=40").status, 200u);
  std::set<pid_t> seen;
  const auto note = [&seen] {
    for (const pid_t child : Children()) {
      seen.insert(child);
    }
  };
  auto converting =
      std::async(std::launch::async, [this] { return Get("/big.png?format=avif").status; });
  const auto giveUp = Clock::now() + kPromptly;
  while (m_server->Counters().conversionsRunning == 0 && Clock::now() < giveUp) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  note();
  const pid_t killed = WorkerTemplate();
  ASSERT_GT(killed, 0);
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  EXPECT_EQ(converting.get(), 200u);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Fewer spares than conversions: each round forks from a new template.
    for (int width = 41; width < 44; ++width) {
      EXPECT_EQ(Get("/a.png?width=" + std::to_string(width + 10 * round)).status, 200u);
    }
    note();
    const pid_t next = WorkerTemplate();
    ASSERT_GT(next, 0);
    ASSERT_EQ(kill(next, SIGKILL), 0);
  }
  EXPECT_EQ(Get("/a.png?width=99").status, 200u);
  note();
  // One spare for each conversion thread and the ones the threads hold,
  // each asleep (no zombie) and confined.
  EXPECT_TRUE(ChildrenConfined(2u, 4u));
  m_server->Stop();
  EXPECT_TRUE(Children().empty());
  for (const pid_t pid : seen) {
    EXPECT_TRUE(GoneFromHere(pid)) << pid << " outlived the server";
  }
}

// A process and its child as a template killed mid-fork leaves them: a
// middle process named as the workers are, which no worker object owns,
// and the worker it forked, which passes to this process only once the
// middle one is gone. Both wait for good; the pids, middle first.
std::pair<pid_t, pid_t> HalfForkedStrays() {
  int pidPipe[2] = {-1, -1};
  if (pipe(pidPipe) != 0) {
    return {-1, -1};
  }
  const pid_t middle = fork();
  if (middle == 0) {
    close(pidPipe[0]);
    (void)prctl(PR_SET_NAME, "conv-worker", 0, 0, 0);
    const pid_t worker = fork();
    if (worker == 0) {
      for (;;) {
        pause();
      }
    }
    (void)!write(pidPipe[1], &worker, sizeof(worker));
    for (;;) {
      pause();
    }
  }
  close(pidPipe[1]);
  pid_t worker = -1;
  if (middle < 0 || read(pidPipe[0], &worker, sizeof(worker)) != sizeof(worker)) {
    worker = -1;
  }
  close(pidPipe[0]);
  return {middle, worker};
}

// What a template killed mid-fork left to the server is reaped by the
// next fork, the worker too, though it passes to the server only once its
// middle process has been reaped: nothing waits for a later fork or a time
// window.
TEST(StrayWorkerTest, TheForkAfterATemplatesDeathReapsEverythingItLeft) {
  CWorkerSpawner spawner(QUARVO_TEST_WORKER, SWorkerSettings(), 1);
  std::string error;
  std::unique_ptr<CWorkerProcess> first = spawner.Take(-1, &error);
  ASSERT_TRUE(first) << error;
  const pid_t forker = WorkerTemplate();
  ASSERT_GT(forker, 0);
  const auto [middle, worker] = HalfForkedStrays();
  ASSERT_GT(middle, 0);
  ASSERT_GT(worker, 0);
  ASSERT_EQ(kill(forker, SIGKILL), 0);
  // The spare forked ahead, then one forked after the dead template has
  // been found and replaced.
  std::unique_ptr<CWorkerProcess> second = spawner.Take(-1, &error);
  ASSERT_TRUE(second) << error;
  spawner.Retire(std::move(second));
  std::unique_ptr<CWorkerProcess> third = spawner.Take(-1, &error);
  ASSERT_TRUE(third) << error;
  for (const pid_t stray : {middle, worker}) {
    EXPECT_TRUE(ProcessStatus(stray).empty()) << stray << " is left";
    (void)kill(stray, SIGKILL);
  }
}

TEST_F(ImageServerTest, StopKillsAWorkerThatHangs) {
  WriteFile(m_root / "hang.png", Text("quarvo-fault:hang"));
  StartServer([](SServerOptions& options) {
    options.conversionTimeout = milliseconds(600000);
    options.shutdownTimeout = milliseconds(200);
  });
  auto answer = std::async(std::launch::async, [this] {
    try {
      return Get("/hang.png?width=40").status;
    } catch (const std::exception&) {
      return 0u;  // the connection closed unanswered: also an end
    }
  });
  const auto giveUp = Clock::now() + kPromptly;
  while (m_server->Counters().conversionsRunning == 0 && Clock::now() < giveUp) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ(m_server->Counters().conversionsRunning, 1);
  const auto start = Clock::now();
  m_server->Stop();
  EXPECT_LT(Clock::now() - start, kPromptly);
  ASSERT_EQ(answer.wait_for(kPromptly), std::future_status::ready);
  const unsigned status = answer.get();
  EXPECT_TRUE(status == 503 || status == 0) << status;
  EXPECT_TRUE(Children().empty());
}

// A source written in place while it is read is read again; what is
// answered and cached is one version of it, never parts of two.
TEST_F(ImageServerTest, SourceChangedWhileReadIsReadAgain) {
  const Bytes rewritten = MakeSampleImage(90, 60, EImageFormat::kPng, 7);
  std::atomic<unsigned> rewrites{1};
  StartServer([&](SServerOptions& options) {
    options.testHooks.afterConversionRead = [&](unsigned) {
      if (rewrites.load() > 0) {
        rewrites.fetch_sub(1);
        std::ofstream(m_root / "a.png", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(rewritten.data()),
                   static_cast<std::streamsize>(rewritten.size()));
      }
    };
  });
  const SResponse retried = Get("/a.png?format=png");
  ASSERT_EQ(retried.status, 200u) << retried.body;
  EXPECT_EQ(Conversions(), 2u);
  // The answer is the new version whole: what a request for it now gets.
  const SResponse fresh = Get("/a.png?format=png");
  ASSERT_EQ(fresh.status, 200u);
  EXPECT_EQ(retried.body, fresh.body);
}

TEST_F(ImageServerTest, SourceThatKeepsChangingIsAnswered503AndNotCached) {
  std::atomic<unsigned> rewrites{2};
  std::atomic<unsigned> seed{20};
  StartServer([&](SServerOptions& options) {
    options.testHooks.afterConversionRead = [&](unsigned) {
      if (rewrites.load() > 0) {
        rewrites.fetch_sub(1);
        WriteFile(m_root / "a.png",
                  MakeSampleImage(100 + static_cast<int>(seed.load()), 70, EImageFormat::kPng,
                                  static_cast<int>(seed.load())));
        ++seed;
      }
    };
  });
  const SResponse changing = Get("/a.png?width=50");
  EXPECT_EQ(changing.status, 503u);
  EXPECT_FALSE(changing.Field("Retry-After").empty());
  EXPECT_EQ(Conversions(), 2u);
  // Nothing was stored: once the file holds still it is converted afresh.
  const SResponse settled = Get("/a.png?width=50");
  EXPECT_EQ(settled.status, 200u);
  EXPECT_EQ(Conversions(), 3u);
  EXPECT_EQ(CacheHits(), 0u);
}

}  // namespace
}  // namespace NTesting
}  // namespace NImageHost
