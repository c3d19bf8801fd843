// Cgroup v2 memory bounds for conversion workers, where the server may make
// cgroups (a systemd unit with Delegate=yes, a container of its own).
//
// An address-space limit is a poor bound on memory: it counts what a
// process has reserved rather than what it uses, and it misses the memory
// the kernel spends for it. A cgroup's memory.max counts what the worker
// really holds (its pages, its result memfd, the kernel's memory for it),
// and the kernel's OOM killer ends it there with SIGKILL.
//
// At start the server looks at its own cgroup v2 folder. If the memory
// controller is available there, no other process is in it and the server
// can write there, it moves itself (every thread) into a leaf child,
// kServerGroup, and enables the memory controller (and pids, if available)
// for the folder's children. Each worker then gets a group of its own,
// "worker-<pid>", with memory.max at its bound, memory.swap.max at 0 and
// pids.max at kWorkerTasks. The server moves the worker into it as soon as
// the template has forked it, before the worker is sent any source, so the
// worker (unprivileged, in namespaces of its own) never needs to write to
// the tree. The group is removed once its worker has been reaped.
//
// Anywhere else (no cgroup v2, the memory controller on a v1 hierarchy or
// not delegated, a folder the server can't write or shares with other
// processes) nothing is changed, and each worker's address-space limit
// (worker_confinement.h) stays its bound.
//
// Every function but ProcessWorkerCgroups works on a folder it is given, so
// that a plain directory laid out as cgroupfs is can stand in for the tree.
// Files are written with O_CREAT for the same reason; cgroupfs makes no new
// file, so a control the kernel doesn't offer is still refused.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace NImageHost {

// The leaf the server moves itself into: a folder whose children have
// controllers enabled may hold no process of its own.
inline constexpr char kServerGroup[] = "server";
// The most tasks (threads) one worker's group may hold: the worker, the
// decoders' and the AVIF encoder's threads, and room to spare.
inline constexpr std::uint64_t kWorkerTasks = 16;

// The folder of this process's cgroup v2, from the text of /proc/self/cgroup
// (its "0::" line) and of /proc/self/mountinfo (a cgroup2 mount whose root
// holds that path). Empty, with *why, if there is none.
std::string CgroupFolderOf(std::string_view cgroupText, std::string_view mountInfoText,
                           std::string* why);

// The whole text of a small file such as a cgroup's control or a /proc
// file; false if it can't be read.
bool ReadControlText(const std::string& path, std::string* text);

// One worker's group. Destroy it only once its worker has been reaped: the
// destructor removes the folder, which the kernel refuses while a process
// is in it.
class CWorkerCgroup {
 public:
  explicit CWorkerCgroup(std::string folder) : m_folder(std::move(folder)) {}
  ~CWorkerCgroup();
  CWorkerCgroup(const CWorkerCgroup&) = delete;
  CWorkerCgroup& operator=(const CWorkerCgroup&) = delete;

  const std::string& Folder() const { return m_folder; }
  // Whether the kernel's OOM killer has killed in this group (memory.events
  // counts oom_kill): the worker reached memory.max.
  bool KilledForMemory() const;

 private:
  const std::string m_folder;
};

// A cgroup folder taken for the workers. Immutable once made: Enter may be
// called from any thread.
class CWorkerCgroups {
 public:
  // Takes folder (the cgroup self is in) for the workers, as above. Null,
  // with *why, if it can't be used; the tree and this process are then as
  // they were.
  static std::unique_ptr<CWorkerCgroups> Take(const std::string& folder, pid_t self,
                                              std::string* why);

  // A group of its own for the worker pid, bounded as above (memoryBytes 0:
  // no memory.max), with pid moved into it. Null, with *error, if it can't
  // be made; nothing is left behind then.
  std::unique_ptr<CWorkerCgroup> Enter(pid_t pid, std::uint64_t memoryBytes,
                                       std::string* error) const;

  const std::string& Folder() const { return m_folder; }
  // Whether each group has a pids.max (the pids controller was available).
  bool BoundsTasks() const { return m_tasks; }

 private:
  CWorkerCgroups(std::string folder, bool tasks) : m_folder(std::move(folder)), m_tasks(tasks) {}

  const std::string m_folder;
  const bool m_tasks;  // whether the pids controller is enabled for the workers
};

// What this process's workers are bounded by, decided once for the process
// (the first call takes its own cgroup folder, as read from /proc/self):
// the cgroups, or null for the address-space limit. *line says which, and
// for the limit why the cgroups can't be had, for the server's log.
std::shared_ptr<const CWorkerCgroups> ProcessWorkerCgroups(std::string* line);

}  // namespace NImageHost
