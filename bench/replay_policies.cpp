#include "bench/replay_policies.h"

#include <deque>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "cache/image_cache.h"

namespace NQuarvo::NBench {
namespace {

CacheKey ItemKey(std::size_t item) {
  const std::string text = "replay/" + std::to_string(item);
  return CacheKey(text.begin(), text.end());
}

void CountMiss(const SReplayItem& item, SReplayResult& result) {
  ++result.misses;
  result.bytesMissed += item.bytes;
  result.costLost += item.cost;
}

}  // namespace

SReplayResult ReplayThroughStore(const SReplayTrace& trace, std::uint64_t budget,
                                 EMemoryFull memoryFull, bool refusesLessValuable) {
  std::vector<CacheKey> keys;
  keys.reserve(trace.items.size());
  for (std::size_t i = 0; i < trace.items.size(); ++i) {
    keys.push_back(ItemKey(i));
  }
  g_settings = kDefaultSettings;
  g_settings.memoryMax = budget;
  g_settings.memoryFull = memoryFull;
  g_cache.Init();
  SCacheTestHooks hooks;
  hooks.storesLessValuable = !refusesLessValuable;
  g_cache.SetTestHooks(hooks);
  SReplayResult result;
  for (const std::uint32_t index : trace.requests) {
    if (CCacheEntry* entry = g_cache.Acquire(keys[index])) {
      CImageCache::Release(entry);
      continue;
    }
    const SReplayItem& item = trace.items[index];
    CountMiss(item, result);
    CacheEntryPtr entry =
        MakeCacheEntry(keys[index], reinterpret_cast<const BYTE*>("x"), 1, FILETIME{});
    if (!entry) {
      continue;
    }
    // Answers are far below 4 GB, as every image the host hands over is.
    entry->size = static_cast<std::uint32_t>(item.bytes);
    entry->cost = item.cost;
    if (g_cache.Insert(entry.get()) > 0) {
      entry.release();
    }
  }
  g_cache.Init();
  g_cache.Delete();
  g_settings = kDefaultSettings;
  return result;
}

// S3-FIFO over bytes: a small FIFO of a tenth of the budget that new items
// enter, a main FIFO for the rest, and a ghost FIFO of the keys recently
// dropped from the small one (as many as the main one holds). An item
// found again while in the small FIFO moves to the main one when it reaches
// the head; the main one gives each item at its head another round while
// its hit count (up to 3) lasts, counting it down.
SReplayResult ReplayS3Fifo(const SReplayTrace& trace, std::uint64_t budget) {
  enum class EWhere : std::uint8_t { kNone, kSmall, kMain };
  const std::uint64_t smallCapacity = budget / 10;
  std::vector<EWhere> where(trace.items.size(), EWhere::kNone);
  std::vector<std::uint8_t> frequency(trace.items.size(), 0);
  std::deque<std::uint32_t> small;
  std::deque<std::uint32_t> main;
  std::deque<std::uint32_t> ghostOrder;
  std::unordered_set<std::uint32_t> ghost;
  std::uint64_t smallBytes = 0;
  std::uint64_t mainBytes = 0;

  auto toGhost = [&](std::uint32_t item) {
    ghost.insert(item);
    ghostOrder.push_back(item);
    while (ghostOrder.size() > std::max<std::size_t>(main.size(), 1)) {
      ghost.erase(ghostOrder.front());
      ghostOrder.pop_front();
    }
  };
  auto evictSmall = [&]() {
    const std::uint32_t item = small.front();
    small.pop_front();
    smallBytes -= trace.items[item].bytes;
    if (frequency[item] > 0) {
      frequency[item] = 0;
      where[item] = EWhere::kMain;
      main.push_back(item);
      mainBytes += trace.items[item].bytes;
    } else {
      where[item] = EWhere::kNone;
      toGhost(item);
    }
  };
  auto evictMain = [&]() {
    const std::uint32_t item = main.front();
    main.pop_front();
    if (frequency[item] > 0) {
      --frequency[item];
      main.push_back(item);
    } else {
      mainBytes -= trace.items[item].bytes;
      where[item] = EWhere::kNone;
    }
  };

  SReplayResult result;
  for (const std::uint32_t item : trace.requests) {
    if (where[item] != EWhere::kNone) {
      frequency[item] = static_cast<std::uint8_t>(std::min(frequency[item] + 1, 3));
      continue;
    }
    const SReplayItem& asked = trace.items[item];
    CountMiss(asked, result);
    if (asked.bytes >= budget) {
      continue;
    }
    frequency[item] = 0;
    if (ghost.erase(item) != 0) {
      where[item] = EWhere::kMain;
      main.push_back(item);
      mainBytes += asked.bytes;
    } else {
      where[item] = EWhere::kSmall;
      small.push_back(item);
      smallBytes += asked.bytes;
    }
    // Strict, as the store's budget is.
    while (smallBytes + mainBytes >= budget) {
      if ((smallBytes >= smallCapacity && !small.empty()) || main.empty()) {
        evictSmall();
      } else {
        evictMain();
      }
    }
  }
  return result;
}

// Knowing the future: the entry asked for again farthest ahead goes first,
// and a new item asked for later than every entry it would push out is not
// stored.
SReplayResult ReplayBelady(const SReplayTrace& trace, std::uint64_t budget) {
  constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> nextUse(trace.requests.size(), kNever);
  std::vector<std::size_t> seenAt(trace.items.size(), kNever);
  for (std::size_t i = trace.requests.size(); i-- > 0;) {
    nextUse[i] = seenAt[trace.requests[i]];
    seenAt[trace.requests[i]] = i;
  }
  std::unordered_map<std::uint32_t, std::size_t> stored;  // item: its next use
  std::set<std::pair<std::size_t, std::uint32_t>> byNextUse;
  std::uint64_t bytes = 0;
  SReplayResult result;
  for (std::size_t i = 0; i < trace.requests.size(); ++i) {
    const std::uint32_t item = trace.requests[i];
    const auto found = stored.find(item);
    if (found != stored.end()) {
      byNextUse.erase({found->second, item});
      found->second = nextUse[i];
      byNextUse.insert({nextUse[i], item});
      continue;
    }
    const SReplayItem& asked = trace.items[item];
    CountMiss(asked, result);
    if (asked.bytes >= budget || nextUse[i] == kNever) {
      continue;
    }
    std::uint64_t freed = 0;
    auto farthest = byNextUse.rbegin();
    while (bytes - freed + asked.bytes >= budget && farthest != byNextUse.rend() &&
           farthest->first > nextUse[i]) {
      freed += trace.items[farthest->second].bytes;
      ++farthest;
    }
    if (bytes - freed + asked.bytes >= budget) {
      continue;
    }
    while (freed != 0) {
      const auto last = std::prev(byNextUse.end());
      freed -= trace.items[last->second].bytes;
      bytes -= trace.items[last->second].bytes;
      stored.erase(last->second);
      byNextUse.erase(last);
    }
    stored.emplace(item, nextUse[i]);
    byNextUse.insert({nextUse[i], item});
    bytes += asked.bytes;
  }
  return result;
}

}  // namespace NQuarvo::NBench
