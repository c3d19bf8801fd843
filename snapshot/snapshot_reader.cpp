#include "snapshot/snapshot_reader.h"

#include <algorithm>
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

struct SCandidate {
  std::uint64_t offset;  // of the key, just after the record header
  SRecordHeader header;
};

// The record headers of a whole file, in file order; false if the file is
// not one (nothing of it is then used).
// *written receives the file header's time.
bool ReadChain(NPlatform::CReadableFile& file, std::vector<SCandidate>* candidates,
               std::uint64_t* written) {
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
  while (offset < end) {
    unsigned char bytes[kRecordHeaderSize];
    SCandidate candidate{};
    if (end - offset < kRecordHeaderSize || !file.ReadAt(offset, bytes, sizeof(bytes)) ||
        !DecodeRecordHeader(bytes, &candidate.header)) {
      return false;
    }
    offset += kRecordHeaderSize;
    // At most 2^33 + 2^32: no overflow.
    const std::uint64_t body =
        std::uint64_t{candidate.header.keyLength} * sizeof(WCHAR) + candidate.header.imageSize;
    if (body > end - offset) {
      return false;
    }
    candidate.offset = offset;
    candidates->push_back(candidate);
    offset += body;
  }
  unsigned char endMarker[kEndMarkerSize];
  std::uint64_t records = 0;
  std::uint64_t recordBytes = 0;
  return offset == end && file.ReadAt(end, endMarker, sizeof(endMarker)) &&
         DecodeEndMarker(endMarker, &records, &recordBytes) && records == candidates->size() &&
         recordBytes == end - kFileHeaderSize;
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

// What the store's order by value ranks an entry by, before any floor.
double OwnValue(const SRecordHeader& header) {
  const double size = header.imageSize != 0 ? static_cast<double>(header.imageSize) : 1.0;
  return static_cast<double>(header.cost) * (1.0 + static_cast<double>(header.hits)) / size;
}

// The records worth restoring, in file order: unexpired, and chosen by
// what the MemoryFull word keeps longest while they fit the budget.
std::vector<SCandidate> Choose(std::vector<SCandidate> candidates, std::uint64_t now) {
  const std::uint64_t memoryMax = g_settings.memoryMax;
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                  [&](const SCandidate& candidate) {
                                    return candidate.header.imageSize >= memoryMax ||
                                           candidate.header.cost == 0 ||
                                           IsExpired(candidate.header, now);
                                  }),
                   candidates.end());
  if (g_settings.memoryFull == EMemoryFull::EvictLeastValuable) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const SCandidate& left, const SCandidate& right) {
                       return OwnValue(left.header) > OwnValue(right.header);
                     });
  } else {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const SCandidate& left, const SCandidate& right) {
                       return left.header.lastAccess > right.header.lastAccess;
                     });
  }
  std::vector<SCandidate> chosen;
  std::uint64_t bytes = 0;
  for (const SCandidate& candidate : candidates) {
    // Both terms stay below memoryMax, so the sum can't wrap.
    if (bytes + candidate.header.imageSize < memoryMax) {
      bytes += candidate.header.imageSize;
      chosen.push_back(candidate);
    }
  }
  std::sort(chosen.begin(), chosen.end(), [](const SCandidate& left, const SCandidate& right) {
    return left.offset < right.offset;
  });
  return chosen;
}

// The record's entry, once its key and image have passed their checksum;
// null otherwise, or when there is no memory for it.
CacheEntryPtr ReadEntry(NPlatform::CReadableFile& file, const SCandidate& candidate) {
  const SRecordHeader& header = candidate.header;
  CacheEntryPtr entry = MakeBlankCacheEntry(header.keyLength, header.imageSize);
  if (!entry) {
    return nullptr;
  }
  const std::size_t keyBytes = std::size_t{header.keyLength} * sizeof(WCHAR);
  if (!file.ReadAt(candidate.offset, entry->KeyUnits(), keyBytes) ||
      !file.ReadAt(candidate.offset + keyBytes, entry->Data(), header.imageSize) ||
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

}  // namespace

static_assert(sizeof(WCHAR) == 2 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "keys are read into memory as they lie in the file: 16-bit "
              "little-endian units");

std::uint64_t RestoreSnapshot(const std::basic_string<WCHAR>& path, std::uint64_t now) {
  if (path.empty()) {
    return 0;
  }
  NPlatform::CReadableFile file;
  const NPlatform::SFileTrust trust = file.Open(path);
  if (trust.verdict != NPlatform::EFileTrust::kTrusted) {
    if (trust.verdict != NPlatform::EFileTrust::kMissing) {
      ReportUnreadSnapshot(path, trust);
    }
    return 0;
  }
  std::vector<SCandidate> candidates;
  std::uint64_t written = 0;
  if (!ReadChain(file, &candidates, &written)) {
    ReportBrokenSnapshot(path);
    return 0;
  }
  std::vector<CacheEntryPtr> entries;
  for (const SCandidate& candidate : Choose(std::move(candidates), now)) {
    if (CacheEntryPtr entry = ReadEntry(file, candidate)) {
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
  NPlatform::CReadableFile file;
  std::vector<SCandidate> candidates;
  std::uint64_t written = 0;
  if (path.empty() || file.Open(path).verdict != NPlatform::EFileTrust::kTrusted ||
      !ReadChain(file, &candidates, &written)) {
    return false;
  }
  *summary = {written, candidates.size(), 0};
  for (const SCandidate& candidate : candidates) {
    // One record at a time: the largest is below 2^32 bytes of image.
    if (!ReadEntry(file, candidate)) {
      return false;
    }
    summary->imageBytes += candidate.header.imageSize;
  }
  return true;
}

}  // namespace NQuarvo
