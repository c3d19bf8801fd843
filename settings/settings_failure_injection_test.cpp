// Failure injection on the settings path: every allocation made while the
// settings file is read (the reader's own strings and objects, and libxml2's
// parsing and text) is made to fail in turn. The reader must then raise its
// out-of-memory error or return a status, never claim settings it did not
// write, follow the order in which settings are written, and leave nothing
// allocated.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <libxml/xmlerror.h>

#include "cache/cache_settings.h"
#include "settings/settings_reader.h"
#include "testing/allocation_failures.h"

namespace NQuarvo {
namespace {

using NTesting::CAllocationFailures;

std::basic_string<WCHAR> WidePath(const std::string& narrow) {
  return std::basic_string<WCHAR>(narrow.begin(), narrow.end());
}

TEST(SettingsFailureTest, EveryAllocationFailsInTurn) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("quarvo-settings-failure-" +
       std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".setting");
  std::ofstream(file, std::ios::binary)
      << "<?xml version=\"1.0\"?>\n<Settings>\n  <MemoryMax>64</MemoryMax>\n"
         "  <MemoryReleaseTime BaseTime=\"Creation\">600</MemoryReleaseTime>\n</Settings>\n";
  const std::basic_string<WCHAR> path = WidePath(file.string());
  CAllocationFailures::HookLibxml2();
  // Once unarmed: libxml2 makes its process-wide tables on first use.
  g_settings = kDefaultSettings;
  ASSERT_EQ(LoadSettings(path.c_str()), S_OK);

  std::uint64_t points = 0;
  for (std::uint64_t failAt = 1;; ++failAt) {
    SCOPED_TRACE("allocation " + std::to_string(failAt));
    g_settings = kDefaultSettings;
    HRESULT status = S_OK;
    bool raised = false;
    CAllocationFailures::Arm(failAt);
    try {
      status = LoadSettings(path.c_str());
    } catch (const COutOfMemoryError& error) {
      raised = true;
      EXPECT_EQ(error.Code(), E_OUTOFMEMORY);
    }
    CAllocationFailures::Disarm();
    const bool failed = CAllocationFailures::Failed();
    // libxml2 keeps a copy of its last error until the next one; that is
    // the library's record, not a leak of the reader's.
    xmlResetLastError();
    EXPECT_EQ(CAllocationFailures::Outstanding(), 0u) << "left allocated";
    CAllocationFailures::ForgetOutstanding();

    const bool memoryMaxRead = g_settings.memoryMax == 64000000u;
    const bool releaseTimeRead = g_settings.releaseTime == 600u;
    const bool baseTimeRead = g_settings.baseTime == EBaseTime::Creation;
    // Each setting is either its default or the file's value.
    EXPECT_TRUE(memoryMaxRead || g_settings.memoryMax == kDefaultSettings.memoryMax);
    EXPECT_TRUE(releaseTimeRead || g_settings.releaseTime == kDefaultSettings.releaseTime);
    // Written in order: none without the ones before it.
    EXPECT_TRUE(!releaseTimeRead || memoryMaxRead);
    EXPECT_TRUE(!baseTimeRead || releaseTimeRead);
    if (!raised) {
      // A refusal would stop the module starting over a lack of memory.
      EXPECT_NE(status, E_FAIL);
      EXPECT_EQ(status == S_OK, memoryMaxRead && releaseTimeRead && baseTimeRead);
    }
    if (!failed) {
      EXPECT_EQ(status, S_OK);
      break;
    }
    ++points;
  }
  std::printf("%llu allocation failures injected\n", static_cast<unsigned long long>(points));
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

}  // namespace
}  // namespace NQuarvo
