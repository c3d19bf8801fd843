// One pass of an image request through the module's hook chain (or, with
// no module, straight through the host's end of it), on the request's
// thread, with the request block and the host's output object it needs.
#pragma once

#include <cstdint>
#include <string>

#include "imagehost/jobs/conversion_outcome.h"
#include "imagehost/jobs/request_key.h"
#include "imagehost/module_host/module_library.h"
#include "imagehost/module_host/response_sink.h"

namespace NImageHost {

// The request as the chain sees it.
struct SChainRequest {
  std::string method;
  SRequestKey key;  // the target as sent, and the cache key
  // SourceTimeOf the source: its modification time to the second.
  std::uint64_t sourceTime = 0;
  std::string translatedPath;  // the source's file under the root
};

struct SChainPass {
  bool needsConversion = false;  // nothing answered; the image must be converted
  EConversionError error = EConversionError::kNone;  // nothing answered, for this reason
  std::string message;
};

// outcome: null on the first pass; the conversion's on the second.
// module: null for the chain without a module.
SChainPass RunChainPass(CModuleLibrary* module, const SChainRequest& request,
                        IResponseSink& channel, const SConversionOutcome* outcome);

}  // namespace NImageHost
