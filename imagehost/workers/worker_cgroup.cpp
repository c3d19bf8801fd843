/*
 * Finds this process's cgroup v2 folder from the text of /proc/self/cgroup and
 * /proc/self/mountinfo, then takes that folder for the conversion workers and makes one bounded
 * group per worker. Take does read-only checks first (controllers, sole occupant), then removes
 * groups a killed server left, moves the server into its leaf and enables controllers for the
 * children, undoing its own steps on failure. Enter makes "worker-<pid>", writes its bounds and
 * only then moves the pid in. ProcessWorkerCgroups runs the whole chain once per process and
 * caches both the result and its log line. Every read and write goes through ReadControlText and
 * WriteControl on paths under the given folder.
 */
#include "imagehost/workers/worker_cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <vector>

#include "imagehost/workers/unique_fd.h"

namespace NImageHost {
namespace {

// Every worker group's folder name starts with this; Enter builds names with it and
// RemoveLeftGroups matches on it.
constexpr char kWorkerGroupPrefix[] = "worker-";

// A trailing newline adds no empty last line: "a\nb\n" gives {"a", "b"}, while "a\n\nb" keeps the
// empty line between. The views point into text, so text must outlive the result.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

// Any run of spaces, tabs or newlines separates words, so blank or empty text gives no words.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream stream{std::string(text)};
  for (std::string word; stream >> word;) {
    words.push_back(word);
  }
  return words;
}

// mountinfo writes a space, tab, newline or backslash in a path as \ and
// three octal digits.
std::string Unescaped(std::string_view field) {
  // Example: "/mnt/cg\040tree" has '\' then 0, 4, 0, which gives 0*64 + 4*8 + 0 = 32, a space, so
  // the result is "/mnt/cg tree". A backslash without three octal digits after it is kept as it
  // is.
  std::string path;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      path += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      path += field[i];
    }
  }
  return path;
}

// path relative to root, with its leading slash, if root holds it.
bool Beneath(const std::string& path, const std::string& root, std::string* rest) {
  // A root of "/" holds every path. For the path "/" itself, rest is empty so that the caller uses
  // the mount point alone.
  if (root == "/") {
    *rest = path == "/" ? "" : path;
    return true;
  }
  if (path == root) {
    rest->clear();
    return true;
  }
  // The '/' check stops root "/ctr" from claiming "/ctrl/app". rest keeps its leading slash so
  // that it can be appended to a mount point.
  if (path.compare(0, root.size(), root) == 0 && path.size() > root.size() &&
      path[root.size()] == '/') {
    *rest = path.substr(root.size());
    return true;
  }
  return false;
}

// Writes text to a control file in one write, as the kernel takes a
// control's value; 0, or the errno of what failed.
int WriteControl(const std::string& path, const std::string& text) {
  // O_CREAT and O_TRUNC let a plain file stand in for a control. The descriptor is closed on every
  // return.
  const CUniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.IsOpen()) {
    return errno;
  }
  // Only EINTR is retried. A short write is reported as EIO and is not continued, since the kernel
  // takes a control's value from a single write.
  for (;;) {
    const ssize_t wrote = write(file.Get(), text.data(), text.size());
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote < 0) {
      return errno;
    }
    return wrote == static_cast<ssize_t>(text.size()) ? 0 : EIO;
  }
}

std::string Failure(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// Removes the empty worker groups an earlier server left in folder (one
// killed before it could remove them); a group still in use stays.
void RemoveLeftGroups(const std::string& folder) {
  // A folder that can't be listed is left as it is, with no error, so a failure here never stops
  // Take.
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) {
    return;
  }
  std::vector<std::string> left;
  // Names are gathered first and removed only after closedir, so the directory is never changed
  // while it is being read.
  while (const dirent* entry = readdir(listing)) {
    if (std::strncmp(entry->d_name, kWorkerGroupPrefix, sizeof(kWorkerGroupPrefix) - 1) == 0) {
      left.push_back(folder + "/" + entry->d_name);
    }
  }
  closedir(listing);
  // rmdir fails on a group that still holds a process, on a non-empty directory and on a
  // non-directory, so each of these stays. The failures are ignored.
  for (const std::string& group : left) {
    (void)rmdir(group.c_str());
  }
}

}  // namespace

std::string CgroupFolderOf(std::string_view cgroupText, std::string_view mountInfoText,
                           std::string* why) {
  std::string path;
  bool found = false;
  // Only the first "0::" line counts, and its path must start with '/'. Example:
  // "0::/system.slice/imagehost.service" gives that path; v1 lines such as "4:memory:/x" are
  // passed over.
  for (const std::string_view line : Lines(cgroupText)) {
    if (line.substr(0, 3) == "0::") {
      path = std::string(line.substr(3));
      found = !path.empty() && path[0] == '/';
      break;
    }
  }
  if (!found) {
    *why = "this process is in no cgroup v2 (cgroup v1 only)";
    return {};
  }
  for (const std::string_view line : Lines(mountInfoText)) {
    const std::vector<std::string> fields = Words(line);
    // id, parent, device, root, mount point, options, optional fields up
    // to "-", then the file system's type.
    std::size_t separator = 6;
    // The number of optional fields varies, so the search for "-" starts at field 6 and the type
    // is the field after it. A line too short to hold both is skipped.
    while (separator < fields.size() && fields[separator] != "-") {
      ++separator;
    }
    if (separator + 1 >= fields.size() || fields[separator + 1] != "cgroup2") {
      continue;
    }
    std::string rest;
    // fields[3] is the mount's root within the cgroup tree and fields[4] is where it is mounted.
    // Example: root "/ctr", mount "/mnt/cg\040tree" and path "/ctr/app" give rest "/app", so the
    // result is "/mnt/cg tree/app".
    if (Beneath(path, Unescaped(fields[3]), &rest)) {
      const std::string mountPoint = Unescaped(fields[4]);
      // For a mount at "/", returning rest alone avoids a "//" prefix. The root cgroup "0::/"
      // under "/sys/fs/cgroup" has an empty rest and gives "/sys/fs/cgroup". The first cgroup2
      // mount that holds the path wins.
      return mountPoint == "/" && !rest.empty() ? rest : mountPoint + rest;
    }
  }
  *why = "no cgroup2 mount holds this process's cgroup " + path;
  return {};
}

// The removal fails while a process is still in the folder; that failure is ignored.
CWorkerCgroup::~CWorkerCgroup() {
  (void)rmdir(m_folder.c_str());
}

bool CWorkerCgroup::KilledForMemory() const {
  std::string events;
  if (!ReadControlText(m_folder + "/memory.events", &events)) {
    return false;
  }
  // A missing file or a missing oom_kill line means no. Any count but "0" on the "oom_kill" line
  // means yes; "oom_group_kill" is a different word and is skipped.
  for (const std::string_view line : Lines(events)) {
    const std::vector<std::string> words = Words(line);
    if (words.size() == 2 && words[0] == "oom_kill") {
      return words[1] != "0";
    }
  }
  return false;
}

std::unique_ptr<CWorkerCgroups> CWorkerCgroups::Take(const std::string& folder, pid_t self,
                                                     std::string* why) {
  std::string text;
  if (!ReadControlText(folder + "/cgroup.controllers", &text)) {
    *why = folder + " is not a cgroup v2 folder (no cgroup.controllers)";
    return nullptr;
  }
  const std::vector<std::string> controllers = Words(text);
  const auto offered = [&controllers](const std::string& name) {
    return std::find(controllers.begin(), controllers.end(), name) != controllers.end();
  };
  if (!offered("memory")) {
    *why = "the memory controller is not available in " + folder + " (cgroup.controllers: " +
           (controllers.empty() ? "none" : text.substr(0, text.find('\n'))) + ")";
    return nullptr;
  }
  if (!ReadControlText(folder + "/cgroup.procs", &text)) {
    *why = "cannot read " + folder + "/cgroup.procs";
    return nullptr;
  }
  // Any pid other than self refuses the folder. An empty cgroup.procs passes.
  for (const std::string& pid : Words(text)) {
    if (pid != std::to_string(self)) {
      *why = folder + " holds other processes than this one (" + pid + ")";
      return nullptr;
    }
  }
  // This runs only once every read-only check has passed, so a refused folder is left exactly as
  // it was.
  RemoveLeftGroups(folder);
  const std::string server = folder + "/" + kServerGroup;
  const bool made = mkdir(server.c_str(), 0755) == 0;
  // EEXIST is accepted, because a leaf from an earlier run may still exist. made stays false in
  // that case, so undo never removes a leaf this call did not make.
  if (!made && errno != EEXIST) {
    *why = Failure("cannot make " + server, errno);
    return nullptr;
  }
  const auto undo = [&] {
    if (made) {
      (void)rmdir(server.c_str());
    }
  };
  // The server must leave the folder before subtree_control is written, because a folder with
  // controllers enabled for its children may hold no process.
  if (const int error = WriteControl(server + "/cgroup.procs", std::to_string(self))) {
    *why = Failure("cannot move the server into " + server, error);
    undo();
    return nullptr;
  }
  const bool tasks = offered("pids");
  if (const int error =
          WriteControl(folder + "/cgroup.subtree_control", tasks ? "+memory +pids" : "+memory")) {
    *why = Failure("cannot enable the memory controller for " + folder + "'s groups", error);
    (void)WriteControl(folder + "/cgroup.procs", std::to_string(self));
    undo();
    return nullptr;
  }
  return std::unique_ptr<CWorkerCgroups>(new CWorkerCgroups(folder, tasks));
}

std::unique_ptr<CWorkerCgroup> CWorkerCgroups::Enter(pid_t pid, std::uint64_t memoryBytes,
                                                     std::string* error) const {
  // Example: m_folder "/x" and pid 4242 give "/x/worker-4242".
  const std::string folder = m_folder + "/" + kWorkerGroupPrefix + std::to_string(pid);
  // An earlier worker of the same pid whose group was left: empty, since
  // that worker has been reaped.
  if (mkdir(folder.c_str(), 0755) != 0 &&
      (errno != EEXIST || rmdir(folder.c_str()) != 0 || mkdir(folder.c_str(), 0755) != 0)) {
    *error = Failure("cannot make the worker's cgroup " + folder, errno);
    return nullptr;
  }
  // The group exists before any control is written, so each early null return destroys it and its
  // destructor removes the folder.
  auto group = std::make_unique<CWorkerCgroup>(folder);
  const auto set = [&](const char* control, const std::string& value) {
    if (const int failed = WriteControl(folder + "/" + control, value)) {
      *error = Failure(std::string("cannot set ") + control + " of " + folder, failed);
      return false;
    }
    return true;
  };
  // A memoryBytes of 0 writes "max", which leaves memory unbounded.
  if (!set("memory.max", memoryBytes == 0 ? "max" : std::to_string(memoryBytes))) {
    return nullptr;
  }
  // No swap to spill into past memory.max. A kernel without swap accounting
  // offers no such control, and then there is no swap to bound.
  const int swap = WriteControl(folder + "/memory.swap.max", "0");
  // ENOENT and EACCES mean the kernel offers no such control and are tolerated. Any other error
  // fails the group.
  if (swap != 0 && swap != ENOENT && swap != EACCES) {
    *error = Failure("cannot set memory.swap.max of " + folder, swap);
    return nullptr;
  }
  // pids.max is written only when Take enabled pids for the children.
  if (m_tasks && !set("pids.max", std::to_string(kWorkerTasks))) {
    return nullptr;
  }
  // Last, once its bounds hold.
  if (!set("cgroup.procs", std::to_string(pid))) {
    return nullptr;
  }
  return group;
}

std::shared_ptr<const CWorkerCgroups> ProcessWorkerCgroups(std::string* line) {
  // These statics are shared by every call. call_once makes the first call decide, and every later
  // call from any thread gets the same pointer and line. A failed take is never tried again.
  static std::once_flag decided;
  static std::shared_ptr<const CWorkerCgroups> cgroups;
  static std::string decision;
  std::call_once(decided, [] {
    std::string cgroupText;
    std::string mountInfo;
    std::string why;
    if (!ReadControlText("/proc/self/cgroup", &cgroupText) ||
        !ReadControlText("/proc/self/mountinfo", &mountInfo)) {
      // If either file can't be read, this is the reason given.
      why = "cannot read /proc/self/cgroup and /proc/self/mountinfo";
    } else if (const std::string folder = CgroupFolderOf(cgroupText, mountInfo, &why);
               !folder.empty()) {
      // Take runs only when a folder was found; otherwise why holds CgroupFolderOf's reason.
      cgroups = CWorkerCgroups::Take(folder, getpid(), &why);
    }
    decision = cgroups
                   ? "imagehost: each conversion worker is bounded by a cgroup of its own under " +
                         cgroups->Folder() + " (memory.max, memory.swap.max 0" +
                         (cgroups->BoundsTasks() ? ", pids.max " + std::to_string(kWorkerTasks)
                                                 : std::string()) +
                         ")"
                   : "imagehost: conversion workers are bounded by an address-space limit "
                     "(RLIMIT_AS), not a cgroup: " +
                         why;
  });
  *line = decision;
  return cgroups;
}

// An empty file gives empty text and true. Reaching the end of the file is not a failure; only a
// failed open or a read error (bad) is.
bool ReadControlText(const std::string& path, std::string* text) {
  std::ifstream file(path);
  if (!file) {
    return false;
  }
  text->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

}  // namespace NImageHost
