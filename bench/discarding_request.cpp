/*
 * Sends each header and body call the module makes, through the block's ConnID, back to the
 * CDiscardingRequest that set it up, which counts the calls and keeps the first header's text.
 */
#include "bench/discarding_request.h"

namespace NQuarvo::NBench {
namespace {

CDiscardingRequest& Counter(HCONN connection) {
  return *static_cast<CDiscardingRequest*>(connection);
}

BOOL DiscardHeader(HCONN connection, DWORD, LPVOID, LPDWORD, LPDWORD dataType) {
  CDiscardingRequest& counter = Counter(connection);
  // The text in the data-type slot is kept only on the first call; later headers are only counted.
  if (counter.headerCalls++ == 0) {
    counter.firstHeader = reinterpret_cast<const char*>(dataType);
  }
  return 1;
}

BOOL DiscardBody(HCONN connection, LPVOID, LPDWORD bytes, DWORD) {
  Counter(connection).bodyBytes += *bytes;
  return 1;
}

}  // namespace

CDiscardingRequest::CDiscardingRequest() {
  m_block.cbSize = sizeof(m_block);
  m_block.ConnID = this;
  m_block.lpszMethod = m_method;
  m_block.ServerSupportFunction = &DiscardHeader;
  m_block.WriteClient = &DiscardBody;
}

}  // namespace NQuarvo::NBench
