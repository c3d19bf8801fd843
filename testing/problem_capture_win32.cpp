#include <windows.h>

#include <cstring>
#include <mutex>

#include "testing/problem_capture.h"

namespace NQuarvo::NTesting {
namespace {

constexpr char kPrefix[] = "Quarvo: ";
// OutputDebugStringW raises this first where the system knows it (the
// headers here may not), then, unless a debugger took it, the narrow one.
constexpr DWORD kWidePrintException = 0x4001000A;

// What the watcher took: only between a capture's start and end.
struct SCaptured {
  std::mutex mutex;
  std::vector<std::string> lines;
  // The last line came wide: the same text narrow right after it is its
  // echo, not a second report.
  bool lastWasWide = false;
};

SCaptured& Captured() {
  static SCaptured captured;
  return captured;
}

PVOID g_watcher = nullptr;

std::string Utf8(const wchar_t* text, std::size_t units) {
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), utf8.data(), size, nullptr,
                        nullptr);
  }
  return utf8;
}

LONG CALLBACK Watch(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  const bool wide = record->ExceptionCode == kWidePrintException;
  if ((!wide && record->ExceptionCode != DBG_PRINTEXCEPTION_C) || record->NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  // The length given counts the terminating NUL.
  const auto length = static_cast<std::size_t>(record->ExceptionInformation[0]);
  std::string text =
      wide
          ? Utf8(reinterpret_cast<const wchar_t*>(record->ExceptionInformation[1]),
                 wcsnlen(reinterpret_cast<const wchar_t*>(record->ExceptionInformation[1]), length))
          : std::string(
                reinterpret_cast<const char*>(record->ExceptionInformation[1]),
                strnlen(reinterpret_cast<const char*>(record->ExceptionInformation[1]), length));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  SCaptured& captured = Captured();
  std::lock_guard<std::mutex> hold(captured.mutex);
  if (text.compare(0, sizeof(kPrefix) - 1, kPrefix) == 0) {
    text.erase(0, sizeof(kPrefix) - 1);
    const bool echo =
        !wide && captured.lastWasWide && !captured.lines.empty() && captured.lines.back() == text;
    if (!echo) {
      captured.lines.push_back(text);
    }
  }
  captured.lastWasWide = wide;
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

CProblemCapture::CProblemCapture() {
  {
    SCaptured& captured = Captured();
    std::lock_guard<std::mutex> hold(captured.mutex);
    captured.lines.clear();
    captured.lastWasWide = false;
  }
  g_watcher = AddVectoredExceptionHandler(1, &Watch);
}

CProblemCapture::~CProblemCapture() {
  if (g_watcher != nullptr) {
    RemoveVectoredExceptionHandler(g_watcher);
    g_watcher = nullptr;
  }
}

std::vector<std::string> CProblemCapture::Lines() const {
  SCaptured& captured = Captured();
  std::lock_guard<std::mutex> hold(captured.mutex);
  return captured.lines;
}

}  // namespace NQuarvo::NTesting
