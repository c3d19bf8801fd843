#include "imagehost/module_host/chain_pass.h"

#include "imagehost/module_host/conversion_chain.h"
#include "imagehost/module_host/host_output.h"
#include "imagehost/module_host/request_block.h"
#include "platform/platform.h"

namespace NImageHost {
using NQuarvo::NPlatform::ToFileTime;

SChainPass RunChainPass(CModuleLibrary* module, const SChainRequest& request,
                        IResponseSink& channel, const SConversionOutcome* outcome) {
  SConversionJob job;
  job.key = &request.key.text;
  job.sourceTime = ToFileTime(request.sourceTime);
  job.channel = &channel;
  job.outcome = outcome;
  CHostOutput hostOutput(channel);
  hostOutput.SetSourceTime(request.sourceTime);
  job.hostOutput = &hostOutput;
  CRequestBlock block(channel, request.method, request.key.path, request.key.query,
                      request.translatedPath);
  if (module != nullptr) {
    module->OnConvert()(block.Get(), &job, nullptr, nullptr, &hostOutput);
  } else {
    HostConvert(block.Get(), &job, nullptr, nullptr, &hostOutput);
  }
  SChainPass pass;
  pass.needsConversion = job.needsConversion && !channel.Started();
  pass.error = job.error;
  pass.message = std::move(job.message);
  return pass;
}

}  // namespace NImageHost
