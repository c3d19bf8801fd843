// ReportProblem on Windows: a warning in the Application event log, where an
// administrator of a web server looks first, and the same line to a
// debugger.
#include <string>

#include "platform/platform.h"

namespace NQuarvo::NPlatform {
namespace {

constexpr WCHAR kEventSource[] = L"Quarvo";
// The one event the module reports; without a message file of its own the
// event viewer shows its text as the event's only string.
constexpr DWORD kProblemEventId = 1;

}  // namespace

void ReportProblem(const std::basic_string<WCHAR>& line) {
  const std::basic_string<WCHAR> text = std::basic_string<WCHAR>(kEventSource) + L": " + line;
  OutputDebugStringW((text + L"\n").c_str());
  // The source needs no registration: unregistered, it writes to the
  // Application log.
  HANDLE source = RegisterEventSourceW(nullptr, kEventSource);
  if (source == nullptr) {
    return;
  }
  const WCHAR* strings[] = {text.c_str()};
  ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, kProblemEventId, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

}  // namespace NQuarvo::NPlatform
