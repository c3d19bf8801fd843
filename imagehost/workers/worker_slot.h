// CWorkerSlot: the conversion worker one conversion thread owns, and the
// conversions it runs through it, each within the time bound.
//
// A worker that dies, breaks a bound or is killed is reaped and replaced
// before ConvertFile returns, so the next conversion finds a fresh one; nothing
// else shares it. Used by its one conversion thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "imagehost/imaging/conversion_request.h"
#include "imagehost/worker_failure.h"
#include "imagehost/workers/result_mapping.h"
#include "imagehost/workers/worker_process.h"
#include "imagehost/workers/worker_settings.h"

namespace NImageHost {

struct SWorkerOutcome {
  EWorkerFailure failure = EWorkerFailure::kNone;
  std::string failureText;  // what happened to the worker, for the log
  // When failure is kNone: what the conversion gave.
  std::int32_t error = 0;  // an EConversionError's value
  std::string message;
  std::string report;     // the image libraries' line, or empty
  CResultMapping result;  // the encoded bytes, when error is 0
};

class CWorkerSlot {
 public:
  // stopFd: readable once the server stops; busy workers are then killed.
  CWorkerSlot(std::string program, SWorkerSettings settings, int stopFd);

  // Starts the worker now rather than at the first conversion; false, with
  // *error, if it can't.
  bool Start(std::string* error);

  SWorkerOutcome ConvertFile(const SImageRequest& request, int sourceFd, std::uint64_t sourceSize,
                             std::chrono::milliseconds timeout);

 private:
  // A live, idle worker, started if there is none (or the last has died).
  bool Ready(std::string* error);
  // Waits for the worker's hello; false, with *failure set, if it died or
  // the server is stopping first.
  bool Greeted(SWorkerOutcome* outcome);
  // Reaps the worker after a failure and says what happened.
  void Fail(SWorkerOutcome* outcome, EWorkerFailure failure, int status);

  const std::string m_program;
  const SWorkerSettings m_settings;
  const int m_stopFd;
  std::unique_ptr<CWorkerProcess> m_worker;
  pid_t m_pid = -1;  // the worker of the conversion running, for the log
};

}  // namespace NImageHost
