// CAccessLogBuffer: one event loop's access-log lines on their way to the
// log file. Lines collect here and go out together when enough have come,
// on the loop's once-a-second tick, and when the loop ends (Flush, and the
// destructor), so that a line costs its loop a copy, not a system call, and
// no loop waits for another's lines.
//
// Not thread-safe: the loop's thread uses it, or another thread once the
// loop's thread has ended.
#pragma once

#include <string>

#include "imagehost/requests/access_log.h"
#include "imagehost/requests/access_log_file.h"

namespace NImageHost {

class CAccessLogBuffer {
 public:
  explicit CAccessLogBuffer(CAccessLogFile& file);
  ~CAccessLogBuffer();
  CAccessLogBuffer(const CAccessLogBuffer&) = delete;
  CAccessLogBuffer& operator=(const CAccessLogBuffer&) = delete;

  void Add(const SAccessRecord& record);
  void Flush();

 private:
  CAccessLogFile& m_file;  // outlives the buffer
  std::string m_lines;
};

}  // namespace NImageHost
