#include "snapshot/snapshot_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "cache/cache_settings.h"
#include "cache/image_cache.h"
#include "platform/platform.h"
#include "snapshot/checksum.h"
#include "snapshot/snapshot_format.h"
#include "snapshot/snapshot_problems.h"

namespace NQuarvo {
namespace {

using namespace NSnapshot;

constexpr std::uint64_t kUnitsPerSecond = 10000000ull;
// A page: about what reading 64 bytes from the page cache costs anyway.
constexpr std::size_t kWindowBytes = 4096;

// Reads the file through a window of one page, so that a walk over many
// small records in file order costs one system call per page rather than
// one per header; a read larger than the window goes straight to the file.
class CWindowedReader {
 public:
  explicit CWindowedReader(NPlatform::CReadableFile& file)
      : m_file(file), m_window(new (std::nothrow) unsigned char[kWindowBytes]) {}

  std::uint64_t Size() const { return m_file.Size(); }

  // As CReadableFile::ReadAt.
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t size) {
    if (size > kWindowBytes || !m_window) {
      return m_file.ReadAt(offset, buffer, size);
    }
    if (offset < m_start || offset - m_start > m_length || size > m_length - (offset - m_start)) {
      const std::uint64_t left = offset < Size() ? Size() - offset : 0;
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kWindowBytes, left));
      m_length = 0;
      if (length < size || !m_file.ReadAt(offset, m_window.get(), length)) {
        return false;
      }
      m_start = offset;
      m_length = length;
    }
    std::memcpy(buffer, m_window.get() + (offset - m_start), size);
    return true;
  }

 private:
  NPlatform::CReadableFile& m_file;
  std::unique_ptr<unsigned char[]> m_window;
  std::uint64_t m_start = 0;
  std::size_t m_length = 0;
};

// A record that may be restored, as choosing among them needs it.
struct SCandidate {
  // Of its record header.
  std::uint64_t offset;
  // EntryFootprint of its key and image.
  std::uint64_t footprint;
  // The higher, the longer the MemoryFull word in force keeps it.
  std::uint64_t rank;
};

// Walks the record headers of the file in file order, calling
// visit(offset of the record header, header) for each whose lengths fit
// the file, and returns whether the file is whole: nothing of one that is
// not may be used. *written receives the file header's time.
template <class Visit>
bool WalkChain(CWindowedReader& file, std::uint64_t* written, Visit&& visit) {
  const std::uint64_t size = file.Size();
  if (size < kFileHeaderSize + kEndMarkerSize) {
    return false;
  }
  unsigned char fileHeader[kFileHeaderSize];
  if (!file.ReadAt(0, fileHeader, sizeof(fileHeader)) || !DecodeFileHeader(fileHeader, written)) {
    return false;
  }
  const std::uint64_t end = size - kEndMarkerSize;
  std::uint64_t offset = kFileHeaderSize;
  std::uint64_t records = 0;
  while (offset < end) {
    unsigned char bytes[kRecordHeaderSize];
    SRecordHeader header{};
    if (end - offset < kRecordHeaderSize || !file.ReadAt(offset, bytes, sizeof(bytes)) ||
        !DecodeRecordHeader(bytes, &header)) {
      return false;
    }
    // At most 2^33 + 2^32: no overflow.
    const std::uint64_t body = std::uint64_t{header.keyLength} * sizeof(WCHAR) + header.imageSize;
    if (body > end - offset - kRecordHeaderSize) {
      return false;
    }
    visit(offset, header);
    ++records;
    offset += kRecordHeaderSize + body;
  }
  unsigned char endMarker[kEndMarkerSize];
  std::uint64_t endRecords = 0;
  std::uint64_t recordBytes = 0;
  return offset == end && file.ReadAt(end, endMarker, sizeof(endMarker)) &&
         DecodeEndMarker(endMarker, &endRecords, &recordBytes) && endRecords == records &&
         recordBytes == end - kFileHeaderSize;
}

// Whether a writer of the module could have made the record: the store's
// insert path takes no empty key or image, and a cost is at least 1. No
// such record is restored, whatever its checksums say.
bool IsWrittenByTheModule(const SRecordHeader& header) {
  return header.keyLength != 0 && header.imageSize != 0 && header.cost != 0;
}

bool IsExpired(const SRecordHeader& header, std::uint64_t now) {
  if (g_settings.releaseTime == 0) {
    return false;
  }
  const std::uint64_t limit = std::uint64_t{g_settings.releaseTime} * kUnitsPerSecond;
  const std::uint64_t base =
      g_settings.baseTime == EBaseTime::LastAccess ? header.lastAccess : header.created;
  // Wrapping, as the release thread's sweep counts it: a base after now
  // reads as very old.
  return now - base > limit;
}

// What the store's order by value ranks an entry by, before any floor, as
// a number that sorts as the value does: the value is never negative, and
// the bits of doubles at or above zero order as unsigned integers.
std::uint64_t ValueRank(const SRecordHeader& header) {
  const double value = static_cast<double>(header.cost) * (1.0 + static_cast<double>(header.hits)) /
                       static_cast<double>(header.imageSize);
  std::uint64_t bits = 0;
  static_assert(sizeof(bits) == sizeof(value), "a double is 64 bits");
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

// The candidates chosen by rank while their footprints stay below the
// budget, in file order.
std::vector<SCandidate> Choose(std::vector<SCandidate> candidates) {
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const SCandidate& left, const SCandidate& right) { return left.rank > right.rank; });
  const std::uint64_t memoryMax = g_settings.memoryMax;
  std::vector<SCandidate> chosen;
  std::uint64_t bytes = 0;
  for (const SCandidate& candidate : candidates) {
    // Both terms stay below memoryMax, so the sum can't wrap.
    if (bytes + candidate.footprint < memoryMax) {
      bytes += candidate.footprint;
      chosen.push_back(candidate);
    }
  }
  std::sort(chosen.begin(), chosen.end(), [](const SCandidate& left, const SCandidate& right) {
    return left.offset < right.offset;
  });
  return chosen;
}

// The record's entry, once its key and image (from keyAt on) have passed
// their checksum; null otherwise, or when there is no memory for it.
CacheEntryPtr ReadBody(CWindowedReader& file, std::uint64_t keyAt, const SRecordHeader& header) {
  CacheEntryPtr entry = MakeBlankCacheEntry(header.keyLength, header.imageSize);
  if (!entry) {
    return nullptr;
  }
  const std::size_t keyBytes = std::size_t{header.keyLength} * sizeof(WCHAR);
  if (!file.ReadAt(keyAt, entry->KeyUnits(), keyBytes) ||
      !file.ReadAt(keyAt + keyBytes, entry->Data(), header.imageSize) ||
      Crc32c(Crc32c(0, entry->KeyUnits(), keyBytes), entry->Data(), header.imageSize) !=
          header.bodyChecksum) {
    return nullptr;
  }
  entry->sourceTime = NPlatform::ToFileTime(header.sourceTime);
  entry->created = NPlatform::ToFileTime(header.created);
  entry->lastAccess.store(header.lastAccess);
  entry->cost = header.cost;
  entry->hits.store(header.hits);
  return entry;
}

// The chosen record's entry: its header read again, and taken only if it
// still takes what it was chosen for.
CacheEntryPtr ReadChosen(CWindowedReader& file, const SCandidate& candidate) {
  unsigned char bytes[kRecordHeaderSize];
  SRecordHeader header{};
  if (!file.ReadAt(candidate.offset, bytes, sizeof(bytes)) || !DecodeRecordHeader(bytes, &header) ||
      !IsWrittenByTheModule(header) ||
      EntryFootprint(header.keyLength, header.imageSize) != candidate.footprint) {
    return nullptr;
  }
  return ReadBody(file, candidate.offset + kRecordHeaderSize, header);
}

}  // namespace

static_assert(sizeof(WCHAR) == 2 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "keys are read into memory as they lie in the file: 16-bit little-endian units");

std::uint64_t RestoreSnapshot(const std::basic_string<WCHAR>& path, std::uint64_t now) {
  if (path.empty()) {
    return 0;
  }
  NPlatform::CReadableFile opened;
  const NPlatform::SFileTrust trust = opened.Open(path);
  if (trust.verdict != NPlatform::EFileTrust::kTrusted) {
    if (trust.verdict != NPlatform::EFileTrust::kMissing) {
      ReportUnreadSnapshot(path, trust);
    }
    return 0;
  }
  CWindowedReader file(opened);
  const std::uint64_t memoryMax = g_settings.memoryMax;
  const bool byValue = g_settings.memoryFull == EMemoryFull::EvictLeastValuable;
  std::vector<SCandidate> candidates;
  std::uint64_t refused = 0;
  std::uint64_t written = 0;
  const bool whole =
      WalkChain(file, &written, [&](std::uint64_t offset, const SRecordHeader& header) {
        if (!IsWrittenByTheModule(header)) {
          ++refused;
          return;
        }
        // Lengths are weighed here, before anything is allocated for them.
        const std::uint64_t footprint = EntryFootprint(header.keyLength, header.imageSize);
        if (footprint < memoryMax && !IsExpired(header, now)) {
          candidates.push_back(
              {offset, footprint, byValue ? ValueRank(header) : header.lastAccess});
        }
      });
  if (!whole) {
    ReportBrokenSnapshot(path);
    return 0;
  }
  if (refused != 0) {
    ReportRefusedRecords(path, refused);
  }
  std::vector<CacheEntryPtr> entries;
  for (const SCandidate& candidate : Choose(std::move(candidates))) {
    if (CacheEntryPtr entry = ReadChosen(file, candidate)) {
      entries.push_back(std::move(entry));
    }
  }
  // Oldest first, so that each lands at the recent end of the recency order
  // at once.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CacheEntryPtr& left, const CacheEntryPtr& right) {
                     return left->lastAccess.load() < right->lastAccess.load();
                   });
  std::uint64_t restored = 0;
  for (CacheEntryPtr& entry : entries) {
    if (g_cache.Restore(entry.get())) {
      entry.release();
      ++restored;
    }
  }
  return restored;
}

bool InspectSnapshot(const std::basic_string<WCHAR>& path, SSnapshotSummary* summary) {
  NPlatform::CReadableFile opened;
  if (path.empty() || opened.Open(path).verdict != NPlatform::EFileTrust::kTrusted) {
    return false;
  }
  CWindowedReader file(opened);
  SSnapshotSummary found{};
  bool verified = true;
  const bool whole =
      WalkChain(file, &found.written, [&](std::uint64_t offset, const SRecordHeader& header) {
        // One record at a time, and only when the earlier ones verified: the
        // largest is below 2^32 bytes of image and fits the file.
        verified = verified && ReadBody(file, offset + kRecordHeaderSize, header) != nullptr;
        ++found.records;
        found.imageBytes += header.imageSize;
      });
  if (!whole || !verified) {
    return false;
  }
  *summary = found;
  return true;
}

}  // namespace NQuarvo
