// The host's side of the hook chain for black-box tests of a loaded module
// file: the next hooks the host puts in the module's exports, and one request
// run through the module's plain or with-time hook.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_links.h"
#include "testing/counting_host_output.h"
#include "testing/recording_request.h"
#include "testing/test_keys.h"
#include "tests/module_library.h"

namespace NQuarvo::NTesting {

// One conversion as the host runs it: key and time, an answer from the
// cache if there is one, else the converted image through Output.
struct SConversion {
  CacheKey key;
  FILETIME sourceTime;
  std::vector<BYTE> image;
  bool answeredFromCache = false;
};

// Fills the module's next-hook exports with the host's conversion, as a host
// does before the first hook call.
void ConnectHostChain(const CModuleLibrary& library);

// One request through the module's OnConvert or OnConvertWithTime hook;
// *hookResult is what the hook returned.
SConversion RunConversion(const CModuleLibrary& library, const std::string& key,
                          std::uint64_t sourceTime, const std::vector<BYTE>& image,
                          CRecordingRequest& request, CCountingHostOutput& host, bool withTime,
                          bool* hookResult);

}  // namespace NQuarvo::NTesting
