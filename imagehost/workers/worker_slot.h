// CWorkerSlot: one conversion thread's conversions, each in a fresh worker
// process of its own (from a CWorkerSpawner) within the time bound.
//
// A worker converts one source and is then killed and reaped in the
// background, whatever it answered, so nothing a source does to a worker
// can reach another conversion. Everything the worker hands back is checked
// before it is used: a worker that speaks out of protocol is a failure.
// Used by its one conversion thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "imagehost/imaging/conversion_request.h"
#include "imagehost/worker_failure.h"
#include "imagehost/workers/cpu_places.h"
#include "imagehost/workers/result_mapping.h"
#include "imagehost/workers/worker_process.h"
#include "imagehost/workers/worker_protocol.h"
#include "imagehost/workers/worker_settings.h"
#include "imagehost/workers/worker_spawner.h"

namespace NImageHost {

struct SWorkerOutcome {
  EWorkerFailure failure = EWorkerFailure::kNone;
  std::string failureText;  // what happened to the worker, for the log
  // When failure is kNone: what the conversion gave.
  std::int32_t error = 0;  // an EConversionError's value
  std::string message;
  std::string report;     // the image libraries' line, or empty
  std::string workerLog;  // what the worker wrote on its standard error, or empty
  CResultMapping result;  // the encoded bytes, when error is 0
};

class CWorkerSlot {
 public:
  // stopFd: readable once the server stops; busy workers are then killed.
  // Workers come from spawner, and are placed on CPUs through places
  // (cpu_places.h); both must outlive the slot.
  CWorkerSlot(CWorkerSpawner& spawner, CCpuPlaces& places, SWorkerSettings settings, int stopFd);
  // With a spawner of its own that keeps one worker ready.
  CWorkerSlot(std::string program, SWorkerSettings settings, int stopFd);

  // Takes a worker now and waits until it is ready, rather than at the first
  // conversion; false, with *error, if it can't start.
  bool Start(std::string* error);

  SWorkerOutcome ConvertFile(const SImageRequest& request, int sourceFd, std::uint64_t sourceSize,
                             std::chrono::milliseconds timeout);

 private:
  // A worker taken from the spawner, unless one is held already.
  bool Ready(std::string* error);
  // Waits for the worker's hello; false, with *failure set, if it died or
  // the server is stopping first.
  bool Greeted(SWorkerOutcome* outcome);
  // Sends the worker held its job, pinned first to the CPU claimed for the
  // conversion if there is one, so that it wakes and stays there.
  bool Send(const SWorkerJob& job, int sourceFd, int memfd, const CCpuClaim& cpu);
  // Reaps the worker after a failure and says what happened.
  void Fail(SWorkerOutcome* outcome, EWorkerFailure failure, int status);
  // Whether a reply the worker sent may be used: a known error, and on
  // success a sealed memfd within the answer bound whose bytes start as
  // the requested format's do. Maps the result into *outcome.
  bool Accept(const SImageRequest& request, const SWorkerReply& reply, int memfd,
              SWorkerOutcome* outcome);
  // Hands the worker to the spawner to be killed and reaped.
  void Retire();

  std::unique_ptr<CWorkerSpawner> m_ownSpawner;  // when constructed with a program
  std::unique_ptr<CCpuPlaces> m_ownPlaces;       // likewise
  CWorkerSpawner& m_spawner;
  CCpuPlaces& m_places;
  const SWorkerSettings m_settings;
  const int m_stopFd;
  std::unique_ptr<CWorkerProcess> m_worker;
  pid_t m_pid = -1;  // the worker of the conversion running, for the log
};

}  // namespace NImageHost
