// CConversionFlights: one conversion per key and source time, however many
// requests want it at once.
//
// The first request to miss leads: it starts the conversion. Requests that
// miss while it runs follow: they wait for the same outcome. Every waiter
// is told through its own callback (which hands the outcome to its
// connection's thread), and says Done once it has used it; the outcome is
// kept until then, so that a request that misses the cache just before the
// first waiter has stored the image still takes the outcome rather than
// converting again. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "imagehost/jobs/conversion_outcome.h"

namespace NImageHost {

using FlightKey = std::pair<std::u16string, std::uint64_t>;  // cache key, source time
using Outcome = std::shared_ptr<const SConversionOutcome>;
// A flight's identity: a later flight for the same key has another.
using FlightId = std::uint64_t;
using FDeliver = std::function<void(const Outcome&, FlightId)>;

class CConversionFlights {
 public:
  enum class ERole { kLeader, kFollower };

  // Adds a waiter. The leader must start the conversion and Complete it.
  // deliver may run before Join returns (on this thread) when the outcome
  // is already there.
  ERole Join(const FlightKey& key, FDeliver deliver);

  // Gives the outcome to every waiter, now and until the last is Done.
  void Complete(const FlightKey& key, Outcome outcome);

  // A waiter has used (or abandoned) the outcome flight id gave it.
  void Done(const FlightKey& key, FlightId id);

 private:
  struct SFlight {
    FlightId id = 0;
    Outcome outcome;                // null while converting
    std::vector<FDeliver> waiting;  // told when the outcome comes
    std::size_t undelivered = 0;    // told, not yet Done
  };

  std::mutex m_mutex;
  std::map<FlightKey, SFlight> m_flights;  // guarded by m_mutex
  FlightId m_nextId = 1;                   // guarded by m_mutex
};

}  // namespace NImageHost
