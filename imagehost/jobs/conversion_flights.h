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
#include <vector>

#include "imagehost/jobs/conversion_outcome.h"
#include "imagehost/jobs/request_key.h"

namespace NImageHost {

using Outcome = std::shared_ptr<const SConversionOutcome>;
// A flight's identity: a later flight for the same key has another.
using FlightId = std::uint64_t;
using FDeliver = std::function<void(const Outcome&, FlightId)>;

class CConversionFlights {
 public:
  enum class ERole { kLeader, kFollower };

  // A flight converts key's image from the source as it was at sourceTime.

  // Adds a waiter. The leader must start the conversion and Complete it.
  // deliver may run before Join returns (on this thread) when the outcome
  // is already there.
  ERole Join(const SRequestKey& key, std::uint64_t sourceTime, FDeliver deliver);

  // Gives the outcome to every waiter, now and until the last is Done.
  void Complete(const SRequestKey& key, std::uint64_t sourceTime, Outcome outcome);

  // A waiter has used (or abandoned) the outcome flight id gave it.
  void Done(const SRequestKey& key, std::uint64_t sourceTime, FlightId id);

 private:
  // Where a flight is found: its key's text and source time.
  struct SPlace {
    std::u16string text;
    std::uint64_t sourceTime = 0;
    bool operator<(const SPlace& other) const {
      return text != other.text ? text < other.text : sourceTime < other.sourceTime;
    }
  };

  struct SFlight {
    FlightId id = 0;
    Outcome outcome;                // null while converting
    std::vector<FDeliver> waiting;  // told when the outcome comes
    std::size_t undelivered = 0;    // told, not yet Done
  };

  std::mutex m_mutex;
  std::map<SPlace, SFlight> m_flights;  // guarded by m_mutex
  FlightId m_nextId = 1;                // guarded by m_mutex
};

}  // namespace NImageHost
