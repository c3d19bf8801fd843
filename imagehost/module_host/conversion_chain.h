// The host's end of the conversion chain: the function the module's hook
// calls next (OnConvertNext), and the job it works on.
//
// The job travels as the first of the three pass-through values. The host
// gives the wrapper the key and source time, asks it to answer from the
// cache, and only if it doesn't, reads and converts the source and hands the
// stream to Output. If after that nobody has answered (the module stored the
// image but found it gone again, or a host output refused it), the host
// answers with its own stream, so that no request goes unanswered.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "host/host_links.h"
#include "imagehost/conversion/image_conversion.h"
#include "imagehost/requests/image_request.h"
#include "imagehost/connections/response_channel.h"
#include "imagehost/requests/source_file.h"

namespace NImageHost {

class CHostOutput;

struct SConversionJob {
  // In.
  const SImageRequest* request = nullptr;
  const CSourceFile* source = nullptr;
  std::u16string key;
  FILETIME sourceTime{};
  SConversionLimits limits{};
  std::uint64_t maxFileBytes = 0;
  CResponseChannel* channel = nullptr;
  CHostOutput* hostOutput = nullptr;
  std::atomic<std::uint64_t>* conversions = nullptr;  // counts each decode+encode

  // Out.
  bool converted = false;
  EConversionError error = EConversionError::kNone;
  std::string message;
};

// OnConvertNext for this host, and the whole conversion without a module.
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
