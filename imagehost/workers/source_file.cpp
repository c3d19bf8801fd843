/*
 * Opens source images beneath a resolved root and describes each by what fstat reports.
 * CSourceRoot::Open first tries one openat2 walk under the root's descriptor. When that walk is
 * refused as escaping or unsupported, it falls back to OpenResolved, which resolves with realpath
 * and checks Contains. A file is handed out only after fstat shows a regular file within maxBytes.
 * The file keeps its size, SFileVersion and SourceTimeOf value as they were at open, for later
 * comparison with CurrentVersion and reading through the kept descriptor.
 */
#include "imagehost/workers/source_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/file_time.h"

namespace NImageHost {
namespace {

// realpath returns a malloc'd buffer, so it is released with std::free. On failure an empty string
// comes back, and OpenResolved reads errno right after to tell a missing path from an unreadable
// one.
std::string Resolve(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr),
                                                             &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

}  // namespace

// Shifts the seconds from the Unix epoch to 1601, scales them to 100-ns units, then adds the
// nanoseconds truncated to that unit: 250000000 ns adds 2500000. A time before 1601 gives 0 rather
// than wrapping.
std::uint64_t UnixTimeToFileTime(std::int64_t seconds, std::int64_t nanoseconds) {
  const std::int64_t since1601 =
      seconds + static_cast<std::int64_t>(NQuarvo::NPlatform::kUnixEpochInFileTimeSeconds);
  if (since1601 < 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(since1601) * NQuarvo::NPlatform::kFileTimeUnitsPerSecond +
         static_cast<std::uint64_t>(nanoseconds / 100);
}

namespace {

// A fixed 64-bit mix (splitmix64's finaliser): the fingerprint must be the
// same in every process and every build, so no std::hash.
std::uint64_t Mix(std::uint64_t state, std::uint64_t value) {
  std::uint64_t z = state + value + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31U);
}

}  // namespace

std::uint64_t SourceTimeOf(const struct stat& info) {
  // The modification seconds are left out of the fingerprint because they form the result's whole
  // part. The remaining parts are folded in a fixed order, so equal stat fields always give equal
  // values.
  std::uint64_t fingerprint = 0;
  for (const std::uint64_t part :
       {static_cast<std::uint64_t>(info.st_mtim.tv_nsec),
        static_cast<std::uint64_t>(info.st_ctim.tv_sec),
        static_cast<std::uint64_t>(info.st_ctim.tv_nsec), static_cast<std::uint64_t>(info.st_size),
        static_cast<std::uint64_t>(info.st_ino)}) {
    fingerprint = Mix(fingerprint, part);
  }
  // UnixTimeToFileTime with zero nanoseconds is a whole multiple of kFileTimeUnitsPerSecond, and
  // the added remainder is below one second. Dividing the result by kFileTimeUnitsPerSecond
  // therefore gives back the modification second.
  return UnixTimeToFileTime(info.st_mtim.tv_sec, 0) +
         fingerprint % NQuarvo::NPlatform::kFileTimeUnitsPerSecond;
}

// Takes the descriptor and leaves -1 in other, so only one object ever closes it.
CSourceFile::CSourceFile(CSourceFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_size(other.m_size),
      m_modified(other.m_modified),
      m_sourceTime(other.m_sourceTime),
      m_version(other.m_version),
      m_translatedPath(std::move(other.m_translatedPath)) {}

// Closes this object's own descriptor before taking other's, so assigning over an open file does
// not leak it.
CSourceFile& CSourceFile::operator=(CSourceFile&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) {
      close(m_fd);
    }
    m_fd = std::exchange(other.m_fd, -1);
    m_size = other.m_size;
    m_modified = other.m_modified;
    m_sourceTime = other.m_sourceTime;
    m_version = other.m_version;
    m_translatedPath = std::move(other.m_translatedPath);
  }
  return *this;
}

CSourceFile::~CSourceFile() {
  if (m_fd >= 0) {
    close(m_fd);
  }
}

namespace {

// Unlike SourceTimeOf, keeps both times to 100-ns precision, so a sub-second change to either time
// makes two versions unequal.
SFileVersion VersionOf(const struct stat& info) {
  SFileVersion version;
  version.size = static_cast<std::uint64_t>(info.st_size);
  version.modified = UnixTimeToFileTime(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
  version.changed = UnixTimeToFileTime(info.st_ctim.tv_sec, info.st_ctim.tv_nsec);
  return version;
}

}  // namespace

// fstat asks the open descriptor, not the path. It therefore reports the very file that was
// opened, even if its name has since been renamed or replaced.
bool CSourceFile::CurrentVersion(SFileVersion* version) const {
  struct stat info {};
  if (m_fd < 0 || fstat(m_fd, &info) != 0) {
    return false;
  }
  *version = VersionOf(info);
  return true;
}

bool ReadFileStart(int fd, std::uint64_t size, std::uint64_t maxBytes,
                   std::vector<std::uint8_t>* bytes) {
  bytes->clear();
  if (size > maxBytes) {
    return false;
  }
  bytes->resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < bytes->size()) {
    // pread at an explicit offset leaves the descriptor's file position alone. The same
    // descriptor, once handed to a worker, still reads from the start.
    const ssize_t got =
        pread(fd, bytes->data() + done, bytes->size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      // Shrunk or failed since it was opened: what was read is not the image.
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool CSourceFile::ReadAll(std::uint64_t size, std::uint64_t maxBytes,
                          std::vector<std::uint8_t>* bytes) const {
  return ReadFileStart(m_fd, size, maxBytes, bytes);
}

// If root does not resolve or is not a directory, m_root stays empty and IsValid is false. If only
// the O_PATH open fails, m_rootFd stays -1 and every Open uses the realpath fallback.
CSourceRoot::CSourceRoot(const std::string& root) {
  std::string resolved = Resolve(root);
  struct stat info {};
  if (resolved.empty() || stat(resolved.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return;
  }
  m_root = std::move(resolved);
  m_rootFd = open(m_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

CSourceRoot::~CSourceRoot() {
  if (m_rootFd >= 0) {
    close(m_rootFd);
  }
}

// The character after the root must be '/', so root /srv/img does not contain /srv/imgx/a. The
// root itself, or the root plus a lone '/', is not under it.
bool CSourceRoot::Contains(const std::string& resolvedPath) const {
  if (m_root == "/") {
    return resolvedPath.size() > 1 && resolvedPath.front() == '/';
  }
  return resolvedPath.size() > m_root.size() + 1 &&
         resolvedPath.compare(0, m_root.size(), m_root) == 0 && resolvedPath[m_root.size()] == '/';
}

ESourceError CSourceRoot::OpenResolved(const std::string& relativePath, int* fd) const {
  const std::string joined = m_root + "/" + relativePath;
  std::string resolved = Resolve(joined);
  if (resolved.empty()) {
    return errno == ENOENT || errno == ENOTDIR ? ESourceError::kNotFound
                                               : ESourceError::kUnreadable;
  }
  // The check runs on the fully resolved path, so a symlink inside the root that leads out of it
  // gives kOutside.
  if (!Contains(resolved)) {
    return ESourceError::kOutside;
  }
  // O_NOFOLLOW: the resolved path has no symlink left unless one was put
  // there since; such a file is not opened.
  *fd = open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (*fd < 0) {
    return errno == ENOENT ? ESourceError::kNotFound : ESourceError::kUnreadable;
  }
  return ESourceError::kNone;
}

ESourceError CSourceRoot::Open(const std::string& relativePath, std::uint64_t maxBytes,
                               CSourceFile* file) const {
  // Both the openat2 walk and the root + "/" join need a path relative to the root, so an empty or
  // absolute one is refused before any lookup.
  if (relativePath.empty() || relativePath.front() == '/') {
    return ESourceError::kOutside;
  }
  int fd = -1;
  if (m_rootFd >= 0) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    fd = static_cast<int>(syscall(SYS_openat2, m_rootFd, relativePath.c_str(), &how, sizeof(how)));
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
      return ESourceError::kNotFound;
    }
    // EXDEV, ENOSYS, EAGAIN and ELOOP are not answered as errors. With fd still negative they fall
    // through to OpenResolved, which decides by where the path really ends.
    if (fd < 0 && errno != EXDEV && errno != ENOSYS && errno != EAGAIN && errno != ELOOP) {
      return ESourceError::kUnreadable;
    }
  }
  if (fd < 0) {
    // A walk openat2 won't make beneath the root (an absolute symlink, one
    // leading out, or no openat2 here): resolve it and check where it ends.
    const ESourceError error = OpenResolved(relativePath, &fd);
    if (error != ESourceError::kNone) {
      return error;
    }
  }
  // Built in a local and moved into file only at the end, so on any error file keeps what it held.
  CSourceFile opened;
  // Handed over at once, so every error return below closes the descriptor through opened's
  // destructor.
  opened.m_fd = fd;
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    return ESourceError::kUnreadable;
  }
  if (!S_ISREG(info.st_mode)) {
    return ESourceError::kNotAFile;
  }
  if (static_cast<std::uint64_t>(info.st_size) > maxBytes) {
    return ESourceError::kTooLarge;
  }
  opened.m_size = static_cast<std::uint64_t>(info.st_size);
  opened.m_version = VersionOf(info);
  opened.m_modified = opened.m_version.modified;
  opened.m_sourceTime = SourceTimeOf(info);
  // With root "/" a plain join would start with "//", so "a/b.png" becomes "/a/b.png".
  opened.m_translatedPath = m_root == "/" ? "/" + relativePath : m_root + "/" + relativePath;
  *file = std::move(opened);
  return ESourceError::kNone;
}

}  // namespace NImageHost
