/*
 * Keeps, per requested source path, the times and translated path a cache hit needs, and decides
 * how long each may be trusted without reopening the file. Remember stores a state taken from a
 * freshly opened file and, when inotify is usable, watches every folder from the root down to it
 * and to where its symlinks lead. Find answers from those states. One reader thread turns each
 * notification into DropBeneath on the affected path; a queue overflow or a failed poll drops
 * everything. m_moves links the two sides: a state is notified only if no watch was added and no
 * state dropped since the caller's Before mark.
 */
#include "imagehost/workers/source_states.h"

#include <limits.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>

namespace NImageHost {
namespace {

// What a change to a name in a watched folder, or to the folder, can be.
constexpr std::uint32_t kWatchedEvents = IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE |
                                         IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                         IN_MOVE_SELF | IN_ONLYDIR;

// File systems whose changes made elsewhere (another client, the host of a
// container) are never notified here.
bool NotifiedHere(int folder) {
  // If the file system can't be asked, the folder counts as not notified and its sources use the
  // check interval.
  struct statfs info {};
  if (fstatfs(folder, &info) != 0) {
    return false;
  }
  constexpr unsigned long kCifs = 0xFF534D42;
  constexpr unsigned long kSmb2 = 0xFE534D42;
  constexpr unsigned long kFuse = 0x65735546;
  constexpr unsigned long kCeph = 0x00C36400;
  constexpr unsigned long kNinePee = 0x01021997;
  constexpr unsigned long kAfs = 0x5346414F;
  switch (static_cast<unsigned long>(info.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case kCifs:
    case kSmb2:
    case kFuse:
    case kCeph:
    case kNinePee:
    case kAfs:
    case CODA_SUPER_MAGIC:
      return false;
    default:
      return true;
  }
}

// The folder part of a relative path: "a/b/c.png" gives "a/b", and "c.png" gives "", the root.
std::string_view Parent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string Joined(const std::string& root, std::string_view relative) {
  if (relative.empty()) {
    return root;
  }
  return (root == "/" ? root : root + "/") + std::string(relative);
}

// path under root, or false if it isn't (root itself gives "").
bool UnderRoot(const std::string& root, std::string_view path, std::string* relative) {
  // The prefix ends in '/', so root /srv/img takes /srv/img/a/b as "a/b" but refuses /srv/imgx/a.
  if (path == root) {
    relative->clear();
    return true;
  }
  const std::string prefix = root == "/" ? root : root + "/";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  relative->assign(path.substr(prefix.size()));
  return true;
}

}  // namespace

CSourceStates::CSourceStates(const CSourceRoot& root, std::chrono::milliseconds checkInterval,
                             bool notify)
    : m_root(root.Path()), m_interval(checkInterval) {
  // With notify off or a zero interval, no thread starts and m_inotify stays closed, so Remember
  // never marks a state notified.
  if (!notify || m_interval.count() == 0) {
    return;
  }
  m_inotify.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  m_stop.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!m_inotify.IsOpen() || !m_stop.IsOpen()) {
    std::fprintf(stderr,
                 "imagehost: cannot watch the sources for changes; each is checked again after "
                 "--source-check-interval\n");
    m_inotify.Reset();
    return;
  }
  m_reader = std::thread([this] { ReadNotifications(); });
}

CSourceStates::~CSourceStates() {
  // The eventfd write makes poll return with ready[1] set, and the reader returns before it is
  // joined.
  if (m_reader.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(m_stop.Get(), &one, sizeof(one));
    m_reader.join();
  }
}

CSourceStates::Mark CSourceStates::Before() const {
  return m_moves.load(std::memory_order_acquire);
}

bool CSourceStates::Find(const std::string& relativePath, SSourceState* state) const {
  if (m_interval.count() == 0) {
    return false;
  }
  const std::lock_guard<std::mutex> lock(m_mutex);
  const auto found = m_entries.find(relativePath);
  if (found == m_entries.end()) {
    return false;
  }
  // A notified state has no deadline only while the reader runs; once m_reading is false, until
  // judges it like any other.
  const bool notified = found->second.notified && m_reading.load(std::memory_order_relaxed);
  if (!notified && Clock::now() >= found->second.until) {
    return false;
  }
  *state = found->second.state;
  return true;
}

void CSourceStates::Remember(const std::string& relativePath, const CSourceFile& file,
                             Mark before) {
  if (m_interval.count() == 0) {
    return;
  }
  // Where the file is, every symlink followed: its changes are notified in
  // that folder.
  std::string resolved;
  char target[PATH_MAX];
  // readlink on the descriptor's /proc entry gives the path actually opened, with every symlink
  // followed. A result that fills the whole buffer may be cut short, so it is not used.
  const std::string link = "/proc/self/fd/" + std::to_string(file.Descriptor());
  const ssize_t length = readlink(link.c_str(), target, sizeof(target));
  const bool located =
      length > 0 && static_cast<std::size_t>(length) < sizeof(target) &&
      UnderRoot(m_root, std::string_view(target, static_cast<std::size_t>(length)), &resolved);

  const std::lock_guard<std::mutex> lock(m_mutex);
  auto found = m_entries.find(relativePath);
  if (found != m_entries.end()) {
    // Going through DropEntry removes the old entry's link in m_resolved together with it.
    DropEntry(found);
  }
  if (m_entries.size() >= kMaxStates) {
    DropEntry(m_entries.begin());
  }
  // A file whose location is unknown or outside the root is never notified, since there is no
  // folder under the root to watch for it.
  bool notified = located && m_inotify.IsOpen() && m_reading.load(std::memory_order_relaxed);
  if (notified) {
    // Each call, so that every missing watch is added.
    notified = WatchDown(std::string(Parent(relativePath))) && notified;
    if (resolved != relativePath) {
      notified = WatchDown(std::string(Parent(resolved))) && notified;
    }
  }
  // A change notified since the file was opened may have been this file's.
  notified = notified && m_moves.load(std::memory_order_relaxed) == before;
  SEntry entry;
  entry.state.modified = file.ModificationTime();
  entry.state.sourceTime = file.SourceTime();
  entry.state.translatedPath = file.TranslatedPath();
  entry.notified = notified;
  // Set even for notified states, so a state has a deadline as soon as the reader stops.
  entry.until = Clock::now() + m_interval;
  if (located && resolved != relativePath) {
    entry.resolved = resolved;
    m_resolved.emplace(resolved, relativePath);
  }
  m_entries.emplace(relativePath, std::move(entry));
}

bool CSourceStates::WatchDown(const std::string& folder) {
  // The root, then each folder on the way down.
  std::vector<std::string> chain{std::string()};
  // For "a/b": searching from 0 finds the slash at 1 and pushes "a"; searching from 2 finds npos
  // and pushes "a/b". The chain is "", "a", "a/b", and an empty folder leaves only the root.
  for (std::size_t slash = 0; !folder.empty() && slash != std::string::npos;) {
    slash = folder.find('/', slash == 0 ? 0 : slash + 1);
    chain.push_back(folder.substr(0, slash));
  }
  bool watched = true;
  for (const std::string& walked : chain) {
    const auto known = m_folders.find(walked);
    if (known != m_folders.end()) {
      watched = watched && known->second;
      continue;
    }
    // A folder met for the first time makes the answer false even if its watch succeeds, because
    // the file was opened before that watch existed.
    watched = false;
    // A symlink on the way is followed: the changes in the folder it leads
    // to are this path's, and the link itself is a name in the folder above.
    const std::string absolute = Joined(m_root, walked);
    bool here = false;
    const CUniqueFd handle(open(absolute.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // A folder that can't be opened, or sits on a file system not notified here, is recorded as
    // false and not tried again until DropBeneath clears it.
    if (handle.IsOpen() && NotifiedHere(handle.Get())) {
      const int wd = inotify_add_watch(m_inotify.Get(), absolute.c_str(), kWatchedEvents);
      if (wd >= 0) {
        // inotify returns the same descriptor for an inode watched twice, so one watch may stand
        // for several folders, each listed once.
        std::vector<std::string>& folders = m_watches[wd].folders;
        if (std::find(folders.begin(), folders.end(), walked) == folders.end()) {
          folders.push_back(walked);
        }
        here = true;
      } else if (errno == ENOSPC) {
        std::fprintf(stderr,
                     "imagehost: the inotify watch limit is reached "
                     "(/proc/sys/fs/inotify/max_user_watches); sources in %s are checked again "
                     "after --source-check-interval\n",
                     absolute.c_str());
      }
    }
    m_folders.emplace(walked, here);
    // Moving the mark makes every Remember whose Before predates this new folder store an
    // interval-only state.
    m_moves.fetch_add(1, std::memory_order_release);
  }
  return watched;
}

void CSourceStates::DropEntry(std::map<std::string, SEntry>::iterator entry) {
  if (!entry->second.resolved.empty()) {
    const auto links = m_resolved.equal_range(entry->second.resolved);
    // Only this requested path's link is erased; other paths resolving to the same file keep
    // theirs.
    for (auto link = links.first; link != links.second; ++link) {
      if (link->second == entry->first) {
        m_resolved.erase(link);
        break;
      }
    }
  }
  m_entries.erase(entry);
}

void CSourceStates::DropBeneath(const std::string& path) {
  m_moves.fetch_add(1, std::memory_order_release);
  if (path.empty()) {
    // The root itself, or notifications lost: nothing is trusted, and
    // every folder is watched afresh when next needed.
    m_entries.clear();
    m_resolved.clear();
    m_folders.clear();
    return;
  }
  // For path "a", both "a" and "a/b" match but "ab" does not. The range scans below stop once the
  // prefix fails, and this test drops siblings like "ab" that fall inside the range.
  const auto beneath = [&path](const std::string& candidate) {
    return candidate == path ||
           (candidate.size() > path.size() && candidate.compare(0, path.size(), path) == 0 &&
            candidate[path.size()] == '/');
  };
  // The path's own states, then those reached through symlinks into it.
  std::vector<std::string> requested;
  // Names are gathered first and erased afterwards, because DropEntry changes both maps being
  // scanned.
  for (auto entry = m_entries.lower_bound(path);
       entry != m_entries.end() && entry->first.compare(0, path.size(), path) == 0; ++entry) {
    if (beneath(entry->first)) {
      requested.push_back(entry->first);
    }
  }
  for (auto link = m_resolved.lower_bound(path);
       link != m_resolved.end() && link->first.compare(0, path.size(), path) == 0; ++link) {
    if (beneath(link->first)) {
      requested.push_back(link->second);
    }
  }
  for (const std::string& name : requested) {
    const auto entry = m_entries.find(name);
    if (entry != m_entries.end()) {
      DropEntry(entry);
    }
  }
  // A folder renamed, removed or changed may be another folder by now: its
  // watch and those beneath it are made afresh when next needed.
  for (auto folder = m_folders.lower_bound(path);
       folder != m_folders.end() && folder->first.compare(0, path.size(), path) == 0;) {
    folder = beneath(folder->first) ? m_folders.erase(folder) : std::next(folder);
  }
}

void CSourceStates::ReadNotifications() {
  alignas(inotify_event) char buffer[64 * 1024];
  pollfd ready[2] = {{m_inotify.Get(), POLLIN, 0}, {m_stop.Get(), POLLIN, 0}};
  for (;;) {
    if (poll(ready, 2, -1) < 0 && errno != EINTR) {
      // Changes can no longer be heard of: every state falls back to the
      // interval.
      std::fprintf(stderr,
                   "imagehost: stopped reading the sources' change notifications; each source is "
                   "checked again after --source-check-interval\n");
      const std::lock_guard<std::mutex> lock(m_mutex);
      // m_reading goes false under the lock, before everything is dropped, so no later Remember
      // can store a notified state.
      m_reading.store(false, std::memory_order_relaxed);
      DropBeneath("");
      return;
    }
    // The stop eventfd is checked first, so shutdown wins even while events are pending.
    if (ready[1].revents != 0) {
      return;
    }
    const ssize_t got = read(m_inotify.Get(), buffer, sizeof(buffer));
    if (got <= 0) {
      continue;
    }
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (ssize_t offset = 0; offset < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      // Each record is the fixed header plus len bytes of name, padding included.
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // A lost event could concern any path, so every state and folder record is dropped.
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        DropBeneath("");
        continue;
      }
      const auto watch = m_watches.find(event->wd);
      if (watch == m_watches.end()) {
        continue;
      }
      // The name is relative to the watched folder and empty for an event on the folder itself.
      // For folder "a", "b.png" drops "a/b.png". For the root "" it drops "b.png". With no name,
      // "a" and everything beneath it go.
      const std::string name = event->len > 0 ? std::string(event->name) : std::string();
      for (const std::string& folder : watch->second.folders) {
        DropBeneath(name.empty() ? folder : folder.empty() ? name : folder + "/" + name);
      }
      // IN_IGNORED means the kernel removed the watch, so its mapping is erased and a reused
      // descriptor cannot reach the old folders.
      if ((event->mask & IN_IGNORED) != 0) {
        m_watches.erase(watch);
      }
    }
  }
}

std::size_t CSourceStates::States() const {
  const std::lock_guard<std::mutex> lock(m_mutex);
  return m_entries.size();
}

std::size_t CSourceStates::Watches() const {
  const std::lock_guard<std::mutex> lock(m_mutex);
  return m_watches.size();
}

}  // namespace NImageHost
