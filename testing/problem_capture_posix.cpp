/*
 * Redirects the process's standard error into a temporary file while the object lives, and reads
 * that file back to pick out the module's lines. The constructor keeps a copy of the real stream
 * so that the destructor can put it back and replay what was taken. Lines rereads the whole file
 * on every call.
 */
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include "testing/problem_capture.h"

namespace NQuarvo::NTesting {
namespace {

constexpr char kPrefix[] = "Quarvo: ";

// Reads by offset with pread and never moves the file position that standard error keeps appending
// at. It stops at end of file or on an error.
std::string Contents(int file) {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t got = pread(file, buffer, sizeof(buffer), at);
    if (got <= 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
}

}  // namespace

CProblemCapture::CProblemCapture() {
  FILE* file = tmpfile();
  if (file == nullptr) {
    return;
  }
  // Duplicating before fclose keeps the temporary file reachable through m_file alone.
  m_file = dup(fileno(file));
  fclose(file);
  // Flushing first sends anything already buffered to the real stream, not into the capture.
  fflush(stderr);
  m_saved = dup(STDERR_FILENO);
  dup2(m_file, STDERR_FILENO);
}

CProblemCapture::~CProblemCapture() {
  // m_saved is still -1 when tmpfile failed, so there is nothing to restore.
  if (m_saved < 0) {
    return;
  }
  fflush(stderr);
  dup2(m_saved, STDERR_FILENO);
  close(m_saved);
  // What the test's own code wrote to the stream meanwhile still shows.
  const std::string taken = Contents(m_file);
  if (!taken.empty() && write(STDERR_FILENO, taken.data(), taken.size()) < 0) {
    // Nowhere left to say it.
  }
  close(m_file);
}

std::vector<std::string> CProblemCapture::Lines() const {
  std::vector<std::string> lines;
  const std::string text = Contents(m_file);
  std::size_t start = 0;
  while (start < text.size()) {
    // find gives npos for a last line with no newline; min turns that into the end of the text, so
    // a partial line still counts.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    if (line.compare(0, sizeof(kPrefix) - 1, kPrefix) == 0) {
      lines.push_back(line.substr(sizeof(kPrefix) - 1));
    }
    start = end + 1;
  }
  return lines;
}

}  // namespace NQuarvo::NTesting
