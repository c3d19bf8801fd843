// CImageHandler: answers one connection's image requests.
//
// It takes the source's kept state (see CSourceStates) or opens the source
// under the root, answers If-Modified-Since, and runs
// the module's hook chain: a cached answer is written at once; on a miss
// the request joins (or starts) the conversion of its key and source time
// on the conversion pool, and the handler keeps the request until that is
// done, then answers by a second pass through the chain. What the chain
// leaves unanswered it answers with a status of its own. Loop thread only;
// the connection owns it and outlives it.
#pragma once

#include <cstdint>

#include "imagehost/jobs/conversion_flights.h"
#include "imagehost/jobs/request_key.h"
#include "imagehost/module_host/chain_pass.h"
#include "imagehost/requests/exchange.h"
#include "imagehost/requests/handler_context.h"

namespace NImageHost {

// How long a client or a cache between may keep the answer given while the
// AVIF it chose is made: long enough to spare the server a burst of
// repeats, short enough that the visitor soon gets the AVIF.
inline constexpr std::uint32_t kInterimMaxAgeSeconds = 60;

class CImageHandler {
 public:
  CImageHandler(const SHandlerContext& context, SCounterShard& counters, IExchange& exchange);
  CImageHandler(const CImageHandler&) = delete;
  CImageHandler& operator=(const CImageHandler&) = delete;

  // True if answered; false if the answer waits for a conversion and comes
  // by the exchange's Finish. With interim (an auto request that chose
  // AVIF): if key's image is not stored, it is converted in the background
  // and interim is answered now, with kInterimMaxAgeSeconds.
  bool Serve(const SRequestKey& key, const SRequestHead& head,
             const SRequestKey* interim = nullptr);
  // The connection no longer waits for the answer (it timed out, or the
  // connection closed): a conversion that ends later is only given back.
  void Abandon();

 private:
  struct SAnswerPlan;
  struct SPreparedAnswer;

  // Opens the source at path (under the root, with its checks) and keeps
  // its state; false if it can't be, having answered why.
  bool OpenSource(const std::string& path, CSourceFile* source, SSourceState* state);
  // Starts key's conversion on the pool's background lane, or joins the
  // one under way; the module stores the image when it is done. Nothing is
  // answered: a source that can't be opened or a full queue only means it
  // is tried again by a later request.
  void ConvertInBackground(const SRequestKey& key);
  // prepared: the leader's second pass, made on the conversion's thread.
  // key and sourceTime: the flight's, which may no longer be m_request's.
  void OnConversion(std::uint64_t generation, const Outcome& outcome, const SRequestKey& key,
                    std::uint64_t sourceTime, FlightId flight, SPreparedAnswer* prepared);
  // Runs the hook chain once (outcome null for the first pass) and answers
  // what it leaves unanswered, unless it needs a conversion.
  ECacheOutcome RunChain(const SConversionOutcome* outcome, bool* needsConversion);
  // Answers what a pass (run here or prepared) left unanswered, unless it
  // needs a conversion.
  ECacheOutcome AnswerAfterPass(const SChainPass& pass, bool converted, bool* needsConversion);

  const SHandlerContext& m_context;
  SCounterShard& m_counters;  // the connection's loop's shard
  IExchange& m_exchange;
  // The request being served, kept while it waits for a conversion.
  SChainRequest m_request;
  // Its source's state as Serve found it; a member so that its path's room
  // is reused from one request to the next.
  SSourceState m_sourceState;
  // Tells the awaited outcome from a late one; 0 while nothing is awaited.
  std::uint64_t m_waitingFor = 0;
  std::uint64_t m_lastGeneration = 0;
};

}  // namespace NImageHost
