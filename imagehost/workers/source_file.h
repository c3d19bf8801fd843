// Opening a source image under the root, safely.
//
// Only regular files whose resolved path (every symlink followed) lies under
// the resolved root are opened, so a link inside the root that leads out of
// it is refused. Where the kernel offers it, one openat2 call under a
// descriptor of the root does the whole walk with the confinement enforced
// (RESOLVE_BENEATH); a path it refuses to resolve that way (an absolute
// link, or a kernel without openat2) is resolved with realpath, checked
// against the root and opened without following a final symlink.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace NImageHost {

// Why a source can't be had, mapped to an HTTP status by the server.
enum class ESourceError { kNone, kNotFound, kOutside, kNotAFile, kTooLarge, kUnreadable };

// What says whether a file's content has changed: a write in place moves
// its modification and change times, a truncation or an append its size.
struct SFileVersion {
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // 100-ns units since 1601
  std::uint64_t changed = 0;   // the inode's change time, likewise
  bool operator==(const SFileVersion& other) const {
    return size == other.size && modified == other.modified && changed == other.changed;
  }
  bool operator!=(const SFileVersion& other) const { return !(*this == other); }
};

// An open source file. Movable, owns its descriptor.
class CSourceFile {
 public:
  CSourceFile() = default;
  CSourceFile(CSourceFile&& other) noexcept;
  CSourceFile& operator=(CSourceFile&& other) noexcept;
  CSourceFile(const CSourceFile&) = delete;
  CSourceFile& operator=(const CSourceFile&) = delete;
  ~CSourceFile();

  bool IsOpen() const { return m_fd >= 0; }
  std::uint64_t Size() const { return m_size; }
  // Modification time as 100-nanosecond units since 1601-01-01 UTC.
  std::uint64_t ModificationTime() const { return m_modified; }
  // The time the module keys this file's conversions by (see SourceTimeOf).
  std::uint64_t SourceTime() const { return m_sourceTime; }
  // The path as the server maps it: the root, then the requested path.
  const std::string& TranslatedPath() const { return m_translatedPath; }

  // The descriptor, for handing the file to a conversion worker; the
  // file keeps it.
  int Descriptor() const { return m_fd; }
  // As it was when opened.
  const SFileVersion& Version() const { return m_version; }
  // As it is now; false if the file can't be asked.
  bool CurrentVersion(SFileVersion* version) const;

  // Reads the file's first size bytes; false if it can't (it has shrunk),
  // or if size is past maxBytes.
  bool ReadAll(std::uint64_t size, std::uint64_t maxBytes, std::vector<std::uint8_t>* bytes) const;

 private:
  friend class CSourceRoot;
  int m_fd = -1;
  std::uint64_t m_size = 0;
  std::uint64_t m_modified = 0;
  std::uint64_t m_sourceTime = 0;
  SFileVersion m_version;
  std::string m_translatedPath;
};

class CSourceRoot {
 public:
  // root must name an existing directory; check with IsValid.
  explicit CSourceRoot(const std::string& root);
  ~CSourceRoot();
  CSourceRoot(const CSourceRoot&) = delete;
  CSourceRoot& operator=(const CSourceRoot&) = delete;

  bool IsValid() const { return !m_root.empty(); }
  const std::string& Path() const { return m_root; }

  // Opens relativePath (checked by ParseImageRequest: no "..", no empty
  // segment) if it is a regular file under the root of at most maxBytes.
  ESourceError Open(const std::string& relativePath, std::uint64_t maxBytes,
                    CSourceFile* file) const;

  // Whether resolvedPath (already free of symlinks) lies under the root.
  bool Contains(const std::string& resolvedPath) const;

 private:
  // Opens by realpath and a containment check; the fallback of Open.
  ESourceError OpenResolved(const std::string& relativePath, int* fd) const;

  std::string m_root;  // resolved, no trailing '/' (except for "/" itself)
  int m_rootFd = -1;   // the root directory, for openat2
};

// Reads the first size bytes of the file open as fd; false if it can't
// (the file has shrunk), or if size is past maxBytes. For CSourceFile and
// for the conversion worker, which is handed the descriptor alone.
bool ReadFileStart(int fd, std::uint64_t size, std::uint64_t maxBytes,
                   std::vector<std::uint8_t>* bytes);

// A time_t-and-nanoseconds modification time as 100-ns units since 1601.
std::uint64_t UnixTimeToFileTime(std::int64_t seconds, std::int64_t nanoseconds);

// The source time handed to the module with a conversion's key: the whole
// seconds of the modification time, and in the part below a second a
// fingerprint of everything that moves when the content may have (the
// modification time's own fraction, the change time, size and inode). Not
// the device number: it may differ for the same disk after a reboot or a
// remount, and a source time that moved with it would make every entry a
// cache snapshot brings back miss. A file replaced by another with its modification time restored
// (cp -p, tar x) then gets another source time, so the module's entry made
// from the old content is not answered; and Last-Modified, written from the
// source time to the second, still shows the modification time. The same
// file always gives the same value, in any process.
std::uint64_t SourceTimeOf(const struct stat& info);

}  // namespace NImageHost
