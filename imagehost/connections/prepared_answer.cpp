/*
 * Records the leader's second chain pass into a fresh recording buffer, returned in a shared_ptr
 * for the connection's loop to adopt.
 */
#include "imagehost/connections/prepared_answer.h"

namespace NImageHost {

bool HoldsImage(const SConversionOutcome& outcome) {
  // True only when the outcome was neither refused, deferred nor failed.
  return !outcome.refused && !outcome.retryLater && outcome.error == EConversionError::kNone;
}

std::shared_ptr<SPreparedAnswer> PrepareAnswer(CModuleLibrary& module, const SChainRequest& request,
                                               const SResponseSettings& settings,
                                               std::uint64_t connectionLimit,
                                               const SConversionOutcome& outcome) {
  auto prepared = std::make_shared<SPreparedAnswer>(connectionLimit, settings);
  prepared->pass = RunChainPass(&module, request, prepared->channel, &outcome);
  return prepared;
}

}  // namespace NImageHost
