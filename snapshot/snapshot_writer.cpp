#include "snapshot/snapshot_writer.h"

#include <cstring>
#include <memory>
#include <new>

#include "cache/image_cache.h"
#include "platform/platform.h"
#include "snapshot/checksum.h"
#include "snapshot/snapshot_format.h"
#include "snapshot/snapshot_problems.h"

namespace NQuarvo {
namespace {

using namespace NSnapshot;

// Entries held at once: few enough that an Insert seldom meets one, many
// enough that the lock is taken once per batch rather than per entry.
constexpr std::size_t kBatchEntries = 32;
// Small pieces (headers, keys, small images) gather here so that the file
// gets few large writes; an image larger than what is left goes straight
// through.
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;

static_assert(sizeof(WCHAR) == 2 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "keys are written as they lie in memory: 16-bit little-endian units");

class CBufferedFile {
 public:
  explicit CBufferedFile(NPlatform::CReplacingFile& file)
      : m_file(file), m_buffer(new (std::nothrow) unsigned char[kBufferBytes]) {}

  bool IsReady() const { return m_buffer != nullptr; }

  bool Write(const void* bytes, std::size_t size) {
    if (m_used + size > kBufferBytes) {
      if (!Flush()) {
        return false;
      }
      if (size > kBufferBytes / 2) {
        return m_file.Write(bytes, size);
      }
    }
    std::memcpy(m_buffer.get() + m_used, bytes, size);
    m_used += size;
    return true;
  }

  bool Flush() {
    const bool written = m_used == 0 || m_file.Write(m_buffer.get(), m_used);
    m_used = 0;
    return written;
  }

 private:
  NPlatform::CReplacingFile& m_file;
  std::unique_ptr<unsigned char[]> m_buffer;
  std::size_t m_used = 0;
};

// The entries of one batch, each given back to the store as its record is
// written, and all that remain when the batch ends early.
class CHeldBatch {
 public:
  CHeldBatch() = default;
  ~CHeldBatch() {
    while (m_next < m_count) {
      CImageCache::Release(m_entries[m_next++]);
    }
  }
  CHeldBatch(const CHeldBatch&) = delete;
  CHeldBatch& operator=(const CHeldBatch&) = delete;

  // Holds the entries after the key after (from the first when null).
  std::size_t Hold(const CacheKey* after) {
    m_count = g_cache.HoldAfter(after, m_entries, kBatchEntries);
    return m_count;
  }
  CCacheEntry* Entry(std::size_t i) const { return m_entries[i]; }
  void ReleaseNext() { CImageCache::Release(m_entries[m_next++]); }

 private:
  CCacheEntry* m_entries[kBatchEntries] = {};
  std::size_t m_count = 0;
  std::size_t m_next = 0;
};

bool WriteRecord(CBufferedFile& out, const CCacheEntry& entry) {
  const CacheKeyView key = entry.Key();
  const std::size_t keyBytes = key.size() * sizeof(WCHAR);
  SRecordHeader header{};
  header.keyLength = entry.keyLength;
  header.imageSize = entry.size;
  header.bodyChecksum = Crc32c(Crc32c(0, key.data(), keyBytes), entry.Data(), entry.size);
  header.sourceTime = NPlatform::ToUInt64(entry.sourceTime);
  header.created = NPlatform::ToUInt64(entry.created);
  header.lastAccess = entry.lastAccess.load(std::memory_order_relaxed);
  header.cost = entry.cost;
  header.hits = entry.hits.load(std::memory_order_relaxed);
  unsigned char bytes[kRecordHeaderSize];
  EncodeRecordHeader(header, bytes);
  return out.Write(bytes, sizeof(bytes)) && out.Write(key.data(), keyBytes) &&
         out.Write(entry.Data(), entry.size);
}

}  // namespace

bool WriteSnapshot(const std::basic_string<WCHAR>& path, std::uint64_t written) {
  const NPlatform::SFileTrust trust = NPlatform::CheckReplaceable(path);
  if (trust.verdict != NPlatform::EFileTrust::kTrusted) {
    ReportUnwrittenSnapshot(path, trust);
    return false;
  }
  NPlatform::CReplacingFile file;
  if (!file.Create(path)) {
    return false;
  }
  CBufferedFile out(file);
  if (!out.IsReady()) {
    return false;
  }
  unsigned char fileHeader[kFileHeaderSize];
  EncodeFileHeader(written, fileHeader);
  if (!out.Write(fileHeader, sizeof(fileHeader))) {
    return false;
  }
  std::uint64_t records = 0;
  std::uint64_t recordBytes = 0;
  CacheKey last;
  bool first = true;
  for (;;) {
    CHeldBatch batch;
    const std::size_t count = batch.Hold(first ? nullptr : &last);
    if (count == 0) {
      break;
    }
    first = false;
    // Copied while the entry is held: the next batch starts after it.
    last.assign(batch.Entry(count - 1)->Key());
    for (std::size_t i = 0; i < count; ++i) {
      const CCacheEntry& entry = *batch.Entry(i);
      if (entry.size != 0 && entry.keyLength != 0) {
        if (!WriteRecord(out, entry)) {
          return false;
        }
        ++records;
        recordBytes += kRecordHeaderSize + entry.Key().size() * sizeof(WCHAR) + entry.size;
      }
      batch.ReleaseNext();
    }
  }
  unsigned char endMarker[kEndMarkerSize];
  EncodeEndMarker(records, recordBytes, endMarker);
  return out.Write(endMarker, sizeof(endMarker)) && out.Flush() && file.Commit();
}

}  // namespace NQuarvo
