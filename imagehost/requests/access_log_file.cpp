/*
 * Sends access-log lines to standard output or to a file opened for appending, keeping one
 * descriptor number for the object's life. The constructor measures how large a write stays whole
 * for that descriptor's kind. Reopen opens the path afresh, moves the new file onto the same
 * number with dup3, and measures again. Write cuts the text into chunks no larger than that
 * measure, each ending at a newline. WriteWhole pushes each chunk out through partial writes,
 * interruptions and a non-blocking descriptor.
 */
#include "imagehost/requests/access_log_file.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "imagehost/requests/access_log.h"

namespace NImageHost {
namespace {

// A regular file takes this much in one write; the loops' buffers flush
// well below it.
constexpr std::size_t kFileWrite = 1 << 20;

int OpenForAppending(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

}  // namespace

std::unique_ptr<CAccessLogFile> CAccessLogFile::Open(const std::string& where, std::string* error) {
  if (where == "-") {
    // An empty path marks standard output: the destructor then leaves the descriptor open and
    // Reopen does nothing.
    std::unique_ptr<CAccessLogFile> log(new CAccessLogFile(STDOUT_FILENO, std::string()));
    return log;
  }
  const int fd = OpenForAppending(where);
  if (fd < 0) {
    *error = "--access-log " + where + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<CAccessLogFile>(new CAccessLogFile(fd, where));
}

CAccessLogFile::CAccessLogFile(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {
  MeasureAtomicWrite();
}

CAccessLogFile::~CAccessLogFile() {
  if (!m_path.empty()) {
    close(m_fd);
  }
}

void CAccessLogFile::MeasureAtomicWrite() {
  struct stat status {};
  const bool regular = fstat(m_fd, &status) == 0 && S_ISREG(status.st_mode);
  // A regular file opened with O_APPEND takes kFileWrite bytes in one write; anything else, such
  // as a pipe or a socket, takes only PIPE_BUF.
  m_atomicWrite.store(regular ? kFileWrite : PIPE_BUF, std::memory_order_relaxed);
}

bool CAccessLogFile::Reopen(std::string* error) {
  if (m_path.empty()) {
    return true;
  }
  const int fresh = OpenForAppending(m_path);
  if (fresh < 0) {
    *error = "cannot reopen the access log " + m_path + ": " + std::strerror(errno);
    return false;
  }
  const bool moved = dup3(fresh, m_fd, O_CLOEXEC) >= 0;
  // errno is saved before close(fresh) can overwrite it.
  const int why = errno;
  close(fresh);
  if (!moved) {
    *error = "cannot reopen the access log " + m_path + ": " + std::strerror(why);
    return false;
  }
  MeasureAtomicWrite();
  return true;
}

void CAccessLogFile::Write(std::string_view lines) {
  const std::size_t most = m_atomicWrite.load(std::memory_order_relaxed);
  while (!lines.empty()) {
    std::size_t size = lines.size();
    if (size > most) {
      // Up to the last newline that fits; lines are never longer than most.
      const std::size_t newline = lines.rfind('\n', most - 1);
      // With most at 4096 and 5000 bytes left, the chunk ends just after the last newline at or
      // before offset 4095. The remaining bytes go out in the next pass.
      size = newline == std::string_view::npos ? most : newline + 1;
    }
    WriteWhole(lines.substr(0, size));
    lines.remove_prefix(size);
  }
}

void CAccessLogFile::WriteWhole(std::string_view chunk) {
  while (!chunk.empty()) {
    const ssize_t written = write(m_fd, chunk.data(), chunk.size());
    if (written >= 0) {
      chunk.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Standard output may have been left non-blocking by whoever made it.
      pollfd ready{m_fd, POLLOUT, 0};
      poll(&ready, 1, -1);
      continue;
    }
    // Only the first failure of a run is reported, because the exchange returns true while an
    // earlier report stands. A later whole write clears the flag at the end.
    if (!m_failing.exchange(true, std::memory_order_relaxed)) {
      std::fprintf(stderr, "imagehost: cannot write the access log: %s; lines are lost\n",
                   std::strerror(errno));
    }
    return;
  }
  m_failing.store(false, std::memory_order_relaxed);
}

}  // namespace NImageHost
