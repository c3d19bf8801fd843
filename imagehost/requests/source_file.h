// Opening a source image under the root, safely.
//
// Only regular files whose resolved path (every symlink followed) lies under
// the resolved root are opened; the check is made on the resolved path and
// the file is then opened by that path without following a final symlink, so
// a link inside the root that leads out of it is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace NImageHost {

// Why a source can't be had, mapped to an HTTP status by the server.
enum class ESourceError { kNone, kNotFound, kOutside, kNotAFile, kTooLarge, kUnreadable };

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
  const std::string& ResolvedPath() const { return m_resolvedPath; }

  // Reads the whole file; false if it can't, or if it has grown past
  // maxBytes since it was opened.
  bool ReadAll(std::uint64_t maxBytes, std::vector<std::uint8_t>* bytes) const;

 private:
  friend class CSourceRoot;
  int m_fd = -1;
  std::uint64_t m_size = 0;
  std::uint64_t m_modified = 0;
  std::string m_resolvedPath;
};

class CSourceRoot {
 public:
  // root must name an existing directory; check with IsValid.
  explicit CSourceRoot(const std::string& root);

  bool IsValid() const { return !m_root.empty(); }
  const std::string& Path() const { return m_root; }

  // Opens relativePath (checked by ParseImageRequest: no "..", no empty
  // segment) if it is a regular file under the root of at most maxBytes.
  ESourceError Open(const std::string& relativePath, std::uint64_t maxBytes,
                    CSourceFile* file) const;

  // Whether resolvedPath (already free of symlinks) lies under the root.
  bool Contains(const std::string& resolvedPath) const;

 private:
  std::string m_root;  // resolved, no trailing '/' (except for "/" itself)
};

// A time_t-and-nanoseconds modification time as 100-ns units since 1601.
std::uint64_t UnixTimeToFileTime(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace NImageHost
