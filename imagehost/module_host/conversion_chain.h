// The host's end of the conversion chain: the function the module's hook
// calls next (OnConvertNext), and the job it works on.
//
// A request runs the chain once or twice, each time whole, on its
// connection's thread. The first pass gives the wrapper the key and source
// time and asks it to answer from the cache; on a miss it ends with nothing
// answered and the job marked, and the server has the image converted on
// its conversion pool. The second pass carries the conversion's outcome: it
// asks the cache again (another request may have stored the image since)
// and otherwise hands the encoded image to Output. If after that nobody has
// answered (the module stored the image but found it gone again, or a host
// output refused it), the host answers with its own stream, so that no
// request goes unanswered.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_links.h"
#include "imagehost/jobs/conversion_outcome.h"
#include "imagehost/module_host/response_sink.h"

namespace NImageHost {

class CHostOutput;

struct SConversionJob {
  // In.
  const std::u16string* key = nullptr;  // the cache key, NUL-terminated
  FILETIME sourceTime{};
  IResponseSink* channel = nullptr;
  CHostOutput* hostOutput = nullptr;
  const SConversionOutcome* outcome = nullptr;  // null on the first pass

  // Out.
  bool needsConversion = false;  // the first pass found no answer
  EConversionError error = EConversionError::kNone;
  std::string message;
};

// OnConvertNext for this host, and the whole chain without a module.
// Never throws: failures are left in the job for the server to answer.
bool HostConvert(EXTENSION_CONTROL_BLOCK* request, void* job, void* second, void* third,
                 NPictorinModule::IImageOutputCached* output);

// OnConvertWithTimeNext and OnConvertCoreNext: this host drives only the
// plain chain, so these links refuse every call.
bool HostConvertWithTime(EXTENSION_CONTROL_BLOCK* request, void* first, void* second, void* third,
                         NPictorinModule::IImageOutputWithTimeCached* output);
bool HostConvertCore(EXTENSION_CONTROL_BLOCK* request, void* first, void* second, void* third,
                     void* fourth);

}  // namespace NImageHost
