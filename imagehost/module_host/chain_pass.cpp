#include "imagehost/module_host/chain_pass.h"

#include <optional>

#include "imagehost/module_host/conversion_chain.h"
#include "imagehost/module_host/host_output.h"
#include "imagehost/module_host/request_block.h"
#include "platform/platform.h"

namespace NImageHost {
using NQuarvo::NPlatform::ToFileTime;

namespace {

// Takes *inUse for its lifetime if it was free.
class CBorrow {
 public:
  explicit CBorrow(bool* inUse) : m_inUse(*inUse ? nullptr : inUse) {
    if (m_inUse != nullptr) {
      *m_inUse = true;
    }
  }
  ~CBorrow() {
    if (m_inUse != nullptr) {
      *m_inUse = false;
    }
  }
  CBorrow(const CBorrow&) = delete;
  CBorrow& operator=(const CBorrow&) = delete;

  bool Got() const { return m_inUse != nullptr; }

 private:
  bool* m_inUse;  // null: it was taken already
};

}  // namespace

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
  // The thread's block, unless a pass is made within a pass (none is
  // today): that one gets a block of its own.
  thread_local CRequestBlock kept;
  thread_local bool keptInUse = false;
  std::optional<CRequestBlock> own;
  const CBorrow borrow(&keptInUse);
  CRequestBlock* const block = borrow.Got() ? &kept : &own.emplace();
  EXTENSION_CONTROL_BLOCK* const requestBlock = block->Fill(
      channel, request.method, request.key.path, request.key.query, request.translatedPath);
  if (module != nullptr) {
    module->OnConvert()(requestBlock, &job, nullptr, nullptr, &hostOutput);
  } else {
    HostConvert(requestBlock, &job, nullptr, nullptr, &hostOutput);
  }
  SChainPass pass;
  pass.needsConversion = job.needsConversion && !channel.Started();
  pass.error = job.error;
  pass.message = std::move(job.message);
  return pass;
}

}  // namespace NImageHost
