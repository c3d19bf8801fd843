#include "imagehost/requests/access_log_buffer.h"

namespace NImageHost {
namespace {

// Past this many bytes of lines a buffer is written out at once: a few
// hundred lines per write under load.
constexpr std::size_t kFlushBytes = 64 * 1024;

}  // namespace

CAccessLogBuffer::CAccessLogBuffer(CAccessLogFile& file) : m_file(file) {
  m_lines.reserve(kFlushBytes + kMaxAccessLine);
}

CAccessLogBuffer::~CAccessLogBuffer() {
  Flush();
}

void CAccessLogBuffer::Add(const SAccessRecord& record) {
  AppendAccessLine(record, &m_lines);
  if (m_lines.size() >= kFlushBytes) {
    Flush();
  }
}

void CAccessLogBuffer::Flush() {
  if (!m_lines.empty()) {
    m_file.Write(m_lines);
    m_lines.clear();
  }
}

}  // namespace NImageHost
