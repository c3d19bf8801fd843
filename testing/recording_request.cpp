/*
 * Routes the block's two server callbacks to static functions that find their CRecordingRequest
 * through ConnID. Each call appends its record and an entry in order, then returns failure if
 * serverCallsFail is set.
 */
#include "testing/recording_request.h"

#include <utility>

namespace NQuarvo::NTesting {
namespace {

CRecordingRequest& Recorder(HCONN connection) {
  return *static_cast<CRecordingRequest*>(connection);
}

BOOL RecordServerSupportFunction(HCONN connection, DWORD request, LPVOID buffer, LPDWORD size,
                                 LPDWORD dataType) {
  CRecordingRequest& recorder = Recorder(connection);
  // Null pointers become empty text. The size argument is kept only as whether it was null, and
  // the data-type argument is read as C-string headers.
  recorder.headerCalls.push_back(
      {connection, request, buffer == nullptr ? std::string() : static_cast<const char*>(buffer),
       size == nullptr,
       dataType == nullptr ? std::string() : reinterpret_cast<const char*>(dataType)});
  recorder.order.emplace_back("header");
  return recorder.serverCallsFail ? 0 : 1;
}

BOOL RecordWriteClient(HCONN connection, LPVOID buffer, LPDWORD bytes, DWORD reserved) {
  CRecordingRequest& recorder = Recorder(connection);
  const auto* first = static_cast<const BYTE*>(buffer);
  // Copies *bytes bytes and also keeps the buffer's address, so tests can check where the module
  // sent from.
  recorder.bodyCalls.push_back({connection, buffer, {first, first + *bytes}, reserved});
  recorder.order.emplace_back("body");
  // Runs after this call is recorded, so the test's action already sees it in bodyCalls and order.
  if (recorder.duringWrite) {
    recorder.duringWrite();
  }
  return recorder.serverCallsFail ? 0 : 1;
}

}  // namespace

CRecordingRequest::CRecordingRequest(std::string method) {
  m_block.cbSize = sizeof(m_block);
  m_block.ConnID = this;
  m_block.ServerSupportFunction = &RecordServerSupportFunction;
  m_block.WriteClient = &RecordWriteClient;
  SetMethod(std::move(method));
}

void CRecordingRequest::SetMethod(std::string method) {
  m_method = std::move(method);
  // lpszMethod points into m_method, so the string has to stay here for as long as the block is
  // used.
  m_block.lpszMethod = m_method.data();
}

}  // namespace NQuarvo::NTesting
