// The platform contract's files on POSIX systems: the snapshot read through
// a descriptor, and written whole under a temporary name renamed over its
// target.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/utf8_encoder.h"

namespace NQuarvo::NPlatform {
namespace {

// Each temporary file a process makes gets a number of its own.
std::atomic<std::uint64_t> g_temporaryCount{0};

// The path in the file system's UTF-8, or empty when the text names no
// file (an unpaired surrogate, or a NUL inside it).
std::string NativePath(const std::basic_string<WCHAR>& path) {
  if (path.find(u'\0') != std::basic_string<WCHAR>::npos) {
    return {};
  }
  std::string utf8;
  utf8.reserve(path.size());
  if (!EncodeUtf8(std::u16string_view(path), [&utf8](char byte) { utf8.push_back(byte); })) {
    return {};
  }
  return utf8;
}

void CloseDescriptor(int& descriptor) {
  if (descriptor >= 0) {
    close(descriptor);
    descriptor = -1;
  }
}

// The folder part of path: "." when it has none.
std::string FolderOf(const std::string& path) {
  const auto separator = path.rfind('/');
  if (separator == std::string::npos) {
    return ".";
  }
  return separator == 0 ? std::string("/") : path.substr(0, separator);
}

}  // namespace

CReadableFile::~CReadableFile() {
  CloseDescriptor(m_descriptor);
}

bool CReadableFile::Open(const std::basic_string<WCHAR>& path) {
  CloseDescriptor(m_descriptor);
  m_size = 0;
  const std::string native = NativePath(path);
  if (native.empty()) {
    return false;
  }
  m_descriptor = open(native.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (m_descriptor < 0 || fstat(m_descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    CloseDescriptor(m_descriptor);
    return false;
  }
  m_size = static_cast<std::uint64_t>(status.st_size);
  return true;
}

bool CReadableFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t size) {
  auto* at = static_cast<char*>(buffer);
  while (size != 0) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return false;
    }
    const ssize_t got = pread(m_descriptor, at, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    at += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

CReplacingFile::~CReplacingFile() {
  Discard();
}

void CReplacingFile::Discard() {
  CloseDescriptor(m_descriptor);
  if (!m_temporary.empty()) {
    unlink(m_temporary.c_str());
    m_temporary.clear();
  }
}

bool CReplacingFile::Create(const std::basic_string<WCHAR>& target) {
  Discard();
  m_target = NativePath(target);
  if (m_target.empty()) {
    return false;
  }
  std::string temporary = m_target + ".tmp-" + std::to_string(getpid()) + "-" +
                          std::to_string(g_temporaryCount.fetch_add(1));
  m_descriptor = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      S_IRUSR | S_IWUSR);
  if (m_descriptor < 0) {
    return false;
  }
  m_temporary = std::move(temporary);
  return true;
}

bool CReplacingFile::Write(const void* bytes, std::size_t size) {
  const auto* at = static_cast<const char*>(bytes);
  while (size != 0 && m_descriptor >= 0) {
    const ssize_t written = write(m_descriptor, at, size);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    at += written;
    size -= static_cast<std::size_t>(written);
  }
  return size == 0;
}

bool CReplacingFile::Commit() {
  if (m_descriptor < 0) {
    return false;
  }
  const bool flushed = fsync(m_descriptor) == 0;
  const bool closed = close(m_descriptor) == 0;
  m_descriptor = -1;
  if (!flushed || !closed || rename(m_temporary.c_str(), m_target.c_str()) != 0) {
    Discard();
    return false;
  }
  m_temporary.clear();
  // The rename is only durable once the folder's entry is on the disk; a
  // folder that can't be flushed still holds one whole file or the other.
  const int folder = open(FolderOf(m_target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  return true;
}

bool IsRelativePath(const std::basic_string<WCHAR>& path) {
  return path.empty() || path.front() != u'/';
}

}  // namespace NQuarvo::NPlatform
