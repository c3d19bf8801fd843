// The server's counters: what it has done since it started, for the access
// log's neighbours (the start-up line, /metrics, the page at "/").
//
// Each event-loop thread writes only its own shard, so counting a request
// costs no cache-line traffic between threads; a reader sums the shards
// into a snapshot. Writers: the shard's own thread (and, for the conversion
// figures, the conversion threads, through the shared shard). Readers: any
// thread; a snapshot is consistent per counter, not across counters.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "imagehost/access_refusal.h"
#include "imagehost/cache_outcome.h"
#include "imagehost/worker_failure.h"

namespace NImageHost {

// Upper bounds, in seconds, of the conversion-duration histogram's buckets;
// a last bucket (+Inf) takes the rest.
inline constexpr std::array<double, 12> kConversionSecondsBuckets = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0};

// Status codes are counted from 100 to 599; anything else lands in 0.
inline constexpr unsigned kStatusSlots = 600;
inline constexpr std::size_t kCacheOutcomes = 5;  // the values of ECacheOutcome

struct SCounterSnapshot {
  std::array<std::uint64_t, kStatusSlots> requestsByStatus{};
  std::array<std::uint64_t, kCacheOutcomes> requestsByCache{};  // indexed by ECacheOutcome
  std::uint64_t bodyBytesSent = 0;
  std::uint64_t conversions = 0;  // sources decoded and encoded
  std::array<std::uint64_t, kConversionSecondsBuckets.size() + 1> conversionBuckets{};
  double conversionSecondsSum = 0;
  std::uint64_t conversionsShared = 0;   // requests answered from another's conversion
  std::uint64_t conversionsRefused = 0;  // 503: the conversion queue was full
  std::uint64_t sourcesOpened = 0;       // files opened under the root
  std::uint64_t connectionsAccepted = 0;
  std::uint64_t connectionsDroppedSlow = 0;     // below the minimum rate or past the total time
  std::uint64_t responsesRefusedForOutput = 0;  // past an output-byte bound
  // Refused before any lookup, by reason, in kCountedAccessRefusals' order.
  std::array<std::uint64_t, kCountedAccessRefusals.size()> requestsRefused{};
  // Conversion workers that failed, by cause, in kCountedWorkerFailures' order.
  std::array<std::uint64_t, kCountedWorkerFailures.size()> workerFailures{};
  // Gauges: the state now.
  std::int64_t connectionsOpen = 0;
  std::int64_t conversionsRunning = 0;
  std::int64_t requestsWaitingForConversion = 0;  // queued or waiting on a running one
  std::int64_t outputBytesQueued = 0;             // response bytes not yet written
};

// One thread's counters. Relaxed atomics: readers on other threads see each
// value whole; the writer adds with a plain load and store where it is the
// only writer (CountOwn), so that counting costs no locked instruction.
struct SCounterShard {
  std::array<std::atomic<std::uint64_t>, kStatusSlots> requestsByStatus{};
  std::array<std::atomic<std::uint64_t>, kCacheOutcomes> requestsByCache{};
  std::atomic<std::uint64_t> bodyBytesSent{0};
  std::atomic<std::uint64_t> conversions{0};
  std::array<std::atomic<std::uint64_t>, kConversionSecondsBuckets.size() + 1> conversionBuckets{};
  std::atomic<std::uint64_t> conversionMicroseconds{0};
  std::atomic<std::uint64_t> conversionsShared{0};
  std::atomic<std::uint64_t> conversionsRefused{0};
  std::atomic<std::uint64_t> sourcesOpened{0};
  std::atomic<std::uint64_t> connectionsAccepted{0};
  std::atomic<std::uint64_t> connectionsDroppedSlow{0};
  std::atomic<std::uint64_t> responsesRefusedForOutput{0};
  // Indexed by EAccessRefusal less one (kNone is not counted).
  std::array<std::atomic<std::uint64_t>, kCountedAccessRefusals.size()> requestsRefused{};
  std::atomic<std::int64_t> connectionsOpen{0};
  std::atomic<std::int64_t> requestsWaitingForConversion{0};
  std::atomic<std::int64_t> outputCreditIdle{0};  // see COutputCredit
};

// Adds to a counter only this thread writes.
template <typename T>
void CountOwn(std::atomic<T>& counter, T amount = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

// Adds to a counter several threads write.
template <typename T>
void CountShared(std::atomic<T>& counter, T amount = 1) {
  counter.fetch_add(amount, std::memory_order_relaxed);
}

class CServerCounters {
 public:
  // shards: one per event-loop thread; one more is shared by the rest.
  explicit CServerCounters(unsigned shards);

  SCounterShard& Shard(unsigned index) { return m_shards[index].shard; }
  // Written by any thread, with CountShared only.
  SCounterShard& Shared() { return m_shards[m_count - 1].shard; }

  // Records one conversion's duration (any thread).
  void CountConversion(double seconds);
  std::atomic<std::int64_t>& ConversionsRunning() { return m_conversionsRunning; }
  // Counts a conversion worker's failure (any thread); kStopped and
  // kUnavailable are not counted.
  void CountWorkerFailure(EWorkerFailure failure);

  SCounterSnapshot Snapshot() const;
  // Output credit the loops hold unused, summed.
  std::int64_t IdleOutputCredit() const;

 private:
  struct alignas(64) SPadded {
    SCounterShard shard;
  };
  unsigned m_count;
  std::unique_ptr<SPadded[]> m_shards;
  std::atomic<std::int64_t> m_conversionsRunning{0};
  std::array<std::atomic<std::uint64_t>, kCountedWorkerFailures.size()> m_workerFailures{};
};

}  // namespace NImageHost
