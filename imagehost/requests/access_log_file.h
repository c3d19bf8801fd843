// CAccessLogFile: where the access log's lines go, standard output or a
// file that is appended to and can be reopened (after logrotate has moved
// it away).
//
// Write may be called from any thread at once, without a lock: the
// descriptor written to keeps its number for the object's life, and Reopen
// points that number at the newly opened file with dup2, which is atomic,
// so a write goes whole to the old file or whole to the new one. Reopen is
// called from one thread (the server's signal wait).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace NImageHost {

class CAccessLogFile {
 public:
  // "-" is standard output; anything else a file, made if missing (mode
  // 0640 less the umask). Null, with *error saying why, if it can't be
  // opened.
  static std::unique_ptr<CAccessLogFile> Open(const std::string& where, std::string* error);
  ~CAccessLogFile();
  CAccessLogFile(const CAccessLogFile&) = delete;
  CAccessLogFile& operator=(const CAccessLogFile&) = delete;

  // Opens the file's path afresh and writes there from now on; for
  // standard output, nothing to do. False, with *error set, if the path
  // can't be opened: the lines then go on to the file open before.
  bool Reopen(std::string* error);

  // Writes whole lines, in as few writes as keep each one whole for every
  // other writer: any size to a regular file (appends are atomic there),
  // PIPE_BUF at most, cut after a newline, to a pipe or a socket. A line
  // must not exceed kMaxAccessLine. Lines that can't be written (a full
  // disk, a closed pipe) are dropped, with one line on standard error until
  // a write succeeds again.
  void Write(std::string_view lines);

 private:
  CAccessLogFile(int fd, std::string path);
  // The largest single write that stays whole for the descriptor's kind.
  void MeasureAtomicWrite();
  void WriteWhole(std::string_view chunk);

  const int m_fd;            // owned unless it is standard output
  const std::string m_path;  // empty for standard output
  std::atomic<std::size_t> m_atomicWrite{0};
  std::atomic<bool> m_failing{false};  // a write failed and was reported
};

}  // namespace NImageHost
