// The platform contract on Windows: thin calls into Win32.
#include "platform/platform.h"

#include <sddl.h>
#include <shlwapi.h>

#include <atomic>
#include <utility>
#include <vector>

#include "platform/file_time.h"

namespace NQuarvo::NPlatform {

namespace {

// About as long as an insert holds the writers' mutex.
constexpr DWORD kCacheLockSpinCount = 4000;

}  // namespace

FILETIME CurrentFileTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return now;
}

std::uint64_t ElapsedTicks() {
  LARGE_INTEGER counter;
  LARGE_INTEGER frequency;
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  const auto count = static_cast<std::uint64_t>(counter.QuadPart);
  const auto perSecond = static_cast<std::uint64_t>(frequency.QuadPart);
  // Whole seconds and the remainder apart, so that the product can't
  // overflow however long the machine has run.
  return count / perSecond * kFileTimeUnitsPerSecond +
         count % perSecond * kFileTimeUnitsPerSecond / perSecond + 1;
}

int CompareFileTimes(const FILETIME& first, const FILETIME& second) {
  return static_cast<int>(CompareFileTime(&first, &second));
}

bool FileTimeToCalendar(const FILETIME& time, SYSTEMTIME* calendar) {
  return FileTimeToSystemTime(&time, calendar) != FALSE;
}

// Drawn from the thread's id, which is read from the thread's own block:
// asking for the processor number can cost a system call (it does under
// Wine, some 150 ns, more than the lookup it would serve).
unsigned SpreadHint() {
  const std::uint64_t id = GetCurrentThreadId() >> 2;  // ids are multiples of 4
  return static_cast<unsigned>((id * 0x9E3779B97F4A7C15ull) >> 40);
}

// Four values per processor, so that a few threads drawn at random seldom
// share one.
unsigned SpreadHintCount() {
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const DWORD processors = system.dwNumberOfProcessors < 1 ? 1 : system.dwNumberOfProcessors;
  return static_cast<unsigned>(processors) * 4;
}

void YieldThread() {
  SwitchToThread();
}

void CSpinningMutex::Init() {
  // Writers hold it for one change of the store's index: a waiter that
  // spins briefly usually gets it without the cost of sleeping and being
  // woken.
  // With a spin count the call cannot fail on the systems this runs on.
  InitializeCriticalSectionAndSpinCount(&m_section, kCacheLockSpinCount);
}
void CSpinningMutex::Delete() {
  DeleteCriticalSection(&m_section);
}
void CSpinningMutex::Enter() {
  EnterCriticalSection(&m_section);
}
void CSpinningMutex::Leave() {
  LeaveCriticalSection(&m_section);
}

}  // namespace NQuarvo::NPlatform

namespace NQuarvo::NPlatform {
namespace {

// The longest single wait that is not INFINITE.
constexpr DWORD kLongestWait = 0xFFFFFFFEu;

}  // namespace

bool CStopSignal::Make() {
  Close();
  m_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return m_event != nullptr;
}

void CStopSignal::Close() {
  if (m_event != nullptr) {
    CloseHandle(m_event);
    m_event = nullptr;
  }
}

void CStopSignal::Raise() {
  SetEvent(m_event);
}

bool CStopSignal::Wait(std::uint64_t milliseconds) {
  if (milliseconds <= kLongestWait) {
    return WaitForSingleObject(m_event, static_cast<DWORD>(milliseconds)) == WAIT_OBJECT_0;
  }
  // Longer than one wait can express: wait in pieces up to a deadline.
  const ULONGLONG deadline = GetTickCount64() + milliseconds;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    const ULONGLONG remaining = now >= deadline ? 0 : deadline - now;
    const DWORD piece = remaining > kLongestWait ? kLongestWait : static_cast<DWORD>(remaining);
    if (WaitForSingleObject(m_event, piece) == WAIT_OBJECT_0) {
      return true;
    }
    if (remaining <= kLongestWait) {
      return false;
    }
  }
}

bool CStopSignal::IsRaised() {
  return WaitForSingleObject(m_event, 0) == WAIT_OBJECT_0;
}

bool CThread::Start(ThreadProc proc) {
  Join();
  m_handle = CreateThread(nullptr, 0, proc, nullptr, 0, nullptr);
  m_started = m_handle != nullptr;
  return m_started;
}

void CThread::Join() {
  if (!m_started) {
    return;
  }
  WaitForSingleObject(m_handle, INFINITE);
  CloseHandle(m_handle);
  m_handle = nullptr;
  m_started = false;
}

std::basic_string<WCHAR> ModuleDirectory(void* moduleHandle) {
  const auto module = static_cast<HMODULE>(moduleHandle);
  std::basic_string<WCHAR> path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      return {};
    }
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    // Cut off: try again with room to spare.
    path.resize(path.size() * 2);
  }
  if (path.size() < MAX_PATH) {
    path.resize(MAX_PATH);
    PathRemoveFileSpecW(path.data());
    path.resize(std::char_traits<WCHAR>::length(path.c_str()));
    return path;
  }
  // Longer than the shell's path functions accept: the folder is everything
  // before the last separator.
  const auto separator = path.find_last_of(L"\\/");
  return separator == std::basic_string<WCHAR>::npos ? std::basic_string<WCHAR>()
                                                     : path.substr(0, separator);
}

std::basic_string<WCHAR> CombinePath(const std::basic_string<WCHAR>& folder,
                                     const std::basic_string<WCHAR>& name) {
  if (folder.size() + name.size() + 2 <= MAX_PATH) {
    WCHAR combined[MAX_PATH];
    if (PathCombineW(combined, folder.c_str(), name.c_str()) != nullptr) {
      return combined;
    }
  }
  std::basic_string<WCHAR> combined = folder;
  if (!combined.empty() && combined.back() != L'\\') {
    combined.push_back(L'\\');
  }
  return combined + name;
}

}  // namespace NQuarvo::NPlatform

namespace NQuarvo::NPlatform {
namespace {

// Each temporary file a process makes gets a number of its own.
std::atomic<std::uint64_t> g_temporaryCount{0};

// How long a replace waits for readers of its target: 100 tries 20 ms
// apart.
constexpr unsigned kReplaceAttempts = 100;
constexpr DWORD kReplaceRetryMilliseconds = 20;

// The largest piece one ReadFile or WriteFile call moves.
constexpr DWORD kLargestPiece = 1u << 30;

void CloseFileHandle(HANDLE& handle) {
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
  }
}

// A security descriptor whose protected DACL lets the calling process's user
// alone in, or none (the folder's inherited rights) if the system can't say
// who that is. The user's own SID rather than the owner-rights SID: Wine
// maps the former to the file's owner bits and the latter to nothing.
class COwnerOnlySecurity {
 public:
  COwnerOnlySecurity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      return;
    }
    DWORD needed = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
    m_user.resize((needed + sizeof(DWORD) - 1) / sizeof(DWORD));
    const bool haveUser =
        needed != 0 && GetTokenInformation(token, TokenUser, m_user.data(), needed, &needed);
    CloseHandle(token);
    if (!haveUser) {
      return;
    }
    PSID user = reinterpret_cast<TOKEN_USER*>(m_user.data())->User.Sid;
    const DWORD aclBytes =
        static_cast<DWORD>(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user));
    m_acl.resize((aclBytes + sizeof(DWORD) - 1) / sizeof(DWORD));
    auto* acl = reinterpret_cast<ACL*>(m_acl.data());
    m_ready = InitializeAcl(acl, aclBytes, ACL_REVISION) &&
              AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user) &&
              InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) &&
              SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE) &&
              SetSecurityDescriptorControl(&m_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  }
  COwnerOnlySecurity(const COwnerOnlySecurity&) = delete;
  COwnerOnlySecurity& operator=(const COwnerOnlySecurity&) = delete;

  SECURITY_ATTRIBUTES* Attributes() {
    if (!m_ready) {
      return nullptr;
    }
    m_attributes = {sizeof(m_attributes), &m_descriptor, FALSE};
    return &m_attributes;
  }

 private:
  // DWORD-aligned storage for the token's user record and the ACL.
  std::vector<DWORD> m_user;
  std::vector<DWORD> m_acl;
  SECURITY_DESCRIPTOR m_descriptor{};
  SECURITY_ATTRIBUTES m_attributes{};
  bool m_ready = false;
};

std::basic_string<WCHAR> DecimalText(std::uint64_t number) {
  std::basic_string<WCHAR> text;
  do {
    text.insert(text.begin(), static_cast<WCHAR>(L'0' + number % 10));
    number /= 10;
  } while (number != 0);
  return text;
}

}  // namespace

CReadableFile::~CReadableFile() {
  CloseFileHandle(m_handle);
}

bool CReadableFile::Open(const std::basic_string<WCHAR>& path) {
  CloseFileHandle(m_handle);
  m_size = 0;
  // Sharing delete lets another process rename its new file over this one
  // while it is read.
  m_handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  LARGE_INTEGER size{};
  if (m_handle == INVALID_HANDLE_VALUE || GetFileType(m_handle) != FILE_TYPE_DISK ||
      !GetFileSizeEx(m_handle, &size) || size.QuadPart < 0) {
    CloseFileHandle(m_handle);
    return false;
  }
  m_size = static_cast<std::uint64_t>(size.QuadPart);
  return true;
}

bool CReadableFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t size) {
  auto* at = static_cast<char*>(buffer);
  while (size != 0) {
    const DWORD piece = size > kLargestPiece ? kLargestPiece : static_cast<DWORD>(size);
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(m_handle, at, piece, &got, &position) || got == 0) {
      return false;
    }
    at += got;
    size -= got;
    offset += got;
  }
  return true;
}

CReplacingFile::~CReplacingFile() {
  Discard();
}

void CReplacingFile::Discard() {
  CloseFileHandle(m_handle);
  if (!m_temporary.empty()) {
    DeleteFileW(m_temporary.c_str());
    m_temporary.clear();
  }
}

bool CReplacingFile::Create(const std::basic_string<WCHAR>& target) {
  Discard();
  m_target = target;
  std::basic_string<WCHAR> temporary = target + L".tmp-" + DecimalText(GetCurrentProcessId()) +
                                       L"-" + DecimalText(g_temporaryCount.fetch_add(1));
  COwnerOnlySecurity security;
  // CREATE_NEW fails on any existing name, a link included.
  m_handle = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, security.Attributes(), CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (m_handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  m_temporary = std::move(temporary);
  return true;
}

bool CReplacingFile::Write(const void* bytes, std::size_t size) {
  const auto* at = static_cast<const char*>(bytes);
  while (size != 0 && m_handle != INVALID_HANDLE_VALUE) {
    const DWORD piece = size > kLargestPiece ? kLargestPiece : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(m_handle, at, piece, &written, nullptr) || written == 0) {
      return false;
    }
    at += written;
    size -= written;
  }
  return size == 0;
}

bool CReplacingFile::Commit() {
  if (m_handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  const bool flushed = FlushFileBuffers(m_handle) != FALSE;
  CloseFileHandle(m_handle);
  bool moved = false;
  for (unsigned attempt = 0; flushed && !moved; ++attempt) {
    moved = MoveFileExW(m_temporary.c_str(), m_target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
    // A reader that has the target open (another process restoring from
    // it) keeps it from being replaced until it lets go: wait for that a
    // while, then give up and leave the earlier file.
    const DWORD error = moved ? ERROR_SUCCESS : GetLastError();
    if (moved || attempt == kReplaceAttempts ||
        (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)) {
      break;
    }
    Sleep(kReplaceRetryMilliseconds);
  }
  if (!moved) {
    Discard();
    return false;
  }
  m_temporary.clear();
  return true;
}

bool IsRelativePath(const std::basic_string<WCHAR>& path) {
  // "\\server\share", "C:\x" and "\x" are not; neither is a drive-relative
  // "C:x", which names no folder of the module's.
  if (path.size() >= 2 && path[1] == L':') {
    return false;
  }
  return path.empty() || (path[0] != L'\\' && path[0] != L'/');
}

}  // namespace NQuarvo::NPlatform
