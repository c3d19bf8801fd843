#include "settings/settings_reader.h"

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "cache/cache_settings.h"
#include "settings/number_reader.h"
#include "settings/wide_literal.h"
#include "snapshot/snapshot_settings.h"

namespace NQuarvo {

namespace {

constexpr auto kMemoryMax = WideLiteral("MemoryMax");
constexpr auto kMemoryReleaseTime = WideLiteral("MemoryReleaseTime");
constexpr auto kBaseTime = WideLiteral("BaseTime");
constexpr auto kCreation = WideLiteral("Creation");
constexpr auto kLastAccess = WideLiteral("LastAccess");
constexpr auto kMemoryFull = WideLiteral("MemoryFull");
constexpr auto kRefuse = WideLiteral("Refuse");
constexpr auto kEvictLeastRecent = WideLiteral("EvictLeastRecent");
constexpr auto kEvictLeastValuable = WideLiteral("EvictLeastValuable");
constexpr auto kSnapshotFile = WideLiteral("SnapshotFile");
constexpr auto kSnapshotInterval = WideLiteral("SnapshotInterval");

constexpr std::uint64_t kBytesPerMemoryMaxUnit = 1000000;

// Reads the number in element's text into *number.
HRESULT ReadElementNumber(const IXmlElement& element, std::int32_t* number) {
  XmlTextPtr text;
  const HRESULT status = element.Text(&text);
  if (Failed(status)) {
    return status;
  }
  *number = text ? ReadDecimal(text->Units(), text->Length()) : 0;
  return S_OK;
}

// Reads a count of seconds in element's text into *seconds, which a
// negative number (E_FAIL) leaves as it was.
HRESULT ReadElementSeconds(const IXmlElement& element, std::uint32_t* seconds) {
  std::int32_t number = 0;
  const HRESULT status = ReadElementNumber(element, &number);
  if (Failed(status)) {
    return status;
  }
  if (number < 0) {
    return E_FAIL;
  }
  *seconds = static_cast<std::uint32_t>(number);
  return S_OK;
}

// MemoryReleaseTime and its BaseTime; S_FALSE when either is absent.
HRESULT ReadReleaseTime(const IXmlElement& root) {
  XmlElementPtr releaseTime;
  HRESULT status = root.ChildElement(kMemoryReleaseTime.data(), &releaseTime);
  if (Failed(status)) {
    return status;
  }
  if (!releaseTime) {
    return S_FALSE;
  }
  status = ReadElementSeconds(*releaseTime, &g_settings.releaseTime);
  if (Failed(status)) {
    return status;
  }

  XmlTextPtr baseTime;
  status = releaseTime->Attribute(kBaseTime.data(), &baseTime);
  if (Failed(status)) {
    return status;
  }
  if (!baseTime) {
    return S_FALSE;
  }
  bool equal = false;
  status = baseTime->Equals(kCreation.data(), &equal);
  if (Failed(status)) {
    return status;
  }
  if (equal) {
    g_settings.baseTime = EBaseTime::Creation;
    return S_OK;
  }
  status = baseTime->Equals(kLastAccess.data(), &equal);
  if (Failed(status)) {
    return status;
  }
  if (equal) {
    g_settings.baseTime = EBaseTime::LastAccess;
    return S_OK;
  }
  return E_FAIL;
}

// The text without the XML white space around it. The backends differ
// there (MSXML trims element text, libxml2 keeps it), so the reader trims.
std::basic_string_view<WCHAR> TrimmedText(const IXmlText& text) {
  std::basic_string_view<WCHAR> units(text.Units(), text.Length());
  const auto isSpace = [](WCHAR unit) {
    return unit == u' ' || unit == u'\t' || unit == u'\r' || unit == u'\n';
  };
  while (!units.empty() && isSpace(units.front())) {
    units.remove_prefix(1);
  }
  while (!units.empty() && isSpace(units.back())) {
    units.remove_suffix(1);
  }
  return units;
}

// The optional MemoryFull word: white space around it is ignored, letter
// case is not.
HRESULT ReadMemoryFull(const IXmlElement& root) {
  XmlElementPtr element;
  HRESULT status = root.ChildElement(kMemoryFull.data(), &element);
  if (Failed(status) || !element) {
    return status;
  }
  XmlTextPtr text;
  status = element->Text(&text);
  if (Failed(status)) {
    return status;
  }
  const std::basic_string_view<WCHAR> word =
      text ? TrimmedText(*text) : std::basic_string_view<WCHAR>();
  if (word == kRefuse.data()) {
    g_settings.memoryFull = EMemoryFull::Refuse;
    return S_OK;
  }
  if (word == kEvictLeastRecent.data()) {
    g_settings.memoryFull = EMemoryFull::EvictLeastRecent;
    return S_OK;
  }
  if (word == kEvictLeastValuable.data()) {
    g_settings.memoryFull = EMemoryFull::EvictLeastValuable;
    return S_OK;
  }
  return E_FAIL;
}

// The optional SnapshotFile path, white space around it ignored, and
// SnapshotInterval, a number of seconds read as MemoryReleaseTime's is.
HRESULT ReadSnapshotSettings(const IXmlElement& root) {
  XmlElementPtr element;
  HRESULT status = root.ChildElement(kSnapshotFile.data(), &element);
  if (Failed(status)) {
    return status;
  }
  if (element) {
    XmlTextPtr text;
    status = element->Text(&text);
    if (Failed(status)) {
      return status;
    }
    if (text) {
      const std::basic_string_view<WCHAR> path = TrimmedText(*text);
      // Made without raising std::bad_alloc, as the reader's other strings.
      std::basic_string<WCHAR> copy;
      try {
        copy.assign(path);
      } catch (const std::bad_alloc&) {
        ThrowOutOfMemory();
      }
      g_snapshotSettings.file = std::move(copy);
    }
  }
  element.reset();
  status = root.ChildElement(kSnapshotInterval.data(), &element);
  if (Failed(status) || !element) {
    return status;
  }
  return ReadElementSeconds(*element, &g_snapshotSettings.interval);
}

}  // namespace

HRESULT LoadSettings(const IXmlComponent& xml, const WCHAR* path) {
  // Declared first so that it is released last: elements and texts must not
  // outlive their document.
  XmlDocumentPtr document;
  HRESULT status = xml.CreateDocument(&document);
  if (Failed(status)) {
    return status;
  }

  bool loaded = false;
  status = document->Load(path, &loaded);
  if (Failed(status)) {
    return status;
  }
  if (!loaded) {
    return S_FALSE;
  }

  XmlElementPtr root;
  status = document->DocumentElement(&root);
  if (Failed(status)) {
    return status;
  }
  if (!root) {
    return S_FALSE;
  }

  XmlElementPtr memoryMax;
  status = root->ChildElement(kMemoryMax.data(), &memoryMax);
  if (Failed(status)) {
    return status;
  }
  if (memoryMax) {
    std::int32_t units = 0;
    status = ReadElementNumber(*memoryMax, &units);
    if (Failed(status)) {
      return status;
    }
    if (units < 0) {
      return E_FAIL;
    }
    // 64 bits hold every accepted value exactly.
    g_settings.memoryMax = static_cast<std::uint64_t>(units) * kBytesPerMemoryMaxUnit;
  }

  status = ReadReleaseTime(*root);
  if (Failed(status)) {
    return status;
  }
  // Read after the release time, whatever that gave, so that a file may ask
  // for eviction without asking for expiry; its absence keeps that result.
  const HRESULT memoryFull = ReadMemoryFull(*root);
  if (Failed(memoryFull)) {
    return memoryFull;
  }
  // Read after MemoryFull in the same way: present or absent, they leave
  // the result as it was unless they fail.
  const HRESULT snapshot = ReadSnapshotSettings(*root);
  return Failed(snapshot) ? snapshot : status;
}

HRESULT LoadSettings(const WCHAR* path) {
  return LoadSettings(SystemXmlComponent(), path);
}

}  // namespace NQuarvo
