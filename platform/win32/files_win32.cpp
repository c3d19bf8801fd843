// The platform contract's files on Windows: the snapshot read through a
// handle, and written whole under a temporary name moved over its target.
#include <atomic>
#include <utility>
#include <vector>

#include "platform/platform.h"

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
