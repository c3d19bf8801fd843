// CProblemCapture: the lines the module reports (NPlatform::ReportProblem)
// while the object exists, from any thread, for tests that check what the
// module tells and how often. On POSIX systems it takes the process's
// standard error stream into a file (and passes what it took on when it
// ends); on Windows it watches the debugger messages (OutputDebugString)
// the process raises. One at a time; not thread-safe itself.
#pragma once

#include <string>
#include <vector>

namespace NQuarvo::NTesting {

class CProblemCapture {
 public:
  CProblemCapture();
  ~CProblemCapture();
  CProblemCapture(const CProblemCapture&) = delete;
  CProblemCapture& operator=(const CProblemCapture&) = delete;

  // The module's lines so far, in order, without the "Quarvo: " each
  // starts with; UTF-8.
  std::vector<std::string> Lines() const;

 private:
  // POSIX: the capturing file and the stream's own descriptor.
  [[maybe_unused]] int m_file = -1;
  [[maybe_unused]] int m_saved = -1;
};

}  // namespace NQuarvo::NTesting
