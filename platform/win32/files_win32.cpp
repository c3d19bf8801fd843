// The platform contract's files on Windows: the snapshot read through a
// handle, and written whole under a temporary name moved over its target;
// both only where no other user could have put the file there.
#include "platform/platform.h"
// After <windows.h>, which platform.h brings in.
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <utility>
#include <vector>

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

// The calling process's user's SID, in record (DWORD-aligned storage for
// the token's user record); null if the system can't say.
PSID ProcessUser(std::vector<DWORD>* record) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return nullptr;
  }
  DWORD needed = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  record->resize((needed + sizeof(DWORD) - 1) / sizeof(DWORD));
  const bool haveUser =
      needed != 0 && GetTokenInformation(token, TokenUser, record->data(), needed, &needed);
  CloseHandle(token);
  return haveUser ? reinterpret_cast<TOKEN_USER*>(record->data())->User.Sid : nullptr;
}

// A security descriptor whose protected DACL lets the calling process's user
// alone in, or none (the folder's inherited rights) if the system can't say
// who that is. The user's own SID rather than the owner-rights SID: Wine
// maps the former to the file's owner bits and the latter to nothing.
class COwnerOnlySecurity {
 public:
  COwnerOnlySecurity() {
    PSID user = ProcessUser(&m_user);
    if (user == nullptr) {
      return;
    }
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

std::basic_string<WCHAR> HexText(std::uint32_t number) {
  std::basic_string<WCHAR> text;
  for (int shift = 28; shift >= 0; shift -= 4) {
    text.push_back(L"0123456789ABCDEF"[(number >> shift) & 0xF]);
  }
  return L"0x" + text;
}

SFileTrust Refusal(EFileTrust verdict, std::basic_string<WCHAR> detail) {
  return {verdict, std::move(detail)};
}

SFileTrust SystemRefusal(EFileTrust verdict, const std::basic_string<WCHAR>& what, DWORD error) {
  return Refusal(verdict, what + L"error " + DecimalText(error));
}

// A SID in its S-1-... form.
std::basic_string<WCHAR> SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) {
    return L"a SID";
  }
  std::basic_string<WCHAR> copy = text;
  LocalFree(text);
  return copy;
}

// A well-known SID in storage of its own.
class CWellKnownSid {
 public:
  explicit CWellKnownSid(WELL_KNOWN_SID_TYPE type) {
    DWORD size = sizeof(m_storage);
    m_made = CreateWellKnownSid(type, nullptr, m_storage, &size) != FALSE;
  }
  bool Is(PSID sid) const {
    return m_made && EqualSid(sid, const_cast<DWORD*>(m_storage)) != FALSE;
  }

 private:
  DWORD m_storage[SECURITY_MAX_SID_SIZE / sizeof(DWORD) + 1] = {};
  bool m_made = false;
};

// Who may own and write what the module trusts: the process's user, and
// those who can take any file anyway (SYSTEM, the Administrators).
class CTrustedSids {
 public:
  CTrustedSids() : m_user(ProcessUser(&m_userRecord)) {}
  CTrustedSids(const CTrustedSids&) = delete;
  CTrustedSids& operator=(const CTrustedSids&) = delete;

  bool IsUser(PSID sid) const { return m_user != nullptr && EqualSid(sid, m_user) != FALSE; }
  bool IsAdministrators(PSID sid) const { return m_administrators.Is(sid); }
  bool IsSystem(PSID sid) const { return m_system.Is(sid); }
  // OWNER RIGHTS stands for whoever owns the object, one of the above.
  bool MayWrite(PSID sid) const {
    return IsUser(sid) || IsAdministrators(sid) || IsSystem(sid) || m_ownerRights.Is(sid);
  }

 private:
  std::vector<DWORD> m_userRecord;
  PSID m_user;
  CWellKnownSid m_administrators{WinBuiltinAdministratorsSid};
  CWellKnownSid m_system{WinLocalSystemSid};
  CWellKnownSid m_ownerRights{WinCreatorOwnerRightsSid};
};

// An object's owner and DACL as GetSecurityInfo hands them over: both point
// into the descriptor, freed with it.
struct SSecurity {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;

  SSecurity() = default;
  ~SSecurity() {
    if (descriptor != nullptr) {
      LocalFree(descriptor);
    }
  }
  SSecurity(const SSecurity&) = delete;
  SSecurity& operator=(const SSecurity&) = delete;
};

constexpr SECURITY_INFORMATION kOwnerAndDacl =
    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// Rights that change a file's bytes, or its rights (after which its holder
// can give itself the former).
constexpr ACCESS_MASK kFileWriteRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// Rights over a folder that let their holder remove or replace files in it
// that are not its own, or change the folder's rights. Making new files
// (FILE_ADD_FILE) is not among them: a file others make is theirs, which
// the owner check refuses, and C:\ProgramData's folders let every user do
// it by default.
constexpr ACCESS_MASK kFolderChangeRights =
    FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

// The first entry of dacl that lets someone other than sids' writers have
// any of rights, described; empty if there is none. Denials are not
// weighed against grants: any such grant refuses.
std::basic_string<WCHAR> OthersGrant(PACL dacl, ACCESS_MASK rights, const CTrustedSids& sids) {
  if (dacl == nullptr) {
    return L"no access list: everyone may do anything";
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      return L"an access list entry that can't be read";
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    // Every kind of grant keeps its mask right after the header.
    const ACCESS_MASK mask = static_cast<const ACCESS_ALLOWED_ACE*>(ace)->Mask;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        if ((mask & rights) != 0 && !sids.MayWrite(sid)) {
          return SidText(sid) + L" is granted " + HexText(mask);
        }
        break;
      }
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        // Files carry none; whom one names is not worth decoding.
        if ((mask & rights) != 0) {
          return L"an object entry grants " + HexText(mask);
        }
        break;
      default:
        break;
    }
  }
  return {};
}

// What a failed open of path says about what is there.
SFileTrust OpenFailure(const std::basic_string<WCHAR>& path, DWORD error) {
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
      error == ERROR_INVALID_NAME) {
    return SystemRefusal(EFileTrust::kMissing, L"", error);
  }
  if (error == ERROR_PIPE_BUSY) {
    return Refusal(EFileTrust::kNotAFile, L"a pipe");
  }
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Refusal(EFileTrust::kLink, L"a reparse point (a symbolic link or junction)");
  }
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Refusal(EFileTrust::kNotAFile, L"a folder");
  }
  return SystemRefusal(EFileTrust::kUnreadable, L"", error);
}

// What an open file says of itself: a plain disk file, owned by the user or
// the Administrators, that no others may write.
SFileTrust TrustOpenedFile(HANDLE file, const CTrustedSids& sids) {
  if (GetFileType(file) != FILE_TYPE_DISK) {
    return Refusal(EFileTrust::kNotAFile, L"a pipe, console or device");
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file, &information)) {
    return SystemRefusal(EFileTrust::kUnreadable, L"", GetLastError());
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Refusal(EFileTrust::kLink, L"a reparse point (a symbolic link or junction)");
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Refusal(EFileTrust::kNotAFile, L"a folder");
  }
  SSecurity security;
  const DWORD error = GetSecurityInfo(file, SE_FILE_OBJECT, kOwnerAndDacl, &security.owner, nullptr,
                                      &security.dacl, nullptr, &security.descriptor);
  if (error != ERROR_SUCCESS) {
    return SystemRefusal(EFileTrust::kUnreadable, L"its owner and access list: ", error);
  }
  if (security.owner == nullptr ||
      (!sids.IsUser(security.owner) && !sids.IsAdministrators(security.owner))) {
    return Refusal(EFileTrust::kOtherOwner,
                   L"owner " + (security.owner ? SidText(security.owner) : L"unknown"));
  }
  std::basic_string<WCHAR> grant = OthersGrant(security.dacl, kFileWriteRights, sids);
  if (!grant.empty()) {
    return Refusal(EFileTrust::kWritableByOthers, std::move(grant));
  }
  return {};
}

// The folder part of path: "." when it has none; a drive's root keeps its
// separator.
std::basic_string<WCHAR> FolderOf(const std::basic_string<WCHAR>& path) {
  const auto separator = path.find_last_of(L"\\/");
  if (separator == std::basic_string<WCHAR>::npos) {
    return L".";
  }
  if (separator == 0 || path[separator - 1] == L':') {
    return path.substr(0, separator + 1);
  }
  return path.substr(0, separator);
}

// Whether folder is one no others can change: owned by the user, SYSTEM or
// the Administrators, and its access list lets no others remove files in
// it or change its rights.
SFileTrust TrustFolder(const std::basic_string<WCHAR>& folder, const CTrustedSids& sids) {
  SSecurity security;
  const DWORD error =
      GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, kOwnerAndDacl, &security.owner, nullptr,
                            &security.dacl, nullptr, &security.descriptor);
  if (error != ERROR_SUCCESS) {
    return SystemRefusal(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                             ? EFileTrust::kMissing
                             : EFileTrust::kUnreadable,
                         L"folder " + folder + L": ", error);
  }
  if (security.owner == nullptr ||
      !(sids.IsUser(security.owner) || sids.IsAdministrators(security.owner) ||
        sids.IsSystem(security.owner))) {
    return Refusal(EFileTrust::kUnsafeFolder,
                   L"folder " + folder + L": owner " +
                       (security.owner ? SidText(security.owner) : L"unknown"));
  }
  std::basic_string<WCHAR> grant = OthersGrant(security.dacl, kFolderChangeRights, sids);
  if (!grant.empty()) {
    return Refusal(EFileTrust::kUnsafeFolder, L"folder " + folder + L": " + grant);
  }
  return {};
}

}  // namespace

CReadableFile::~CReadableFile() {
  CloseFileHandle(m_handle);
}

SFileTrust CReadableFile::Open(const std::basic_string<WCHAR>& path) {
  CloseFileHandle(m_handle);
  m_size = 0;
  // Sharing delete lets another process rename its new file over this one
  // while it is read. A reparse point at the name (a symbolic link, a
  // junction) is opened itself, not followed, so that it is refused below;
  // without backup semantics a folder doesn't open at all.
  m_handle = CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (m_handle == INVALID_HANDLE_VALUE) {
    return OpenFailure(path, GetLastError());
  }
  const CTrustedSids sids;
  SFileTrust trust = TrustOpenedFile(m_handle, sids);
  if (trust.verdict == EFileTrust::kTrusted) {
    trust = TrustFolder(FolderOf(path), sids);
  }
  LARGE_INTEGER size{};
  if (trust.verdict == EFileTrust::kTrusted &&
      (!GetFileSizeEx(m_handle, &size) || size.QuadPart < 0)) {
    trust = SystemRefusal(EFileTrust::kUnreadable, L"", GetLastError());
  }
  if (trust.verdict != EFileTrust::kTrusted) {
    CloseFileHandle(m_handle);
    return trust;
  }
  m_size = static_cast<std::uint64_t>(size.QuadPart);
  return trust;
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

SFileTrust CheckReplaceable(const std::basic_string<WCHAR>& target) {
  const CTrustedSids sids;
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return Refusal(EFileTrust::kLink, L"a reparse point (a symbolic link or junction)");
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Refusal(EFileTrust::kNotAFile, L"a folder");
    }
    SSecurity security;
    const DWORD error =
        GetNamedSecurityInfoW(target.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                              &security.owner, nullptr, nullptr, nullptr, &security.descriptor);
    if (error != ERROR_SUCCESS) {
      return SystemRefusal(EFileTrust::kUnreadable, L"its owner: ", error);
    }
    // Whoever may write it, a file of the user's is replaced by a private
    // one: that is the remedy, not a risk.
    if (security.owner == nullptr ||
        (!sids.IsUser(security.owner) && !sids.IsAdministrators(security.owner))) {
      return Refusal(EFileTrust::kOtherOwner,
                     L"owner " + (security.owner ? SidText(security.owner) : L"unknown"));
    }
  } else if (const DWORD error = GetLastError(); error != ERROR_FILE_NOT_FOUND) {
    return SystemRefusal(
        error == ERROR_PATH_NOT_FOUND ? EFileTrust::kMissing : EFileTrust::kUnreadable, L"", error);
  }
  return TrustFolder(FolderOf(target), sids);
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
