// SPreparedAnswer: the answer to the request that led a conversion, made on
// the conversion's own thread for its connection to adopt.
//
// The second pass through the module's chain hands the module the image,
// which copies it into its store and answers from there. For an image of
// several MB that is milliseconds of copying and page faults, which on the
// event loop every other connection of the loop would wait behind. Made
// here instead, the loop only queues the recorded bytes and writes them out
// a turn at a time. Only the leader prepares: followers answer on their own
// loops, where each answer is admitted against the output bounds before it
// is copied, so that a crowd waiting for one image can't make the server
// hold a copy per client outside those bounds.
#pragma once

#include <cstdint>
#include <memory>

#include "imagehost/connections/output_buffer.h"
#include "imagehost/connections/response_channel.h"
#include "imagehost/jobs/conversion_outcome.h"
#include "imagehost/module_host/chain_pass.h"
#include "imagehost/module_host/module_library.h"

namespace NImageHost {

struct SPreparedAnswer {
  SPreparedAnswer(std::uint64_t connectionLimit, const SResponseSettings& settings)
      : buffer(connectionLimit), channel(buffer, settings) {}
  SPreparedAnswer(const SPreparedAnswer&) = delete;
  SPreparedAnswer& operator=(const SPreparedAnswer&) = delete;

  COutputBuffer buffer;      // recording; declared before the channel over it
  CResponseChannel channel;  // for the connection's channel to adopt
  SChainPass pass;
};

// Whether an outcome holds an image (rather than a refusal or an error).
bool HoldsImage(const SConversionOutcome& outcome);

// The second pass for request with outcome, recorded. settings must be the
// connection's own for the request, and connectionLimit its output bound.
std::shared_ptr<SPreparedAnswer> PrepareAnswer(CModuleLibrary& module, const SChainRequest& request,
                                               const SResponseSettings& settings,
                                               std::uint64_t connectionLimit,
                                               const SConversionOutcome& outcome);

}  // namespace NImageHost
