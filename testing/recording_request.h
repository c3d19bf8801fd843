// A request block whose server calls record what the module sends, as the
// web server would receive it. ConnID points at the recorder, so the calls
// find their record and tests can check that the handle came back.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace NQuarvo::NTesting {

// One ServerSupportFunction call.
struct SHeaderCall {
  HCONN connection;
  DWORD request;
  std::string status;   // the buffer argument, as text
  bool sizeIsNull;      // the size argument
  std::string headers;  // the data-type argument, as text
};

// One WriteClient call.
struct SBodyCall {
  HCONN connection;
  const void* buffer;  // where the bytes were sent from
  std::vector<BYTE> bytes;
  DWORD reserved;
};

class CRecordingRequest {
 public:
  explicit CRecordingRequest(std::string method = "GET");
  CRecordingRequest(const CRecordingRequest&) = delete;
  CRecordingRequest& operator=(const CRecordingRequest&) = delete;

  EXTENSION_CONTROL_BLOCK* Block() { return &m_block; }
  void SetMethod(std::string method);

  std::vector<SHeaderCall> headerCalls;
  std::vector<SBodyCall> bodyCalls;
  // "header" and "body", in the order the calls came.
  std::vector<std::string> order;
  // Both server calls report failure, as for a client that has gone away.
  bool serverCallsFail = false;
  // Runs inside WriteClient, while the module is writing the body.
  std::function<void()> duringWrite;

 private:
  std::string m_method;
  EXTENSION_CONTROL_BLOCK m_block{};
};

}  // namespace NQuarvo::NTesting
