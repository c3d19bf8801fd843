// The platform contract's files on POSIX systems: the snapshot read through
// a descriptor, and written whole under a temporary name renamed over its
// target; both only where no other user could have put the file there.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/utf8_decoder.h"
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

SFileTrust Refusal(EFileTrust verdict, const std::string& detail) {
  return {verdict, Utf8ToUtf16Replacing(detail)};
}

// errno's text; glibc's strerror returns fixed strings for the numbers the
// file calls here set, so this is safe from any thread.
SFileTrust SystemRefusal(EFileTrust verdict, const std::string& what, int error) {
  return Refusal(verdict, what + std::strerror(error));
}

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a folder";
  }
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  return S_ISCHR(mode) || S_ISBLK(mode) ? "a device" : "no regular file";
}

constexpr mode_t kWrittenByOthers = S_IWGRP | S_IWOTH;

// What a file's own status says: a regular file, the process's user's,
// that group and others may not write.
SFileTrust TrustFileStatus(const struct stat& status) {
  if (!S_ISREG(status.st_mode)) {
    return Refusal(EFileTrust::kNotAFile, KindOf(status.st_mode));
  }
  if (status.st_uid != geteuid()) {
    return Refusal(EFileTrust::kOtherOwner, "owner uid " + std::to_string(status.st_uid) +
                                                ", the process's is " + std::to_string(geteuid()));
  }
  if ((status.st_mode & kWrittenByOthers) != 0) {
    return Refusal(EFileTrust::kWritableByOthers, "mode " + OctalMode(status.st_mode));
  }
  return {};
}

// Whether folder is one no other user can change: the process's user's or
// root's, and not writable by group or others. A sticky bit is no excuse:
// others could still make files in it, such as one by the name being
// looked for.
SFileTrust TrustFolder(const std::string& folder) {
  struct stat status {};
  if (stat(folder.c_str(), &status) != 0) {
    const int error = errno;
    return SystemRefusal(
        error == ENOENT || error == ENOTDIR ? EFileTrust::kMissing : EFileTrust::kUnreadable,
        "folder " + folder + ": ", error);
  }
  if (!S_ISDIR(status.st_mode)) {
    return Refusal(EFileTrust::kMissing, "folder " + folder + ": not a folder");
  }
  if (status.st_uid != geteuid() && status.st_uid != 0) {
    return Refusal(EFileTrust::kUnsafeFolder,
                   "folder " + folder + ": owner uid " + std::to_string(status.st_uid));
  }
  if ((status.st_mode & kWrittenByOthers) != 0) {
    return Refusal(EFileTrust::kUnsafeFolder,
                   "folder " + folder + ": mode " + OctalMode(status.st_mode));
  }
  return {};
}

}  // namespace

CReadableFile::~CReadableFile() {
  CloseDescriptor(m_descriptor);
}

SFileTrust CReadableFile::Open(const std::basic_string<WCHAR>& path) {
  CloseDescriptor(m_descriptor);
  m_size = 0;
  const std::string native = NativePath(path);
  if (native.empty()) {
    return Refusal(EFileTrust::kMissing, "no file can have that name");
  }
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
  // come, before anything below could refuse it; O_NOFOLLOW makes a link
  // at the name itself fail the call (ELOOP) rather than be followed.
  m_descriptor = open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (m_descriptor < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      return SystemRefusal(EFileTrust::kMissing, "", error);
    }
    if (error == ELOOP) {
      return Refusal(EFileTrust::kLink, "");
    }
    // What opening a socket, or a device with nothing behind it, gives.
    if (error == ENXIO) {
      return Refusal(EFileTrust::kNotAFile, "a socket or device");
    }
    return SystemRefusal(EFileTrust::kUnreadable, "", error);
  }
  struct stat status {};
  SFileTrust trust = fstat(m_descriptor, &status) == 0
                         ? TrustFileStatus(status)
                         : SystemRefusal(EFileTrust::kUnreadable, "", errno);
  if (trust.verdict == EFileTrust::kTrusted) {
    trust = TrustFolder(FolderOf(native));
  }
  // Reads of the regular file it turned out to be wait for the disk as
  // usual.
  const int flags = fcntl(m_descriptor, F_GETFL);
  if (trust.verdict == EFileTrust::kTrusted &&
      (flags < 0 || fcntl(m_descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
    trust = SystemRefusal(EFileTrust::kUnreadable, "", errno);
  }
  if (trust.verdict != EFileTrust::kTrusted) {
    CloseDescriptor(m_descriptor);
    return trust;
  }
  m_size = static_cast<std::uint64_t>(status.st_size);
  return trust;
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

SFileTrust CheckReplaceable(const std::basic_string<WCHAR>& target) {
  const std::string native = NativePath(target);
  if (native.empty()) {
    return Refusal(EFileTrust::kMissing, "no file can have that name");
  }
  struct stat status {};
  if (lstat(native.c_str(), &status) == 0) {
    if (S_ISLNK(status.st_mode)) {
      return Refusal(EFileTrust::kLink, "");
    }
    const SFileTrust file = TrustFileStatus(status);
    // The user's own file that others may write is replaced by a private
    // one: that is the remedy, not a risk.
    if (file.verdict != EFileTrust::kTrusted && file.verdict != EFileTrust::kWritableByOthers) {
      return file;
    }
  } else if (const int error = errno; error != ENOENT) {
    return SystemRefusal(error == ENOTDIR ? EFileTrust::kMissing : EFileTrust::kUnreadable, "",
                         error);
  }
  return TrustFolder(FolderOf(native));
}

bool IsRelativePath(const std::basic_string<WCHAR>& path) {
  return path.empty() || path.front() != u'/';
}

}  // namespace NQuarvo::NPlatform
