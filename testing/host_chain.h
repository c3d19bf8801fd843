// The host's side of the hook chain for black-box tests of a loaded module
// file: the next hooks the host puts in the module's exports, and one request
// run through the module's plain or with-time hook.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "host/host_links.h"
#include "host/module_file.h"
#include "testing/counting_host_output.h"
#include "testing/recording_request.h"
#include "testing/test_keys.h"

namespace NQuarvo::NTesting {

// One conversion as the host runs it: key and time, an answer from the
// cache if there is one, else the converted image through Output.
struct SConversion {
  CacheKey key;
  FILETIME sourceTime;
  std::vector<BYTE> image;
  bool answeredFromCache = false;
  // How the host converts: first asks the cache (or converts straight
  // away), and takes convertFor between its lookup and Output. askOnly: the
  // first pass of a two-pass host, which ends after a miss, so that the
  // image comes in a later pass.
  bool lookFirst = true;
  std::chrono::milliseconds convertFor{0};
  bool askOnly = false;
};

// Fills the module's next-hook exports with the host's conversion, as a host
// does before the first hook call.
void ConnectHostChain(const CModuleFile& library);

// One request through the module's OnConvert or OnConvertWithTime hook;
// *hookResult is what the hook returned.
SConversion RunConversion(const CModuleFile& library, const std::string& key,
                          std::uint64_t sourceTime, const std::vector<BYTE>& image,
                          CRecordingRequest& request, CCountingHostOutput& host, bool withTime,
                          bool* hookResult);

// The same, with the host's way of converting given in conversion.
void RunConversion(const CModuleFile& library, SConversion& conversion, CRecordingRequest& request,
                   CCountingHostOutput& host, bool withTime, bool* hookResult);

}  // namespace NQuarvo::NTesting
