// Settings files read through this build's real XML component, each written
// in every encoding an XML parser must read.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cache/cache_settings.h"
#include "platform/utf8_encoder.h"
#include "settings/settings_reader.h"
#include "settings/settings_test_text.h"
#include "snapshot/snapshot_settings.h"

namespace NQuarvo {
namespace {

namespace fs = std::filesystem;
using NTesting::Wide;
using NTesting::WideString;

// The four byte forms each file is written in; the UTF-16 forms always begin with a byte order
// mark, and of the UTF-8 forms only Utf8WithMark has one.
enum class EEncoding { Utf8, Utf8WithMark, Utf16LittleEndian, Utf16BigEndian };

// Turns the test text into the file's bytes. For UTF-16 each 16-bit unit is split into two bytes
// in the chosen order, so a character beyond the basic plane goes out as its two surrogate units.
// For UTF-8 the optional mark comes first and EncodeUtf8 adds the rest; a false result from it
// fails the test.
std::string Encode(const std::u16string& text, EEncoding encoding) {
  std::string bytes;
  auto put = [&](std::uint32_t byte) { bytes.push_back(static_cast<char>(byte)); };
  if (encoding == EEncoding::Utf16LittleEndian || encoding == EEncoding::Utf16BigEndian) {
    const bool little = encoding == EEncoding::Utf16LittleEndian;
    // The mark is one more unit ahead of the text: 0xFEFF goes out as FF FE little-endian and FE
    // FF big-endian.
    for (const std::uint32_t unit : u"\uFEFF" + text) {
      put(little ? unit & 0xFF : unit >> 8);
      put(little ? unit >> 8 : unit & 0xFF);
    }
    return bytes;
  }
  if (encoding == EEncoding::Utf8WithMark) {
    bytes = "\xEF\xBB\xBF";
  }
  EXPECT_TRUE(NPlatform::EncodeUtf8(text, [&bytes](char byte) { bytes.push_back(byte); }));
  return bytes;
}

// Expected values for settings a row leaves alone; the rows give the release time and base time of
// untouched settings as 0 and kLastAccess, as the no-file row expects.
constexpr std::uint64_t kDefaultMax = kDefaultSettings.memoryMax;
constexpr EBaseTime kCreation = EBaseTime::Creation;
constexpr EBaseTime kLastAccess = EBaseTime::LastAccess;

// One row of kFileCases: the file text, the status LoadSettings must return and the three settings
// g_settings must hold afterwards.
struct CFileCase {
  const char* name;
  // No file at all when absent.
  std::optional<std::u16string> text;
  HRESULT expected;
  // In bytes: MemoryMax counts millions, so 64 expects 64000000 and 4295 expects 4295000000, past
  // what 32 bits hold; a value read as 2147483647 or beyond gives 2147483647000000.
  std::uint64_t memoryMax;
  // Read by ReadDecimal's rules, so 4294967296 saturates to 2147483647; a negative value is E_FAIL
  // and leaves it at 0.
  std::uint32_t releaseTime;
  // Taken only from the BaseTime attribute of MemoryReleaseTime, and only on an exact match. Other
  // case, a space or an empty value is E_FAIL, while a character reference that spells the word
  // matches.
  EBaseTime baseTime;
};

// Across the rows, S_OK needs a release time with an accepted BaseTime, and S_FALSE means the file
// gave less or nothing. E_FAIL means a value was refused: reading stops there and what was written
// before it is kept. Only direct children of the document element count, the first of a repeated
// name wins, names must match in case and prefix, and a malformed file gives nothing at all. In
// the concatenated row the CDATA 6, the child's 4 and the reference &#48; join into 640, hence
// 640000000.
const CFileCase kFileCases[] = {
    {"no file", std::nullopt, S_FALSE, kDefaultMax, 0, kLastAccess},
    {"empty file", u"", S_FALSE, kDefaultMax, 0, kLastAccess},
    {"not XML", u"MemoryMax=64", S_FALSE, kDefaultMax, 0, kLastAccess},
    // The whole file is parsed before anything is taken from it.
    {"not well-formed",
     u"<r><MemoryMax>64</MemoryMax><MemoryReleaseTime BaseTime='Creation'>600</MemoryReleaseTime>",
     S_FALSE, kDefaultMax, 0, kLastAccess},
    {"two document elements", u"<r><MemoryMax>64</MemoryMax></r><r/>", S_FALSE, kDefaultMax, 0,
     kLastAccess},
    {"document element without children", u"<AnyName/>", S_FALSE, kDefaultMax, 0, kLastAccess},
    {"MemoryMax alone", u"<r><MemoryMax>64</MemoryMax></r>", S_FALSE, 64000000, 0, kLastAccess},
    {"MemoryMax 0", u"<r><MemoryMax>0</MemoryMax></r>", S_FALSE, 0, 0, kLastAccess},
    {"MemoryMax 4294", u"<r><MemoryMax>4294</MemoryMax></r>", S_FALSE, 4294000000u, 0, kLastAccess},
    {"MemoryMax beyond 32 bits of bytes", u"<r><MemoryMax>4295</MemoryMax></r>", S_FALSE,
     4295000000u, 0, kLastAccess},
    {"MemoryMax largest", u"<r><MemoryMax>2147483647</MemoryMax></r>", S_FALSE, 2147483647000000u,
     0, kLastAccess},
    {"MemoryMax saturates", u"<r><MemoryMax>99999999999</MemoryMax></r>", S_FALSE,
     2147483647000000u, 0, kLastAccess},
    {"MemoryMax white space", u"<r><MemoryMax> \t\r\n 64 \n</MemoryMax></r>", S_FALSE, 64000000, 0,
     kLastAccess},
    {"MemoryMax plus sign", u"<r><MemoryMax>+64</MemoryMax></r>", S_FALSE, 64000000, 0,
     kLastAccess},
    {"MemoryMax trailing letters", u"<r><MemoryMax>64MB</MemoryMax></r>", S_FALSE, 64000000, 0,
     kLastAccess},
    {"MemoryMax letters", u"<r><MemoryMax>MB</MemoryMax></r>", S_FALSE, 0, 0, kLastAccess},
    {"MemoryMax empty", u"<r><MemoryMax/></r>", S_FALSE, 0, 0, kLastAccess},
    {"MemoryMax minus zero", u"<r><MemoryMax>-0</MemoryMax></r>", S_FALSE, 0, 0, kLastAccess},
    {"MemoryMax text concatenated",
     u"<r><MemoryMax><![CDATA[6]]><!-- c --><b>4</b>&#48;</MemoryMax></r>", S_FALSE, 640000000, 0,
     kLastAccess},
    {"MemoryMax negative stops reading",
     u"<r><MemoryMax>-1</MemoryMax>"
     u"<MemoryReleaseTime BaseTime='Creation'>600</MemoryReleaseTime></r>",
     E_FAIL, kDefaultMax, 0, kLastAccess},
    {"MemoryMax saturates negative", u"<r><MemoryMax>-99999999999</MemoryMax></r>", E_FAIL,
     kDefaultMax, 0, kLastAccess},
    {"release time with Creation",
     u"<r><MemoryReleaseTime BaseTime=\"Creation\">600</MemoryReleaseTime></r>", S_OK, kDefaultMax,
     600, kCreation},
    {"the example",
     u"<?xml version=\"1.0\"?>\n<Settings>\n  <MemoryMax>64</MemoryMax>\n"
     u"  <MemoryReleaseTime BaseTime=\"LastAccess\">600</MemoryReleaseTime>\n</Settings>\n",
     S_OK, 64000000, 600, kLastAccess},
    {"order of children does not matter",
     u"<r><MemoryReleaseTime BaseTime='Creation'>5</MemoryReleaseTime><MemoryMax>7</MemoryMax></r>",
     S_OK, 7000000, 5, kCreation},
    {"release time without BaseTime", u"<r><MemoryReleaseTime>600</MemoryReleaseTime></r>", S_FALSE,
     kDefaultMax, 600, kLastAccess},
    {"release time 0", u"<r><MemoryReleaseTime BaseTime='Creation'>0</MemoryReleaseTime></r>", S_OK,
     kDefaultMax, 0, kCreation},
    {"release time largest",
     u"<r><MemoryReleaseTime BaseTime='Creation'>2147483647</MemoryReleaseTime></r>", S_OK,
     kDefaultMax, 2147483647, kCreation},
    {"release time saturates",
     u"<r><MemoryReleaseTime BaseTime='Creation'>4294967296</MemoryReleaseTime></r>", S_OK,
     kDefaultMax, 2147483647, kCreation},
    {"BaseTime differs in case",
     u"<r><MemoryMax>64</MemoryMax>"
     u"<MemoryReleaseTime BaseTime='creation'>600</MemoryReleaseTime></r>",
     E_FAIL, 64000000, 600, kLastAccess},
    {"BaseTime lastaccess",
     u"<r><MemoryReleaseTime BaseTime='lastaccess'>600</MemoryReleaseTime></r>", E_FAIL,
     kDefaultMax, 600, kLastAccess},
    {"BaseTime with white space",
     u"<r><MemoryReleaseTime BaseTime=' Creation'>600</MemoryReleaseTime></r>", E_FAIL, kDefaultMax,
     600, kLastAccess},
    {"BaseTime empty", u"<r><MemoryReleaseTime BaseTime=''>600</MemoryReleaseTime></r>", E_FAIL,
     kDefaultMax, 600, kLastAccess},
    {"BaseTime through a character reference",
     u"<r><MemoryReleaseTime BaseTime='Cre&#97;tion'>600</MemoryReleaseTime></r>", S_OK,
     kDefaultMax, 600, kCreation},
    {"BaseTime on another element",
     u"<r BaseTime='Creation'><MemoryReleaseTime>600</MemoryReleaseTime></r>", S_FALSE, kDefaultMax,
     600, kLastAccess},
    {"release time negative after MemoryMax",
     u"<r><MemoryMax>64</MemoryMax>"
     u"<MemoryReleaseTime BaseTime='Creation'>-5</MemoryReleaseTime></r>",
     E_FAIL, 64000000, 0, kLastAccess},
    {"grandchildren are not read",
     u"<r><x><MemoryMax>64</MemoryMax>"
     u"<MemoryReleaseTime BaseTime='Creation'>600</MemoryReleaseTime></x></r>",
     S_FALSE, kDefaultMax, 0, kLastAccess},
    {"first of two MemoryMax counts", u"<r><MemoryMax>64</MemoryMax><MemoryMax>8</MemoryMax></r>",
     S_FALSE, 64000000, 0, kLastAccess},
    {"first of two release times counts",
     u"<r><MemoryReleaseTime>9</MemoryReleaseTime>"
     u"<MemoryReleaseTime BaseTime='Creation'>600</MemoryReleaseTime></r>",
     S_FALSE, kDefaultMax, 9, kLastAccess},
    {"names differ in case",
     u"<r><memorymax>64</memorymax><MEMORYRELEASETIME BaseTime='Creation'>600"
     u"</MEMORYRELEASETIME></r>",
     S_FALSE, kDefaultMax, 0, kLastAccess},
    {"prefixed names are other names",
     u"<r xmlns:p='urn:x'><p:MemoryMax>64</p:MemoryMax>"
     u"<MemoryReleaseTime p:BaseTime='Creation'>600</MemoryReleaseTime></r>",
     S_FALSE, kDefaultMax, 600, kLastAccess},
    {"a default namespace changes no name",
     u"<r xmlns='urn:x'><MemoryMax>64</MemoryMax>"
     u"<MemoryReleaseTime BaseTime='Creation'>600</MemoryReleaseTime></r>",
     S_OK, 64000000, 600, kCreation},
    {"other content ignored",
     u"<?xml version=\"1.0\"?><!-- \u00E9\u4E2D\U0001F600 --><r a='1'>text<Other>1</Other>"
     u"<?pi x?><MemoryMax unit='MB'>12</MemoryMax>\u00E9</r>",
     S_FALSE, 12000000, 0, kLastAccess},
};

// Every row of each table runs once in each of these, so its expectations hold whatever the
// encoding.
const EEncoding kEncodings[] = {EEncoding::Utf8, EEncoding::Utf8WithMark,
                                EEncoding::Utf16LittleEndian, EEncoding::Utf16BigEndian};

class SettingsFileTest : public ::testing::Test {
 protected:
  // Gives each test its own folder in the temporary directory, named from the clock and a random
  // number so separate runs do not share it, and starts from the default settings.
  void SetUp() override {
    std::random_device random;
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    // A folder name beyond ASCII, a pair of surrogates included, so the path
    // reaches the file system intact.
    m_folder =
        fs::temp_directory_path() /
        fs::path(u"quarvo-settings-\u00E9\U0001F600-" +
                 fs::path(std::to_string(stamp) + "-" + std::to_string(random())).u16string());
    fs::create_directories(m_folder);
    g_settings = kDefaultSettings;
  }

  // Removes the folder and all it holds, ignoring errors, and restores the defaults so no later
  // test sees these settings.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(m_folder, ignored);
    g_settings = kDefaultSettings;
  }

  // The path is copied unit by unit from UTF-16 into WCHAR, so the folder name's surrogate pair
  // reaches LoadSettings as the same two units.
  WideString PathOf(const fs::path& file) const {
    const std::u16string path = (m_folder / file).u16string();
    return WideString(path.begin(), path.end());
  }

  // Writes the bytes unchanged, replacing any earlier file. A failed write fails the test, though
  // ASSERT_TRUE returns only from this helper and the caller carries on.
  void Write(const fs::path& file, const std::string& bytes) const {
    std::ofstream out(m_folder / file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
  }

  fs::path m_folder;
};

TEST_F(SettingsFileTest, ReadsEachCaseInEachEncoding) {
  for (const CFileCase& c : kFileCases) {
    for (const EEncoding encoding : kEncodings) {
      // The encoding shows as its position in EEncoding, 0 for Utf8 through 3 for Utf16BigEndian.
      SCOPED_TRACE(::testing::Message() << c.name << ", encoding " << static_cast<int>(encoding));
      // Reset for each row and encoding, since each row's expectations assume it started from the
      // defaults.
      g_settings = kDefaultSettings;
      const fs::path file = "Quarvo.setting";
      std::error_code ignored;
      // Any file from the previous row is removed first, so the no-file row finds none; the error
      // is ignored when there is nothing to remove.
      fs::remove(m_folder / file, ignored);
      if (c.text) {
        Write(file, Encode(*c.text, encoding));
      }
      EXPECT_EQ(LoadSettings(PathOf(file).c_str()), c.expected);
      EXPECT_EQ(g_settings.memoryMax, c.memoryMax);
      EXPECT_EQ(g_settings.releaseTime, c.releaseTime);
      EXPECT_EQ(g_settings.baseTime, c.baseTime);
    }
  }
}

// A folder at the settings path is treated like a missing file: S_FALSE and the defaults, not an
// error.
TEST_F(SettingsFileTest, AFolderInPlaceOfTheFileIsNotLoaded) {
  fs::create_directory(m_folder / "Quarvo.setting");
  EXPECT_EQ(LoadSettings(PathOf("Quarvo.setting").c_str()), S_FALSE);
  EXPECT_EQ(g_settings.memoryMax, kDefaultMax);
}

// The file is the settings file itself: nothing it refers to is fetched, and
// an entity it declares only for itself expands.
TEST_F(SettingsFileTest, FetchesNothingTheFileRefersTo) {
  // The outside file holds 600, so a fetch of the external entity would show as a release time of
  // 600.
  Write("other.xml", Encode(u"<x>600</x>", EEncoding::Utf8));
  Write("Quarvo.setting",
        Encode(u"<!DOCTYPE r [<!ENTITY other SYSTEM 'other.xml'><!ENTITY six '6'>]>"
               u"<r><MemoryMax>&six;4</MemoryMax>"
               u"<MemoryReleaseTime BaseTime='Creation'>&other;</MemoryReleaseTime></r>",
               EEncoding::Utf8));
  // S_OK, as MemoryReleaseTime carries BaseTime='Creation'; the declared entity six before the
  // literal 4 makes 64, hence 64000000.
  EXPECT_EQ(LoadSettings(PathOf("Quarvo.setting").c_str()), S_OK);
  EXPECT_EQ(g_settings.memoryMax, 64000000u);
  // The external reference contributed no text, and an element with no digits reads as 0.
  EXPECT_EQ(g_settings.releaseTime, 0u);
}

// One MemoryFull row: the file text, the status, and the MemoryFull and release time expected
// afterwards.
struct CMemoryFullCase {
  const char* name;
  std::u16string text;
  HRESULT expected;
  // Refuse when the element is absent. The word must match in case; white space around it is
  // trimmed but none may sit inside, and an empty element or any other word is E_FAIL.
  EMemoryFull memoryFull;
  // Compared alongside to show that MemoryFull leaves the status to the release time: the word
  // alone gives S_FALSE, and with MemoryReleaseTime and BaseTime after it the result is S_OK with
  // 600.
  std::uint32_t releaseTime;
};

// The optional MemoryFull word, read after MemoryReleaseTime whether or not
// that is present.
const CMemoryFullCase kMemoryFullCases[] = {
    {"absent", u"<r><MemoryReleaseTime BaseTime='Creation'>600</MemoryReleaseTime></r>", S_OK,
     EMemoryFull::Refuse, 600},
    {"Refuse", u"<r><MemoryFull>Refuse</MemoryFull></r>", S_FALSE, EMemoryFull::Refuse, 0},
    {"EvictLeastRecent without a release time",
     u"<r><MemoryMax>64</MemoryMax><MemoryFull>EvictLeastRecent</MemoryFull></r>", S_FALSE,
     EMemoryFull::EvictLeastRecent, 0},
    {"EvictLeastRecent before the release time",
     u"<r><MemoryFull>EvictLeastRecent</MemoryFull>"
     u"<MemoryReleaseTime BaseTime='Creation'>600</MemoryReleaseTime></r>",
     S_OK, EMemoryFull::EvictLeastRecent, 600},
    {"EvictLeastRecent after a release time without BaseTime",
     u"<r><MemoryReleaseTime>600</MemoryReleaseTime><MemoryFull>EvictLeastRecent</MemoryFull></r>",
     S_FALSE, EMemoryFull::EvictLeastRecent, 600},
    {"EvictLeastValuable",
     u"<r><MemoryMax>64</MemoryMax><MemoryFull> EvictLeastValuable </MemoryFull>"
     u"<MemoryReleaseTime BaseTime='LastAccess'>600</MemoryReleaseTime></r>",
     S_OK, EMemoryFull::EvictLeastValuable, 600},
    {"other case", u"<r><MemoryFull>evictLeastRecent</MemoryFull></r>", E_FAIL, EMemoryFull::Refuse,
     0},
    {"EvictLeastValuable in other case", u"<r><MemoryFull>EvictLeastvaluable</MemoryFull></r>",
     E_FAIL, EMemoryFull::Refuse, 0},
    {"white space around the word", u"<r><MemoryFull>\n  EvictLeastRecent\t\r\n</MemoryFull></r>",
     S_FALSE, EMemoryFull::EvictLeastRecent, 0},
    {"white space inside the word", u"<r><MemoryFull>Evict LeastRecent</MemoryFull></r>", E_FAIL,
     EMemoryFull::Refuse, 0},
    {"empty", u"<r><MemoryFull/></r>", E_FAIL, EMemoryFull::Refuse, 0},
    {"first of two counts",
     u"<r><MemoryFull>EvictLeastRecent</MemoryFull><MemoryFull>Other</MemoryFull></r>", S_FALSE,
     EMemoryFull::EvictLeastRecent, 0},
    {"not read after an unknown BaseTime",
     u"<r><MemoryReleaseTime BaseTime='creation'>600</MemoryReleaseTime>"
     u"<MemoryFull>EvictLeastRecent</MemoryFull></r>",
     E_FAIL, EMemoryFull::Refuse, 600},
    {"grandchild not read", u"<r><x><MemoryFull>EvictLeastRecent</MemoryFull></x></r>", S_FALSE,
     EMemoryFull::Refuse, 0},
};

// Runs each MemoryFull row in every encoding, comparing only MemoryFull and the release time.
TEST_F(SettingsFileTest, ReadsMemoryFullInEachEncoding) {
  for (const CMemoryFullCase& c : kMemoryFullCases) {
    for (const EEncoding encoding : kEncodings) {
      SCOPED_TRACE(::testing::Message() << c.name << ", encoding " << static_cast<int>(encoding));
      g_settings = kDefaultSettings;
      Write("Quarvo.setting", Encode(c.text, encoding));
      EXPECT_EQ(LoadSettings(PathOf("Quarvo.setting").c_str()), c.expected);
      EXPECT_EQ(g_settings.memoryFull, c.memoryFull);
      EXPECT_EQ(g_settings.releaseTime, c.releaseTime);
    }
  }
}

// One snapshot row: the file text, the status, and the SnapshotFile text and SnapshotInterval
// expected in g_snapshotSettings afterwards.
struct CSnapshotCase {
  const char* name;
  std::u16string text;
  HRESULT expected;
  // Kept as written, relative or absolute and beyond ASCII, with surrounding white space trimmed;
  // an empty or all-space element leaves it empty.
  std::u16string file;
  // Read by ReadDecimal's rules, so ' +12s' gives 12 and 99999999999 gives 2147483647. A negative
  // value is E_FAIL, leaving 0, while the file path already taken stays.
  std::uint32_t interval;
};

// SnapshotFile and SnapshotInterval, read last: their absence leaves the
// result as the rest of the file gave it.
const CSnapshotCase kSnapshotCases[] = {
    {"absent", u"<r><MemoryReleaseTime BaseTime='Creation'>600</MemoryReleaseTime></r>", S_OK, u"",
     0},
    {"absolute path and interval",
     u"<r><MemoryReleaseTime BaseTime='Creation'>600</MemoryReleaseTime>"
     u"<SnapshotFile>/var/lib/quarvo/cache.snapshot</SnapshotFile>"
     u"<SnapshotInterval>300</SnapshotInterval></r>",
     S_OK, u"/var/lib/quarvo/cache.snapshot", 300},
    {"without a release time", u"<r><SnapshotFile>C:\\q\\c.snapshot</SnapshotFile></r>", S_FALSE,
     u"C:\\q\\c.snapshot", 0},
    {"relative path, kept as written", u"<r><SnapshotFile>state/c.snapshot</SnapshotFile></r>",
     S_FALSE, u"state/c.snapshot", 0},
    {"white space around the path",
     u"<r><SnapshotFile>\n\t /tmp/a b.snapshot \r\n</SnapshotFile></r>", S_FALSE,
     u"/tmp/a b.snapshot", 0},
    {"a path beyond ASCII", u"<r><SnapshotFile>/tmp/caf\u00E9-\U0001F600</SnapshotFile></r>",
     S_FALSE, u"/tmp/caf\u00E9-\U0001F600", 0},
    {"empty", u"<r><SnapshotFile/><SnapshotInterval>5</SnapshotInterval></r>", S_FALSE, u"", 5},
    {"white space only", u"<r><SnapshotFile>  \n </SnapshotFile></r>", S_FALSE, u"", 0},
    {"first of two counts",
     u"<r><SnapshotFile>/a</SnapshotFile><SnapshotFile>/b</SnapshotFile>"
     u"<SnapshotInterval>7</SnapshotInterval><SnapshotInterval>9</SnapshotInterval></r>",
     S_FALSE, u"/a", 7},
    {"interval 0", u"<r><SnapshotFile>/a</SnapshotFile><SnapshotInterval>0</SnapshotInterval></r>",
     S_FALSE, u"/a", 0},
    {"interval as numbers are read",
     u"<r><SnapshotFile>/a</SnapshotFile><SnapshotInterval> +12s</SnapshotInterval></r>", S_FALSE,
     u"/a", 12},
    {"interval saturates",
     u"<r><SnapshotFile>/a</SnapshotFile><SnapshotInterval>99999999999</SnapshotInterval></r>",
     S_FALSE, u"/a", 2147483647},
    {"negative interval",
     u"<r><MemoryReleaseTime BaseTime='Creation'>600</MemoryReleaseTime>"
     u"<SnapshotFile>/a</SnapshotFile><SnapshotInterval>-1</SnapshotInterval></r>",
     E_FAIL, u"/a", 0},
    {"not read after an unknown MemoryFull",
     u"<r><MemoryFull>Other</MemoryFull><SnapshotFile>/a</SnapshotFile></r>", E_FAIL, u"", 0},
    {"grandchild not read", u"<r><x><SnapshotFile>/a</SnapshotFile></x></r>", S_FALSE, u"", 0},
};

TEST_F(SettingsFileTest, ReadsTheSnapshotSettingsInEachEncoding) {
  for (const CSnapshotCase& c : kSnapshotCases) {
    for (const EEncoding encoding : kEncodings) {
      SCOPED_TRACE(::testing::Message() << c.name << ", encoding " << static_cast<int>(encoding));
      g_settings = kDefaultSettings;
      // SetUp and TearDown reset only g_settings, so each row clears the snapshot settings itself.
      g_snapshotSettings = SSnapshotSettings{};
      Write("Quarvo.setting", Encode(c.text, encoding));
      EXPECT_EQ(LoadSettings(PathOf("Quarvo.setting").c_str()), c.expected);
      // Compared through Wide, so the expected path is in the same WCHAR form as the one read.
      EXPECT_TRUE(g_snapshotSettings.file == Wide(c.file));
      EXPECT_EQ(g_snapshotSettings.interval, c.interval);
    }
  }
  // Cleared once more so no later test sees the last row's snapshot settings.
  g_snapshotSettings = SSnapshotSettings{};
}

}  // namespace
}  // namespace NQuarvo
