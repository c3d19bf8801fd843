// CSourceStates: what the server knows of each source it has opened (the
// times and size a cached answer is keyed and dated by), kept so that a hit
// needs no file opened.
//
// A state is taken only from a file just opened by CSourceRoot::Open, so the
// path checks (beneath the root, no symlink out) hold for every state; a
// state that is no longer trusted is dropped and the next request opens the
// file again, with the same checks.
//
// How long a state is trusted:
// - notified: every folder from the root down to the file (and, when
//   symlinks lead elsewhere under the root, down to where they lead) is
//   watched with inotify, on a local file system, and the watches were in
//   place before the file was opened. Any change of a name in those folders
//   (a write, a rename over, a deletion, a change of mode or owner, a
//   symlink made anew) drops the states beneath it, as a queue overflow
//   drops them all: such a state holds until then.
// - otherwise (a network or FUSE mount, where changes made elsewhere are not
//   notified; the watch limit reached; something changed while the file was
//   being opened): the check interval from the time it was opened.
// An interval of zero trusts nothing: every request opens its source.
//
// Thread-safe: the event loops look up and remember; one thread of its own
// reads the notifications. The number of states is bounded (kMaxStates);
// the number of watches by the folders of the sources remembered and by the
// kernel's limit, past which states fall back to the interval.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "imagehost/workers/source_file.h"
#include "imagehost/workers/unique_fd.h"

namespace NImageHost {

// What a hit needs of its source.
struct SSourceState {
  std::uint64_t modified = 0;    // as CSourceFile::ModificationTime
  std::uint64_t sourceTime = 0;  // as CSourceFile::SourceTime
  std::string translatedPath;    // as CSourceFile::TranslatedPath
};

class CSourceStates {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxStates = 1000000;

  // notify false: never watch (the interval alone).
  CSourceStates(const CSourceRoot& root, std::chrono::milliseconds checkInterval, bool notify);
  ~CSourceStates();
  CSourceStates(const CSourceStates&) = delete;
  CSourceStates& operator=(const CSourceStates&) = delete;

  // Taken before a source is opened, and handed to Remember with the file.
  using Mark = std::uint64_t;
  Mark Before() const;

  // The trusted state of relativePath; false if none (open the file).
  bool Find(const std::string& relativePath, SSourceState* state) const;
  // Keeps the state of file, just opened from relativePath.
  void Remember(const std::string& relativePath, const CSourceFile& file, Mark before);

  // Figures for the benchmarks and tests.
  std::size_t States() const;
  std::size_t Watches() const;
  bool Notifying() const { return m_inotify.Get() >= 0; }

 private:
  struct SEntry {
    SSourceState state;
    std::string resolved;  // under the root, when symlinks led elsewhere; else empty
    bool notified = false;
    Clock::time_point until;  // when not notified
  };
  struct SWatch {
    std::vector<std::string> folders;  // absolute; one inode may be reached by two paths
  };

  // REQUIRES: m_mutex held. Whether every folder from the root down to
  // folder (under the root, "" for the root) was watched; adds the watches
  // missing, and says false if any was missing or can't be watched.
  bool WatchDown(const std::string& folder);
  // REQUIRES: m_mutex held. Drops every state at or beneath path (under the
  // root, "" for all).
  void DropBeneath(const std::string& path);
  // REQUIRES: m_mutex held.
  void DropEntry(std::map<std::string, SEntry>::iterator entry);
  void ReadNotifications();

  const std::string m_root;  // resolved, as CSourceRoot::Path
  const std::chrono::milliseconds m_interval;
  CUniqueFd m_inotify;
  CUniqueFd m_stop;  // an eventfd that ends the reading thread

  mutable std::mutex m_mutex;
  // By path under the root as requested, ordered so that a folder's states
  // are one range.
  std::map<std::string, SEntry> m_entries;  // GUARDED_BY(m_mutex)
  // Where a state's symlinks led, when elsewhere: the resolved path under
  // the root, and the requested path whose state it is.
  std::multimap<std::string, std::string> m_resolved;  // GUARDED_BY(m_mutex)
  std::unordered_map<int, SWatch> m_watches;           // GUARDED_BY(m_mutex)
  // Folders under the root ("" the root) met so far: watched, or not
  // watchable. Ordered so that a folder's subfolders are one range.
  std::map<std::string, bool> m_folders;  // GUARDED_BY(m_mutex)
  // Moves whenever a watch is added or a state dropped: a file opened
  // before the last move may have missed a notification.
  std::atomic<Mark> m_moves{0};
  // False once the notifications can't be read: no state is notified then.
  std::atomic<bool> m_reading{true};

  std::thread m_reader;
};

}  // namespace NImageHost
