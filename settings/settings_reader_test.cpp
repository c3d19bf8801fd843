// The reader's handling of the XML component's failures, driven through a
// fake document that fails on command. The well-formed files themselves are
// read through the real component in settings_file_test.cpp.
#include "settings/settings_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cache/cache_settings.h"
#include "settings/out_of_memory.h"
#include "settings/settings_test_text.h"
#include "snapshot/snapshot_settings.h"

namespace NQuarvo {
namespace {

using NTesting::Wide;
using NTesting::WideString;

// Every call the reader can make of the component, in the order it makes them
// for a complete file.
enum class EStep {
  // The numbers SCOPED_TRACE prints below are positions in this list counted from Create as 0, so
  // Load is 1, FindBaseTime 7 and CompareBaseTime 8.
  Create,
  Load,
  DocumentElement,
  FindMemoryMax,
  MemoryMaxText,
  FindReleaseTime,
  ReleaseTimeText,
  FindBaseTime,
  CompareBaseTime,
  FindMemoryFull,
  MemoryFullText,
  FindSnapshotFile,
  SnapshotFileText,
  FindSnapshotInterval,
  SnapshotIntervalText,
};

// What the fake document holds and where it fails. By default: a document
// element with MemoryMax 64 and MemoryReleaseTime 600 whose BaseTime is
// Creation, and no MemoryFull, SnapshotFile or SnapshotInterval.
struct CScript {
  // Absent means the fake's ChildElement answers S_FALSE with no child for that name; MemoryMax
  // and MemoryReleaseTime have no such switch and are always found.
  std::optional<std::u16string> memoryFull;
  std::optional<std::u16string> snapshotFile;
  std::optional<std::u16string> snapshotInterval;
  // The single call that fails; empty means none fails, since Step's comparison of an empty
  // optional with any step is unequal.
  std::optional<EStep> failAt;
  // Returned by the failing call unless outOfMemory is set; nothing reads it when failAt is empty.
  HRESULT failure = E_FAIL;
  // Raise out of memory instead of returning failure.
  bool outOfMemory = false;
  // What Load reports; false also makes it return S_FALSE, the interface's answer for a file that
  // did not load.
  bool loaded = true;
  bool hasRoot = true;
  // Filled by Load before its scripted failure is checked, so the path the reader passed can be
  // tested even when Load fails.
  WideString path;
  // Objects the fake has made and not yet seen released.
  int live = 0;
};

// Base of each fake: construction and destruction move script.live, so a live of 0 after reading
// shows every component, document, element and text was released. Each fake holds the script by
// reference, so the script must outlive them all.
class CFakeObject {
 public:
  explicit CFakeObject(CScript& script) : m_script(script) { ++m_script.live; }
  CFakeObject(const CFakeObject&) = delete;
  CFakeObject& operator=(const CFakeObject&) = delete;
  ~CFakeObject() { --m_script.live; }

 protected:
  // The failure status when the script fails at step, otherwise S_OK.
  HRESULT Step(EStep step) const {
    if (m_script.failAt != step) {
      return S_OK;
    }
    // Raising here stands for the backend running out of memory while making its own wrappers or
    // strings; the reader must let it pass.
    if (m_script.outOfMemory) {
      ThrowOutOfMemory();
    }
    return m_script.failure;
  }
  CScript& m_script;
};

// Only the BaseTime attribute's text is given a compareStep, so Equals on any other fake text
// never fails.
class CFakeText : public IXmlText, CFakeObject {
 public:
  CFakeText(CScript& script, std::u16string text, std::optional<EStep> compareStep)
      : CFakeObject(script), m_text(Wide(text)), m_compareStep(compareStep) {}

  const WCHAR* Units() const override { return m_text.data(); }
  std::size_t Length() const override { return m_text.size(); }
  HRESULT Equals(const WCHAR* word, bool* equal) const override {
    if (m_compareStep) {
      const HRESULT status = Step(*m_compareStep);
      if (Failed(status)) {
        return status;
      }
    }
    *equal = m_text == word;
    return S_OK;
  }

 private:
  WideString m_text;
  std::optional<EStep> m_compareStep;
};

class CFakeElement : public IXmlElement, CFakeObject {
 public:
  CFakeElement(CScript& script, WideString name) : CFakeObject(script), m_name(std::move(name)) {}

  HRESULT ChildElement(const WCHAR* name, XmlElementPtr* child) const override {
    const WideString wanted(name);
    const std::optional<std::u16string>* optional = nullptr;
    // Any name not listed takes the release time's step; the EXPECT below flags a name the reader
    // should not ask for.
    EStep step = EStep::FindReleaseTime;
    if (wanted == Wide(u"MemoryMax")) {
      step = EStep::FindMemoryMax;
    } else if (wanted == Wide(u"MemoryFull")) {
      step = EStep::FindMemoryFull;
      optional = &m_script.memoryFull;
    } else if (wanted == Wide(u"SnapshotFile")) {
      step = EStep::FindSnapshotFile;
      optional = &m_script.snapshotFile;
    } else if (wanted == Wide(u"SnapshotInterval")) {
      step = EStep::FindSnapshotInterval;
      optional = &m_script.snapshotInterval;
    } else {
      EXPECT_TRUE(wanted == Wide(u"MemoryReleaseTime"));
    }
    EXPECT_TRUE(m_name == Wide(u"Root")) << "only the document element's children are read";
    const HRESULT status = Step(step);
    if (Failed(status)) {
      return status;
    }
    // Leaves *child null, the interface's not-there answer, so the reader has to check the pointer
    // as well as the status.
    if (optional != nullptr && !*optional) {
      return S_FALSE;
    }
    *child = std::make_unique<CFakeElement>(m_script, wanted);
    return S_OK;
  }

  HRESULT Text(XmlTextPtr* text) const override {
    const bool isFile = m_name == Wide(u"SnapshotFile");
    if (isFile || m_name == Wide(u"SnapshotInterval")) {
      const HRESULT status = Step(isFile ? EStep::SnapshotFileText : EStep::SnapshotIntervalText);
      if (Failed(status)) {
        return status;
      }
      *text = std::make_unique<CFakeText>(
          m_script, isFile ? *m_script.snapshotFile : *m_script.snapshotInterval, std::nullopt);
      return S_OK;
    }
    if (m_name == Wide(u"MemoryFull")) {
      const HRESULT status = Step(EStep::MemoryFullText);
      if (Failed(status)) {
        return status;
      }
      *text = std::make_unique<CFakeText>(m_script, *m_script.memoryFull, std::nullopt);
      return S_OK;
    }
    const bool isMemoryMax = m_name == Wide(u"MemoryMax");
    const HRESULT status = Step(isMemoryMax ? EStep::MemoryMaxText : EStep::ReleaseTimeText);
    if (Failed(status)) {
      return status;
    }
    *text = std::make_unique<CFakeText>(m_script, isMemoryMax ? u"64" : u"600", std::nullopt);
    return S_OK;
  }

  HRESULT Attribute(const WCHAR* name, XmlTextPtr* value) const override {
    EXPECT_TRUE(m_name == Wide(u"MemoryReleaseTime"));
    EXPECT_TRUE(WideString(name) == Wide(u"BaseTime"));
    const HRESULT status = Step(EStep::FindBaseTime);
    if (Failed(status)) {
      return status;
    }
    *value = std::make_unique<CFakeText>(m_script, u"Creation", EStep::CompareBaseTime);
    return S_OK;
  }

 private:
  WideString m_name;
};

class CFakeDocument : public IXmlDocument, CFakeObject {
 public:
  explicit CFakeDocument(CScript& script) : CFakeObject(script) {}

  HRESULT Load(const WCHAR* path, bool* loaded) override {
    m_script.path = path;
    const HRESULT status = Step(EStep::Load);
    if (Failed(status)) {
      return status;
    }
    *loaded = m_script.loaded;
    return m_script.loaded ? S_OK : S_FALSE;
  }

  HRESULT DocumentElement(XmlElementPtr* element) const override {
    const HRESULT status = Step(EStep::DocumentElement);
    if (Failed(status)) {
      return status;
    }
    // Checked only after the DocumentElement step passes, so hasRoot false gives S_FALSE with no
    // element made.
    if (!m_script.hasRoot) {
      return S_FALSE;
    }
    *element = std::make_unique<CFakeElement>(m_script, Wide(u"Root"));
    return S_OK;
  }
};

class CFakeComponent : public IXmlComponent, CFakeObject {
 public:
  explicit CFakeComponent(CScript& script) : CFakeObject(script) {}

  HRESULT CreateDocument(XmlDocumentPtr* document) const override {
    const HRESULT status = Step(EStep::Create);
    if (Failed(status)) {
      return status;
    }
    *document = std::make_unique<CFakeDocument>(m_script);
    return S_OK;
  }
};

// What memoryMax holds when the reader writes nothing, to tell an untouched value from kReadMax.
constexpr std::uint64_t kDefaultMax = kDefaultSettings.memoryMax;
constexpr std::uint64_t kReadMax = 64000000;

class SettingsReaderTest : public ::testing::Test {
 protected:
  // g_settings is process-wide, so each test starts and ends on the defaults; the looped tests
  // also reset it per case, since SetUp runs once per test.
  void SetUp() override { g_settings = kDefaultSettings; }
  void TearDown() override { g_settings = kDefaultSettings; }

  // Every object the fake made, the component included, is gone afterwards.
  HRESULT Load(CScript& script) {
    // Made here so that it is destroyed on return: live counts the component too and reaches 0
    // only once it is gone.
    const CFakeComponent component(script);
    return LoadSettings(component, Wide(u"C:\\m\\Quarvo.setting").c_str());
  }
};

void ExpectSettings(std::uint64_t memoryMax, std::uint32_t releaseTime, EBaseTime baseTime) {
  EXPECT_EQ(g_settings.memoryMax, memoryMax);
  EXPECT_EQ(g_settings.releaseTime, releaseTime);
  EXPECT_EQ(g_settings.baseTime, baseTime);
}

TEST_F(SettingsReaderTest, ReadsACompleteDocument) {
  CScript script;
  // S_OK because MemoryReleaseTime and its BaseTime are present; the absent optional elements keep
  // that result.
  EXPECT_EQ(Load(script), S_OK);
  ExpectSettings(kReadMax, 600, EBaseTime::Creation);
  EXPECT_TRUE(script.path == Wide(u"C:\\m\\Quarvo.setting"));
  EXPECT_EQ(script.live, 0);
}

// A failing call ends the reading with the component's own code; what was
// accepted before it stays written and every object is released.
TEST_F(SettingsReaderTest, PassesOnTheComponentsFailuresAndKeepsWhatWasWritten) {
  constexpr HRESULT kClassNotRegistered = static_cast<HRESULT>(0x80040154u);
  constexpr HRESULT kNotInitialized = static_cast<HRESULT>(0x800401F0u);
  constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u);
  constexpr HRESULT kUnexpected = static_cast<HRESULT>(0x8000FFFFu);
  struct {
    EStep step;
    HRESULT failure;
    std::uint64_t memoryMax;
    // The columns are what a failure at step leaves: MemoryMax becomes kReadMax only after its
    // text was read, and 600 is written once ReleaseTimeText succeeds, before BaseTime is looked
    // for.
    std::uint32_t releaseTime;
  } const cases[] = {
      {EStep::Create, kNotInitialized, kDefaultMax, 0},
      {EStep::Create, kClassNotRegistered, kDefaultMax, 0},
      {EStep::Load, kAccessDenied, kDefaultMax, 0},
      {EStep::DocumentElement, kUnexpected, kDefaultMax, 0},
      {EStep::FindMemoryMax, kUnexpected, kDefaultMax, 0},
      {EStep::MemoryMaxText, E_OUTOFMEMORY, kDefaultMax, 0},
      {EStep::FindReleaseTime, kUnexpected, kReadMax, 0},
      {EStep::ReleaseTimeText, E_OUTOFMEMORY, kReadMax, 0},
      {EStep::FindBaseTime, kUnexpected, kReadMax, 600},
      {EStep::FindBaseTime, E_FAIL, kReadMax, 600},
      {EStep::CompareBaseTime, kUnexpected, kReadMax, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "failing step " << static_cast<int>(c.step));
    // Reset per case because a case that reads MemoryMax or the release time would otherwise leak
    // them into the next.
    g_settings = kDefaultSettings;
    CScript script;
    script.failAt = c.step;
    script.failure = c.failure;
    EXPECT_EQ(Load(script), c.failure);
    // baseTime stays LastAccess, the value the not-loaded test expects of the defaults, because
    // every listed failure comes before Creation is written.
    ExpectSettings(c.memoryMax, c.releaseTime, EBaseTime::LastAccess);
    EXPECT_EQ(script.live, 0);
  }
}

TEST_F(SettingsReaderTest, ADocumentNotLoadedOrWithoutRootChangesNothing) {
  CScript notLoaded;
  notLoaded.loaded = false;
  // The reader stops at this S_FALSE, so neither the document element nor any setting is read.
  EXPECT_EQ(Load(notLoaded), S_FALSE);
  ExpectSettings(kDefaultMax, 0, EBaseTime::LastAccess);

  CScript noRoot;
  noRoot.hasRoot = false;
  EXPECT_EQ(Load(noRoot), S_FALSE);
  ExpectSettings(kDefaultMax, 0, EBaseTime::LastAccess);
}

// Out of memory while the backend makes one of the reader's own strings
// raises instead of returning, releases everything on its way and keeps what
// was already written.
TEST_F(SettingsReaderTest, OutOfMemoryRaisesAndReleasesEverything) {
  struct {
    EStep step;
    std::uint64_t memoryMax;
    // Load raises before anything is written; CompareBaseTime raises after memoryMax and the
    // release time have been.
    std::uint32_t releaseTime;
  } const cases[] = {
      {EStep::Load, kDefaultMax, 0},
      {EStep::CompareBaseTime, kReadMax, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "failing step " << static_cast<int>(c.step));
    g_settings = kDefaultSettings;
    CScript script;
    script.failAt = c.step;
    script.outOfMemory = true;
    {
      // The inner scope keeps the component alive through the catch, so live is 1 there: all the
      // reader held was released as the error passed, and the component goes at the closing brace.
      const CFakeComponent component(script);
      try {
        LoadSettings(component, Wide(u"C:\\m\\Quarvo.setting").c_str());
        ADD_FAILURE() << "no error raised";
      } catch (const COutOfMemoryError& error) {
        EXPECT_EQ(error.Code(), E_OUTOFMEMORY);
        EXPECT_EQ(script.live, 1);
      }
    }
    ExpectSettings(c.memoryMax, c.releaseTime, EBaseTime::LastAccess);
  }
}

// MemoryFull is read after the release time, whatever that gave; a word
// other than the two stops reading with E_FAIL like an unknown BaseTime, and
// a failing call passes on the component's code. What was written before
// stays written.
TEST_F(SettingsReaderTest, ReadsMemoryFullAfterTheReleaseTime) {
  constexpr HRESULT kUnexpected = static_cast<HRESULT>(0x8000FFFFu);
  struct {
    const char* name;
    std::optional<std::u16string> word;
    std::optional<EStep> failAt;
    HRESULT expected;
    // Refuse is the value left in g_settings when nothing is written, as the failing cases show;
    // exact comparison rejects the lowercase word, and an empty text trims to a word matching
    // none.
    EMemoryFull memoryFull;
  } const cases[] = {
      {"absent", std::nullopt, std::nullopt, S_OK, EMemoryFull::Refuse},
      {"Refuse", u"Refuse", std::nullopt, S_OK, EMemoryFull::Refuse},
      {"EvictLeastRecent", u"EvictLeastRecent", std::nullopt, S_OK, EMemoryFull::EvictLeastRecent},
      {"other case", u"evictleastrecent", std::nullopt, E_FAIL, EMemoryFull::Refuse},
      {"other word", u"Evict", std::nullopt, E_FAIL, EMemoryFull::Refuse},
      {"empty", u"", std::nullopt, E_FAIL, EMemoryFull::Refuse},
      {"finding fails", u"EvictLeastRecent", EStep::FindMemoryFull, kUnexpected,
       EMemoryFull::Refuse},
      {"text fails", u"EvictLeastRecent", EStep::MemoryFullText, kUnexpected, EMemoryFull::Refuse},
      // Reading had already stopped: MemoryFull is not looked for.
      {"after a failed BaseTime", u"EvictLeastRecent", EStep::CompareBaseTime, kUnexpected,
       EMemoryFull::Refuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_settings = kDefaultSettings;
    CScript script;
    script.memoryFull = c.word;
    script.failAt = c.failAt;
    // Set in every case, also where failAt is empty and nothing reads it.
    script.failure = kUnexpected;
    EXPECT_EQ(Load(script), c.expected);
    EXPECT_EQ(g_settings.memoryFull, c.memoryFull);
    // A failed BaseTime comparison stops reading before baseTime is written, so only that case
    // skips the release-time check.
    if (c.failAt != EStep::CompareBaseTime) {
      ExpectSettings(kReadMax, 600, EBaseTime::Creation);
    }
    EXPECT_EQ(script.live, 0);
  }
}

// SnapshotFile and SnapshotInterval come last, read by the same rules: a
// failure stops reading with its code, a negative interval with E_FAIL, and
// their absence leaves the result as the release time gave it.
TEST_F(SettingsReaderTest, ReadsTheSnapshotSettingsLast) {
  constexpr HRESULT kUnexpected = static_cast<HRESULT>(0x8000FFFFu);
  struct {
    const char* name;
    std::optional<std::u16string> file;
    std::optional<std::u16string> interval;
    std::optional<EStep> failAt;
    HRESULT expected;
    std::u16string readFile;
    // A file accepted before a later failure stays written, as with the negative interval; the
    // reader trims only the file's text, so the both case expects ReadDecimal to read " 30 " as
    // 30.
    std::uint32_t readInterval;
  } const cases[] = {
      {"absent", std::nullopt, std::nullopt, std::nullopt, S_OK, u"", 0},
      {"both", u" \tC:\\s\\q.snap\r\n", u" 30 ", std::nullopt, S_OK, u"C:\\s\\q.snap", 30},
      {"file alone", u"q.snap", std::nullopt, std::nullopt, S_OK, u"q.snap", 0},
      {"interval alone", std::nullopt, u"5", std::nullopt, S_OK, u"", 5},
      {"negative interval", u"q.snap", u"-1", std::nullopt, E_FAIL, u"q.snap", 0},
      {"finding the file fails", u"q.snap", u"5", EStep::FindSnapshotFile, kUnexpected, u"", 0},
      {"the file's text fails", u"q.snap", u"5", EStep::SnapshotFileText, kUnexpected, u"", 0},
      {"finding the interval fails", u"q.snap", u"5", EStep::FindSnapshotInterval, kUnexpected,
       u"q.snap", 0},
      {"the interval's text fails", u"q.snap", u"5", EStep::SnapshotIntervalText, kUnexpected,
       u"q.snap", 0},
      // Reading had already stopped: neither is looked for.
      {"after a failed MemoryFull", u"q.snap", u"5", EStep::MemoryFullText, kUnexpected, u"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_settings = kDefaultSettings;
    // g_snapshotSettings is reset per case and again after the loop, since SetUp and TearDown
    // reset only g_settings.
    g_snapshotSettings = SSnapshotSettings{};
    CScript script;
    // MemoryFull is made present so a MemoryFullText failure can happen; an absent element's text
    // is never asked for.
    script.memoryFull = u"Refuse";
    script.snapshotFile = c.file;
    script.snapshotInterval = c.interval;
    script.failAt = c.failAt;
    script.failure = kUnexpected;
    EXPECT_EQ(Load(script), c.expected);
    EXPECT_TRUE(g_snapshotSettings.file == Wide(c.readFile));
    EXPECT_EQ(g_snapshotSettings.interval, c.readInterval);
    EXPECT_EQ(script.live, 0);
  }
  g_snapshotSettings = SSnapshotSettings{};
}

}  // namespace
}  // namespace NQuarvo
