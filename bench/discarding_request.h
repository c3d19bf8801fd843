// CDiscardingRequest: a request block whose server calls drop what the module
// sends, counting only calls and bytes, so that a benchmark measures the
// module and not a client. One per thread; no lock.
#pragma once

#include <cstdint>
#include <string>

#include "platform/types.h"

namespace NQuarvo::NBench {

class CDiscardingRequest {
 public:
  CDiscardingRequest();
  CDiscardingRequest(const CDiscardingRequest&) = delete;
  CDiscardingRequest& operator=(const CDiscardingRequest&) = delete;

  EXTENSION_CONTROL_BLOCK* Block() { return &m_block; }

  std::uint64_t headerCalls = 0;
  std::uint64_t bodyBytes = 0;
  // The first header block sent, to check what was answered.
  std::string firstHeader;

 private:
  char m_method[4] = {'G', 'E', 'T', '\0'};
  EXTENSION_CONTROL_BLOCK m_block{};
};

}  // namespace NQuarvo::NBench
