// What only the Windows build has: COM. The test program's main thread joins
// a single-threaded apartment, as the host's thread that calls Loaded does;
// with no multithreaded apartment in the process, a thread that never
// initialised COM has none to fall back on.
#include <gtest/gtest.h>

#include <objbase.h>

#include <thread>

#include "cache/cache_settings.h"
#include "settings/settings_reader.h"
#include "settings/settings_test_text.h"

namespace NQuarvo {
namespace {

using NTesting::Wide;

// The test programs' main thread is in a COM apartment, as a host's is.
TEST(MsxmlDocumentTest, CreatingTheDocumentFailsWhereCOMWasNotInitialised) {
  g_settings = kDefaultSettings;
  HRESULT result = S_OK;
  std::thread fresh([&] { result = LoadSettings(Wide(u"C:\\nowhere\\Quarvo.setting").c_str()); });
  fresh.join();
  EXPECT_EQ(result, CO_E_NOTINITIALIZED);
  EXPECT_EQ(g_settings.memoryMax, kDefaultSettings.memoryMax);

  // The same call on the initialised thread reaches the file.
  EXPECT_EQ(LoadSettings(Wide(u"C:\\nowhere\\Quarvo.setting").c_str()), S_FALSE);
}

}  // namespace
}  // namespace NQuarvo
