// CCacheEntry: one stored encoded image.
//
// The record and its copy of the image are one block of the C heap: data
// points just past the record, so an entry costs one allocation and one
// header. The creator owns an entry until Insert stores it; from then on only
// the store frees it. While stored, only lastAccess and touched (by lookups,
// which hold the cache lock shared, so several at once) and useCount change,
// all three atomically, so a reader holding the entry reads the other fields
// without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/types.h"

namespace NQuarvo {

struct CCacheEntry {
  FILETIME created;
  // A FILETIME count. Lookups on several threads stamp it at once.
  std::atomic<std::uint64_t> lastAccess;
  FILETIME sourceTime;
  BYTE* data;
  std::uint64_t size;
  // Readers between Acquire and Release. Full-order atomic read-modify-write
  // only, so that a reader's last reads of data happen before its decrement.
  std::atomic<std::int32_t> useCount;
  // Set by Acquire while the store keeps its recency order, cleared when
  // the store puts the entry in its place in that order (under the lock
  // held exclusively): a hit only marks the entry, on the line it stamps
  // anyway.
  std::atomic<bool> touched;
};

// Frees the entry and its image. Null is allowed.
void FreeCacheEntry(CCacheEntry* entry) noexcept;

struct SCacheEntryDeleter {
  void operator()(CCacheEntry* entry) const noexcept { FreeCacheEntry(entry); }
};
using CacheEntryPtr = std::unique_ptr<CCacheEntry, SCacheEntryDeleter>;

// A new idle entry holding a copy of size bytes from bytes, stamped with the
// current time (two clock readings: created, then lastAccess). Null when
// memory for it can't be had.
CacheEntryPtr MakeCacheEntry(const BYTE* bytes, DWORD size, const FILETIME& sourceTime);

}  // namespace NQuarvo
