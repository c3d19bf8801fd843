/*
 * Keeps the server's counters in shards+1 padded shards and adds them up when they are read.
 * Counting calls add into a shard; Snapshot and IdleOutputCredit sum every shard with relaxed
 * loads, so a total read while other threads keep counting need not match any single moment.
 * Running conversions and worker failures live in single atomics outside the shards.
 */
#include "imagehost/server_counters.h"

#include <algorithm>

namespace NImageHost {

// One more shard than asked for, so a count of zero still yields one shard.
CServerCounters::CServerCounters(unsigned shards)
    : m_count(shards + 1), m_shards(std::make_unique<SPadded[]>(shards + 1)) {}

void CServerCounters::CountConversion(double seconds) {
  SCounterShard& shared = Shared();
  CountShared(shared.conversions);
  // lower_bound picks the first bound not below seconds, so the index is the number of bounds
  // smaller than seconds, and a time exactly equal to a bound lands in that bound's slot.
  const auto bucket =
      static_cast<std::size_t>(std::lower_bound(kConversionSecondsBuckets.begin(),
                                                kConversionSecondsBuckets.end(), seconds) -
                               kConversionSecondsBuckets.begin());
  CountShared(shared.conversionBuckets[bucket]);
  // Negative times are clamped to zero; 0.25 seconds adds 250000 microseconds.
  CountShared(shared.conversionMicroseconds,
              static_cast<std::uint64_t>(std::max(0.0, seconds) * 1e6));
}

void CServerCounters::CountWorkerFailure(EWorkerFailure failure) {
  // Only failures listed in kCountedWorkerFailures are counted; any other kind is ignored.
  for (std::size_t i = 0; i < kCountedWorkerFailures.size(); ++i) {
    if (kCountedWorkerFailures[i] == failure) {
      CountShared(m_workerFailures[i]);
    }
  }
}

std::int64_t CServerCounters::IdleOutputCredit() const {
  std::int64_t idle = 0;
  // Adds up the signed value held in each shard.
  for (unsigned i = 0; i < m_count; ++i) {
    idle += m_shards[i].shard.outputCreditIdle.load(std::memory_order_relaxed);
  }
  return idle;
}

SCounterSnapshot CServerCounters::Snapshot() const {
  SCounterSnapshot total;
  std::uint64_t microseconds = 0;
  for (unsigned i = 0; i < m_count; ++i) {
    const SCounterShard& shard = m_shards[i].shard;
    const auto read = [](const auto& counter) { return counter.load(std::memory_order_relaxed); };
    for (std::size_t s = 0; s < kStatusSlots; ++s) {
      total.requestsByStatus[s] += read(shard.requestsByStatus[s]);
    }
    for (std::size_t c = 0; c < kCacheOutcomes; ++c) {
      total.requestsByCache[c] += read(shard.requestsByCache[c]);
    }
    for (std::size_t r = 0; r < kCountedAccessRefusals.size(); ++r) {
      total.requestsRefused[r] += read(shard.requestsRefused[r]);
    }
    for (std::size_t b = 0; b < total.conversionBuckets.size(); ++b) {
      total.conversionBuckets[b] += read(shard.conversionBuckets[b]);
    }
    total.bodyBytesSent += read(shard.bodyBytesSent);
    total.conversions += read(shard.conversions);
    microseconds += read(shard.conversionMicroseconds);
    total.conversionsShared += read(shard.conversionsShared);
    total.conversionsRefused += read(shard.conversionsRefused);
    total.sourcesOpened += read(shard.sourcesOpened);
    total.connectionsAccepted += read(shard.connectionsAccepted);
    total.connectionsDroppedSlow += read(shard.connectionsDroppedSlow);
    total.responsesRefusedForOutput += read(shard.responsesRefusedForOutput);
    total.connectionsOpen += read(shard.connectionsOpen);
    total.requestsWaitingForConversion += read(shard.requestsWaitingForConversion);
  }
  // Sums whole microseconds and divides once at the end, so 250000 plus 500000 reads back as 0.75
  // seconds.
  total.conversionSecondsSum = static_cast<double>(microseconds) / 1e6;
  total.conversionsRunning = m_conversionsRunning.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < kCountedWorkerFailures.size(); ++i) {
    total.workerFailures[i] = m_workerFailures[i].load(std::memory_order_relaxed);
  }
  return total;
}

}  // namespace NImageHost
