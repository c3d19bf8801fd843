// CCacheEntry: one stored encoded image, with its key and its place in the
// store's index and eviction order.
//
// The record, its key and its copy of the image are one block of the C heap:
// the key's units follow the record and the image follows the key, so an
// entry costs one allocation and one header, and the index needs no blocks of
// its own. The creator owns an entry until Insert stores it; from then on
// only the store frees it. While stored, only lastAccess, touched and hits
// (by lookups, which hold the cache lock shared, so several at once) and
// useCount change, all four atomically, and the links, order and value (by
// the store, with its lock held exclusively); so a reader holding the entry
// reads the key, the image and the other fields without the lock.
#pragma once

#include <atomic>
#include <boost/intrusive/avl_set_hook.hpp>
#include <cstdint>
#include <memory>

#include "cache/cache_key.h"
#include "platform/types.h"

namespace NQuarvo {

// The links of the store's ordered index, an AVL tree: lookups outnumber
// changes by far, and it is the shallower of the balanced trees. The balance
// bits ride in a pointer.
using CacheIndexLinks = boost::intrusive::avl_set_member_hook<
    boost::intrusive::optimize_size<true>,
    boost::intrusive::link_mode<boost::intrusive::normal_link>>;

// The links of the store's order by value, kept only while it evicts the
// least valuable entries first.
using CacheValueLinks = boost::intrusive::avl_set_member_hook<
    boost::intrusive::optimize_size<true>,
    boost::intrusive::link_mode<boost::intrusive::normal_link>>;

struct CCacheEntry;

// The neighbours in the store's recency order, kept only while it evicts the
// least recently used entries first.
struct SRecencyLinks {
  CCacheEntry* older;
  CCacheEntry* newer;
};

// Which of the store's eviction orders an entry's order links belong to.
enum class EEntryOrder : std::uint8_t {
  kNone,
  kRecency,
  kValue,
};

// The fields that lookups write come first and the index's links last, next
// to the key: a lookup descending the index reads the links and keys of the
// entries it passes, and on most alignments of the block these are on other
// cache lines than the ones other lookups write. Every entry pays for the
// record, so the two eviction orders share one place: the store keeps at
// most one of them, chosen when the settings are read.
struct CCacheEntry {
  // A FILETIME count. Lookups on several threads stamp it at once.
  std::atomic<std::uint64_t> lastAccess;
  // Answers given from the entry to the host's lookups, counted only while
  // the store weighs entries by value. Sixty-four bits, which no count of
  // lookups reaches, so that it never wraps to a low value.
  std::atomic<std::uint64_t> hits;
  // Readers between Acquire and Release. Full-order atomic read-modify-write
  // only, so that a reader's last reads of the image happen before its
  // decrement.
  std::atomic<std::int32_t> useCount;
  // Set by Acquire while the store keeps an eviction order, cleared when
  // the store puts the entry in its place in that order (under the lock
  // held exclusively): a hit only marks the entry, on the line it stamps
  // anyway.
  std::atomic<bool> touched;
  // The store's, under its lock held exclusively: which of the order links
  // below is in use.
  EEntryOrder order;
  FILETIME created;
  FILETIME sourceTime;
  // What making the image cost: the time from the host's lookup that found
  // no usable entry for the key to the Output that brought it, in FILETIME
  // units, at least 1. Set by the creator before Insert (which may carry
  // over the cost of the entry it replaces), then only read.
  std::uint64_t cost;
  // The store's, under its lock held exclusively: the entry's place in the
  // order by value (see EMemoryFull::EvictLeastValuable).
  double value;
  // The store's, under its lock held exclusively: the entry's links in the
  // eviction order it keeps, as order says; a removed entry's recency.newer
  // chains it to the next one to free.
  union {
    SRecencyLinks recency;
    CacheValueLinks valueLinks;
  };
  // The image's size in bytes: a DWORD, as the host hands images over.
  std::uint32_t size;
  // Units in the key that follows the record.
  std::uint32_t keyLength;
  CacheIndexLinks indexLinks;

  // MakeCacheEntry sets every field. The order links start as the pointer
  // pair; the hook that may take their place needs nothing done at its end.
  CCacheEntry() noexcept : recency{} {}
  ~CCacheEntry() {}

  CacheKeyView Key() const noexcept {
    return {reinterpret_cast<const WCHAR*>(this + 1), keyLength};
  }
  // The stored image, size bytes.
  BYTE* Data() const noexcept;
  // The key's units, for the one who fills a blank entry.
  WCHAR* KeyUnits() noexcept { return reinterpret_cast<WCHAR*>(this + 1); }
};

// Frees the entry, its key and its image. Null is allowed.
void FreeCacheEntry(CCacheEntry* entry) noexcept;

struct SCacheEntryDeleter {
  void operator()(CCacheEntry* entry) const noexcept { FreeCacheEntry(entry); }
};
using CacheEntryPtr = std::unique_ptr<CCacheEntry, SCacheEntryDeleter>;

// A new idle entry for key holding a copy of size bytes from bytes, stamped
// with the current time (two clock readings: created, then lastAccess), with
// cost 1 (the least a measured cost can be) until its creator sets it.
// Null when memory for it can't be had.
CacheEntryPtr MakeCacheEntry(CacheKeyView key, const BYTE* bytes, DWORD size,
                             const FILETIME& sourceTime);

// What an entry with a key of keyLength units and an image of size bytes
// takes from memory: its block (the record, the key, padding up to the
// image, the image) and the allocator's bookkeeping for a block. A restore
// from a snapshot counts this against the budget, so that many small
// entries can't hold more than it; the store itself counts images alone.
std::uint64_t EntryFootprint(std::uint32_t keyLength, DWORD size);

// A new idle entry with room for a key of keyLength units and an image of
// size bytes, both left for the caller to fill (KeyUnits, Data); its times
// are 0, its cost 1 and its other fields as MakeCacheEntry sets them. Null
// when memory for it can't be had.
CacheEntryPtr MakeBlankCacheEntry(std::uint32_t keyLength, DWORD size);

}  // namespace NQuarvo
