// Fuzzes the settings reader on the native backend: the input is the
// settings file. The status and the settings must be what the file says by
// the reading rules, with each number taken as strtoll takes it (limited to
// the signed 32-bit range), from a reference reading of the same bytes
// straight through libxml2.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>

#include "cache/cache_settings.h"
#include "settings/libxml2/utf_conversion.h"
#include "settings/settings_reader.h"
#include "snapshot/snapshot_settings.h"

namespace {

using NQuarvo::CCacheSettings;
using NQuarvo::EBaseTime;
using NQuarvo::EMemoryFull;

// NONET keeps the reference reading off the network, and the two NO flags keep libxml2 from
// printing every error and warning it meets in fuzzed input.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// The reference result, compared field by field with LoadSettings' status, g_settings and
// g_snapshotSettings; the snapshot file is held as UTF-8, as libxml2 gives it.
struct SExpected {
  HRESULT status;
  CCacheSettings settings;
  std::string snapshotFile;
  std::uint32_t snapshotInterval = 0;
};

// Only a name with no prefix matches, though it may sit in a default namespace; the comparison is
// exact and case-sensitive.
bool Named(const xmlChar* name, const xmlNs* ns, const char* wanted) {
  return (ns == nullptr || ns->prefix == nullptr) &&
         std::strcmp(reinterpret_cast<const char*>(name), wanted) == 0;
}

// Looks one level down only and takes the first element of that name: a repeated element after it
// is ignored, and text or comments are skipped.
xmlNode* Child(xmlNode* parent, const char* name) {
  for (xmlNode* node = parent->children; node != nullptr; node = node->next) {
    if (node->type == XML_ELEMENT_NODE && Named(node->name, node->ns, name)) {
      return node;
    }
  }
  return nullptr;
}

// xmlNodeGetContent joins the text of all descendants into a copy that must be freed; a null
// result reads as an empty string.
std::string Content(xmlNode* node) {
  xmlChar* text = xmlNodeGetContent(node);
  std::string copy = text == nullptr ? "" : reinterpret_cast<const char*>(text);
  xmlFree(text);
  return copy;
}

// Takes the number as strtoll does: "  42abc" gives 42, "abc" gives 0, and "5000000000" gives
// 2147483647 once limited.
long long Number(const std::string& text) {
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value < std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return value;
}

SExpected Expect(const std::uint8_t* data, std::size_t size) {
  // An input libxml2 can't parse expects S_FALSE with every default.
  SExpected expected{S_FALSE, NQuarvo::kDefaultSettings, {}, 0};
  xmlDoc* document = xmlReadMemory(reinterpret_cast<const char*>(data), static_cast<int>(size),
                                   nullptr, nullptr, kParseOptions);
  if (document == nullptr) {
    return expected;
  }
  xmlNode* root = xmlDocGetRootElement(document);
  // Called at once, so each failure in the memory and release-time part can stop with return while
  // the later parts still run, guarded by the status.
  [&] {
    if (root == nullptr) {
      return;
    }
    if (xmlNode* memoryMax = Child(root, "MemoryMax")) {
      const long long units = Number(Content(memoryMax));
      if (units < 0) {
        expected.status = E_FAIL;
        return;
      }
      // MemoryMax counts millions of bytes: "5" gives 5000000. Even 2147483647 × 1000000 fits in
      // 64 bits.
      expected.settings.memoryMax = static_cast<std::uint64_t>(units) * 1000000u;
    }
    // Without MemoryReleaseTime the status stays S_FALSE, even when MemoryMax was read.
    xmlNode* releaseTime = Child(root, "MemoryReleaseTime");
    if (releaseTime == nullptr) {
      return;
    }
    const long long seconds = Number(Content(releaseTime));
    if (seconds < 0) {
      expected.status = E_FAIL;
      return;
    }
    // The seconds are kept before BaseTime is looked at, so a bad or missing BaseTime still
    // expects this release time.
    expected.settings.releaseTime = static_cast<std::uint32_t>(seconds);
    for (xmlAttr* attribute = releaseTime->properties; attribute != nullptr;
         attribute = attribute->next) {
      if (Named(attribute->name, attribute->ns, "BaseTime")) {
        // xmlNodeGetContent also takes an attribute node and gives its value. Unlike MemoryFull,
        // that value is not trimmed: " Creation" fails.
        const std::string value = Content(reinterpret_cast<xmlNode*>(attribute));
        if (value == "Creation") {
          expected.settings.baseTime = EBaseTime::Creation;
          expected.status = S_OK;
        } else if (value == "LastAccess") {
          expected.settings.baseTime = EBaseTime::LastAccess;
          expected.status = S_OK;
        } else {
          expected.status = E_FAIL;
        }
        // Only the first BaseTime counts. With none, the status stays S_FALSE.
        return;
      }
    }
  }();
  // MemoryFull comes after the release time whatever that gave, unless
  // reading had stopped on a failure.
  if (root != nullptr && expected.status != E_FAIL) {
    if (xmlNode* memoryFull = Child(root, "MemoryFull")) {
      std::string word = Content(memoryFull);
      const char* const space = " \t\r\n";
      // An all-space word empties here. find_last_not_of then gives npos, and npos + 1 wraps to 0,
      // so the next erase removes nothing.
      word.erase(0, word.find_first_not_of(space));
      word.erase(word.find_last_not_of(space) + 1);
      if (word == "Refuse") {
        expected.settings.memoryFull = EMemoryFull::Refuse;
      } else if (word == "EvictLeastRecent") {
        expected.settings.memoryFull = EMemoryFull::EvictLeastRecent;
      } else if (word == "EvictLeastValuable") {
        expected.settings.memoryFull = EMemoryFull::EvictLeastValuable;
      } else {
        expected.status = E_FAIL;
      }
    }
  }
  // SnapshotFile and SnapshotInterval come last by the same rule.
  if (root != nullptr && expected.status != E_FAIL) {
    // A path of spaces becomes empty, and no path fails the status.
    if (xmlNode* file = Child(root, "SnapshotFile")) {
      std::string path = Content(file);
      const char* const space = " \t\r\n";
      path.erase(0, path.find_first_not_of(space));
      path.erase(path.find_last_not_of(space) + 1);
      expected.snapshotFile = path;
    }
    if (xmlNode* interval = Child(root, "SnapshotInterval")) {
      const long long seconds = Number(Content(interval));
      if (seconds < 0) {
        expected.status = E_FAIL;
      } else {
        expected.snapshotInterval = static_cast<std::uint32_t>(seconds);
      }
    }
  }
  // Each path that parsed reaches this point, so the document is always freed.
  xmlFreeDoc(document);
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The process id keeps parallel fuzzing processes off each other's file; the path is built once
  // per process.
  static const std::string path = "/tmp/quarvo-settings-fuzz-" + std::to_string(getpid());
  // The temporary stream closes at the end of this statement, so the bytes are on disk before
  // LoadSettings opens the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // The path is plain ASCII, so widening it one char at a time keeps each character.
  const std::basic_string<WCHAR> widePath(path.begin(), path.end());

  // Both globals start from the values Expect assumes, so the comparison doesn't depend on an
  // earlier input.
  NQuarvo::g_settings = NQuarvo::kDefaultSettings;
  NQuarvo::g_snapshotSettings = NQuarvo::SSnapshotSettings{};
  const HRESULT status = NQuarvo::LoadSettings(widePath.c_str());
  const SExpected expected = Expect(data, size);
  const CCacheSettings& got = NQuarvo::g_settings;
  // The path is turned back into UTF-8 to match libxml2's text; a failed conversion fails the run.
  const std::unique_ptr<char[]> snapshotFile =
      NQuarvo::NLibxml2::ToUtf8(NQuarvo::g_snapshotSettings.file.c_str());
  if (status != expected.status || got.memoryMax != expected.settings.memoryMax ||
      got.releaseTime != expected.settings.releaseTime ||
      got.baseTime != expected.settings.baseTime ||
      got.memoryFull != expected.settings.memoryFull || !snapshotFile ||
      expected.snapshotFile != snapshotFile.get() ||
      expected.snapshotInterval != NQuarvo::g_snapshotSettings.interval) {
    // Aborting marks the input as a failure for the fuzzer to keep.
    std::abort();
  }
  return 0;
}
