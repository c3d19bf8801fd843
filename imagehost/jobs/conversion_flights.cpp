/*
 * Keeps one flight per key text and source time in a map guarded by one mutex. Join adds a waiter,
 * or hands over an outcome already kept. Complete delivers the outcome to the waiters and keeps it
 * while any are undelivered. Done counts them down and removes the flight at zero. Callbacks run
 * only after the lock is released.
 */
#include "imagehost/jobs/conversion_flights.h"

namespace NImageHost {

CConversionFlights::ERole CConversionFlights::Join(const SRequestKey& key, std::uint64_t sourceTime,
                                                   FDeliver deliver) {
  Outcome ready;
  FlightId id = 0;
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto [found, added] = m_flights.try_emplace(SPlace{key.text, sourceTime});
    SFlight& flight = found->second;
    if (added) {
      flight.id = m_nextId++;
    }
    if (!flight.outcome) {
      flight.waiting.push_back(std::move(deliver));
      return added ? ERole::kLeader : ERole::kFollower;
    }
    ++flight.undelivered;
    ready = flight.outcome;
    id = flight.id;
  }
  // Outside the lock, so that a callback that calls Done or Join does not deadlock on the
  // non-recursive mutex.
  deliver(ready, id);
  return ERole::kFollower;
}

void CConversionFlights::Complete(const SRequestKey& key, std::uint64_t sourceTime,
                                  Outcome outcome) {
  std::vector<FDeliver> waiting;
  FlightId id = 0;
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_flights.find(SPlace{key.text, sourceTime});
    if (found == m_flights.end()) {
      return;
    }
    SFlight& flight = found->second;
    waiting.swap(flight.waiting);
    id = flight.id;
    if (outcome->state == EOutcomeState::kRefused || outcome->state == EOutcomeState::kRetryLater) {
      // A refusal is not kept: the next request may find room (or a worker,
      // or a source that holds still). Its waiters'
      // Done find another id, or none, and change nothing.
      m_flights.erase(found);
    } else {
      // Three waiters make undelivered 3, and the third Done erases the flight; with no waiters
      // and none undelivered it is erased at once.
      flight.undelivered += waiting.size();
      flight.outcome = outcome;
      if (flight.undelivered == 0) {
        m_flights.erase(found);
      }
    }
  }
  for (const FDeliver& deliver : waiting) {
    deliver(outcome, id);
  }
}

void CConversionFlights::Done(const SRequestKey& key, std::uint64_t sourceTime, FlightId id) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  const auto found = m_flights.find(SPlace{key.text, sourceTime});
  // A Done for an older flight of the same place, or for one already counted down, changes
  // nothing.
  if (found == m_flights.end() || found->second.id != id || found->second.undelivered == 0) {
    return;
  }
  if (--found->second.undelivered == 0 && found->second.waiting.empty()) {
    m_flights.erase(found);
  }
}

}  // namespace NImageHost
