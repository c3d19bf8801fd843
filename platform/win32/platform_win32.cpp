// The platform contract on Windows: thin calls into Win32.
#include "platform/platform.h"

namespace NQuarvo::NPlatform {

FILETIME CurrentFileTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return now;
}

int CompareFileTimes(const FILETIME& first, const FILETIME& second) {
  return static_cast<int>(CompareFileTime(&first, &second));
}

bool FileTimeToCalendar(const FILETIME& time, SYSTEMTIME* calendar) {
  return FileTimeToSystemTime(&time, calendar) != FALSE;
}

void CCacheLock::Init() {
  InitializeCriticalSection(&m_section);
}
void CCacheLock::Delete() {
  DeleteCriticalSection(&m_section);
}
void CCacheLock::Enter() {
  EnterCriticalSection(&m_section);
}
void CCacheLock::Leave() {
  LeaveCriticalSection(&m_section);
}

}  // namespace NQuarvo::NPlatform
