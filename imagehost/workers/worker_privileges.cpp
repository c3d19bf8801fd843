#include "imagehost/workers/worker_privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace NImageHost {
namespace {

// The namespaces that cut a worker off from the server's network, System V
// IPC and mounts; entered as root directly, otherwise with a user namespace.
constexpr int kIsolation = CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWNS;

std::string Failure(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Drops every capability from the bounding set, so that no exec (were one
// allowed) could give one back. Needs CAP_SETPCAP in the current namespace.
bool DropBoundingSet() {
  for (unsigned long capability = 0;; ++capability) {
    if (prctl(PR_CAPBSET_READ, capability, 0, 0, 0) < 0) {
      return errno == EINVAL;  // past the last capability the kernel knows
    }
    if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
      return false;
    }
  }
}

bool ClearCapabilitySets() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  return syscall(SYS_capset, &header, data) == 0 &&
         prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0;
}

// Writes text to one of this process's /proc files (a uid or gid map, the
// setgroups switch); false if it wasn't taken whole.
bool WriteProcFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool wrote = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && wrote;
}

}  // namespace

bool IsolateTemplate(std::string* notes) {
  if (geteuid() == 0) {
    if (unshare(kIsolation) == 0) {
      return true;
    }
    *notes += Failure("no shared network, IPC and mount namespaces as root") + "; ";
    return false;
  }
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | kIsolation) != 0) {
    *notes += Failure("no shared user, network, IPC and mount namespaces") + "; ";
    return false;
  }
  // The template's own ids, mapped to themselves: a worker can make a user
  // namespace inside this one only if its ids are mapped here. setgroups is
  // refused first, which the kernel asks of an unprivileged gid map.
  const std::string self = " 1\n";
  if (!WriteProcFile("/proc/self/uid_map",
                     std::to_string(uid) + " " + std::to_string(uid) + self) ||
      !WriteProcFile("/proc/self/setgroups", "deny") ||
      !WriteProcFile("/proc/self/gid_map",
                     std::to_string(gid) + " " + std::to_string(gid) + self)) {
    // The namespaces are made and can't be left: the workers run in them,
    // without user namespaces of their own.
    *notes += Failure("cannot map the template's user") + "; ";
  }
  // The capabilities the new namespace gave are of no use to forking: the
  // workers start without them, as they would have outside it.
  if (!ClearCapabilitySets()) {
    *notes += Failure("cannot clear the template's capabilities") + "; ";
  }
  return true;
}

bool DropPrivileges(std::uint32_t uid, std::uint32_t gid, bool templateIsolated, std::string* notes,
                    std::string* error) {
  bool isolated = templateIsolated;
  if (geteuid() == 0) {
    if (!isolated) {
      isolated = unshare(kIsolation) == 0;
    }
    if (!isolated) {
      *notes += Failure("no network, IPC and mount namespaces as root") + "; ";
    }
    if (!DropBoundingSet()) {
      *error = Failure("cannot drop the capability bounding set");
      return false;
    }
    // Groups first: setgroups and setgid need the privilege setuid gives up.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
      *error = Failure("cannot become the workers' user");
      return false;
    }
    if (getuid() == 0 || geteuid() == 0 || getgid() != gid) {
      *error = "the workers' user was not taken";
      return false;
    }
  }
  // A user namespace of its own: the capabilities it holds there reach only
  // what that namespace owns, and are cleared below anyway.
  const bool ownUser = unshare(CLONE_NEWUSER | (isolated ? 0 : kIsolation)) == 0;
  if (!ownUser) {
    *notes +=
        Failure(isolated ? "no user namespace" : "no user, network, IPC and mount namespaces") +
        "; ";
  }
  // Its threads. Inside a user namespace of its own the kernel counts the
  // processes of its user there alone, that is this worker's threads, so a
  // worker taken over can't spend the machine's process ids or the kernel
  // memory each thread holds (its address-space bound doesn't see them).
  // Outside one the count would take in every process of its user, which
  // no fixed bound suits; a cgroup's pids.max bounds it where there is one.
  if (ownUser) {
    const rlimit threads{kWorkerThreads, kWorkerThreads};
    if (setrlimit(RLIMIT_NPROC, &threads) != 0) {
      *error = Failure("cannot bound the worker's threads");
      return false;
    }
  }
  // Outside a namespace of its own an unprivileged worker can't drop its
  // bounding set (no CAP_SETPCAP); it has no capability to use it with.
  if ((ownUser || geteuid() == 0) && !DropBoundingSet()) {
    *error = Failure("cannot drop the capability bounding set");
    return false;
  }
  if (!ClearCapabilitySets()) {
    *error = Failure("cannot clear the capability sets");
    return false;
  }
  return true;
}

bool LookUpWorkerUser(const std::string& name, std::uint32_t* uid, std::uint32_t* gid,
                      std::string* error) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  const int failed = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (failed != 0 || found == nullptr) {
    *error = "--worker-user: no user named '" + name + "'";
    return false;
  }
  if (entry.pw_uid == 0 || entry.pw_gid == 0) {
    *error = "--worker-user: '" + name + "' is root; the workers need an unprivileged user";
    return false;
  }
  *uid = entry.pw_uid;
  *gid = entry.pw_gid;
  return true;
}

}  // namespace NImageHost
