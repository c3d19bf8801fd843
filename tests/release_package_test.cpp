// Black-box test of the Windows release zip, unpacked: the DLL's version
// resource read as Windows' file properties read it, and the DLL loaded by
// path from the package's folder and driven through one store and one hit.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/module_file.h"
#include "testing/fake_freeimage.h"
#include "testing/host_chain.h"

namespace NQuarvo::NTesting {
namespace {

namespace fs = std::filesystem;
using LifecycleFn = bool (*)();

const fs::path kPackageFolder = QUARVO_PACKAGE_FOLDER;

std::wstring Widen(const std::string& ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

// The version resource of a file, as GetFileVersionInfoW copies it.
class CVersionInfo {
 public:
  explicit CVersionInfo(const fs::path& file) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.wstring().c_str(), &ignored);
    if (size == 0) {
      return;
    }
    m_data.resize(size);
    if (!GetFileVersionInfoW(file.wstring().c_str(), 0, size, m_data.data())) {
      m_data.clear();
    }
  }

  bool Found() const { return !m_data.empty(); }

  const VS_FIXEDFILEINFO* Fixed() const {
    UINT bytes = 0;
    const void* value = Query(L"\\", &bytes);
    return bytes >= sizeof(VS_FIXEDFILEINFO) ? static_cast<const VS_FIXEDFILEINFO*>(value)
                                             : nullptr;
  }

  // A string of the first language the resource lists; empty if none.
  std::wstring String(const std::wstring& name) const {
    struct STranslation {
      WORD language;
      WORD codePage;
    };
    UINT length = 0;
    const auto* translation =
        static_cast<const STranslation*>(Query(L"\\VarFileInfo\\Translation", &length));
    if (length < sizeof(STranslation)) {
      return {};
    }
    wchar_t block[64];
    swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", translation->language,
             translation->codePage);
    const auto* text = static_cast<const wchar_t*>(Query(block + name, &length));
    return length == 0 ? std::wstring() : std::wstring(text);
  }

 private:
  // The value under path and its length (bytes for a block, characters for
  // a string); length 0 if there is none.
  const void* Query(const std::wstring& path, UINT* length) const {
    void* value = nullptr;
    if (!VerQueryValueW(m_data.data(), path.c_str(), &value, length)) {
      *length = 0;
    }
    return value;
  }

  std::vector<BYTE> m_data;
};

TEST(ReleasePackageTest, VersionResourceNamesTheModuleAndItsVersion) {
  const CVersionInfo info(kPackageFolder / "Quarvo.dll");
  ASSERT_TRUE(info.Found()) << "no version resource, error " << GetLastError();

  const VS_FIXEDFILEINFO* fixed = info.Fixed();
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const DWORD versionHigh = (QUARVO_VERSION_MAJOR << 16) | QUARVO_VERSION_MINOR;
  const DWORD versionLow = QUARVO_VERSION_PATCH << 16;
  EXPECT_EQ(fixed->dwFileVersionMS, versionHigh);
  EXPECT_EQ(fixed->dwFileVersionLS, versionLow);
  EXPECT_EQ(fixed->dwProductVersionMS, versionHigh);
  EXPECT_EQ(fixed->dwProductVersionLS, versionLow);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

  struct SCase {
    const wchar_t* name;
    std::wstring expected;
  };
  const SCase cases[] = {
      {L"FileVersion", Widen(QUARVO_VERSION)},
      {L"ProductVersion", Widen(QUARVO_VERSION)},
      {L"OriginalFilename", L"Quarvo.dll"},
      {L"ProductName", L"Quarvo"},
      {L"FileDescription", L"Quarvo in-memory image cache module"},
  };
  for (const SCase& tested : cases) {
    EXPECT_EQ(info.String(tested.name), tested.expected)
        << std::string(tested.name, tested.name + wcslen(tested.name));
  }
}

TEST(ReleasePackageTest, ModuleFromThePackageStoresAndServesAConversion) {
  std::string error;
  const std::unique_ptr<CModuleFile> library =
      CModuleFile::Load(kPackageFolder / "Quarvo.dll", &error);
  ASSERT_NE(library, nullptr) << error;
  CFakeFreeImage freeImage(*library->Variable<void**>("FreeImageAPI"));
  ConnectHostChain(*library);
  // The package's example settings file sits beside the DLL: refused, it
  // would make Loaded report false.
  ASSERT_TRUE(library->Function<LifecycleFn>("Loaded")());

  const std::vector<BYTE> image = FakePng(500);
  bool hookResult = false;
  CRecordingRequest first("GET");
  CCountingHostOutput firstHost;
  const SConversion stored =
      RunConversion(*library, "gallery/a.png", 42, image, first, firstHost, false, &hookResult);
  EXPECT_TRUE(hookResult);
  EXPECT_FALSE(stored.answeredFromCache);
  ASSERT_EQ(first.bodyCalls.size(), 1u);
  EXPECT_EQ(first.bodyCalls[0].bytes, image);

  CRecordingRequest second("GET");
  CCountingHostOutput secondHost;
  const SConversion served = RunConversion(*library, "gallery/a.png", 42, FakeJpeg(10), second,
                                           secondHost, true, &hookResult);
  EXPECT_TRUE(hookResult);
  EXPECT_TRUE(served.answeredFromCache);
  EXPECT_EQ(secondHost.outputs, 0);
  ASSERT_EQ(second.headerCalls.size(), 1u);
  EXPECT_EQ(second.headerCalls[0].status, "200 OK");
  ASSERT_EQ(second.bodyCalls.size(), 1u);
  EXPECT_EQ(second.bodyCalls[0].bytes, image);

  EXPECT_TRUE(library->Function<LifecycleFn>("Unloaded")());
}

}  // namespace
}  // namespace NQuarvo::NTesting
