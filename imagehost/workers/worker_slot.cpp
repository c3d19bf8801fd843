#include "imagehost/workers/worker_slot.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "imagehost/imaging/image_conversion.h"
#include "imagehost/imaging/library_messages.h"
#include "imagehost/workers/conversion_worker.h"
#include "imagehost/workers/result_signature.h"
#include "imagehost/workers/worker_confinement.h"
#include "imagehost/workers/worker_protocol.h"

namespace NImageHost {
namespace {

using Clock = std::chrono::steady_clock;

// A worker that has closed its socket is exiting; it gets this long to end
// before it is killed.
constexpr auto kExitGrace = std::chrono::milliseconds(1000);
// A worker starts (loads its libraries, confines itself) within this, or is
// taken for one that can't.
constexpr auto kStartBound = std::chrono::seconds(60);
// The most of a worker's standard error logged for one conversion.
constexpr std::size_t kMostLog = 4096;
// Whether a worker's start-up notes have been logged, once for the server.
std::atomic<bool> g_startNotesLogged{false};

std::string Describe(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = strsignal(signal);
    return "killed by signal " + std::to_string(signal) + " (" + (name ? name : "?") + ")";
  }
  if (WIFEXITED(status)) {
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  }
  return "ended";
}

// Why a worker that ended on its own ended.
EWorkerFailure Classify(int status) {
  if (WIFSIGNALED(status)) {
    switch (WTERMSIG(status)) {
      case SIGSYS:
        return EWorkerFailure::kConfinement;
      // The result's size bound, or a SIGKILL the server didn't send: the
      // kernel's out-of-memory killer.
      case SIGXFSZ:
      case SIGKILL:
        return EWorkerFailure::kMemory;
      // The CPU-time bound: a worker that spins.
      case SIGXCPU:
        return EWorkerFailure::kTimeout;
      default:
        return EWorkerFailure::kCrash;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kWorkerOutOfMemoryExit) {
    return EWorkerFailure::kMemory;
  }
  return EWorkerFailure::kCrash;
}

// The call a worker's log names after kForbiddenCallMark, "socket (41)", or
// empty. Only a name's and a number's characters are taken: the log is the
// worker's, and this goes into a line of the server's own.
std::string ForbiddenCallNamed(const std::string& log) {
  const std::size_t mark = log.find(kForbiddenCallMark);
  if (mark == std::string::npos) {
    return {};
  }
  const std::size_t start = mark + sizeof(kForbiddenCallMark) - 1;
  // The handler leaves the name out ("(451)") for a number it can't name.
  const std::size_t name = log.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_", start);
  const std::size_t open = name == start ? start : name + 1;
  if (name == std::string::npos || (name != start && log[name] != ' ') || open >= log.size() ||
      log[open] != '(') {
    return {};
  }
  const std::size_t number = log.find_first_not_of("-0123456789", open + 1);
  if (number == std::string::npos || number == open + 1 || number - start > 64 ||
      log[number] != ')') {
    return {};
  }
  return log.substr(start, number + 1 - start);
}

enum class EWait { kReadable, kStopped, kTimedOut };

// Waits until the worker's socket has something to read, the server's stop
// switch is set (which wins), or the deadline passes.
EWait WaitForWorker(int socket, int stopFd, Clock::time_point deadline) {
  for (;;) {
    pollfd events[2] = {{socket, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int ready = left.count() <= 0 ? 0 : poll(events, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready > 0 && events[1].revents != 0) {
      return EWait::kStopped;
    }
    return ready > 0 ? EWait::kReadable : EWait::kTimedOut;
  }
}

}  // namespace

CWorkerSlot::CWorkerSlot(CWorkerSpawner& spawner, CCpuPlaces& places, SWorkerSettings settings,
                         int stopFd)
    : m_spawner(spawner), m_places(places), m_settings(std::move(settings)), m_stopFd(stopFd) {}

CWorkerSlot::CWorkerSlot(std::string program, SWorkerSettings settings, int stopFd)
    : m_ownSpawner(std::make_unique<CWorkerSpawner>(std::move(program), settings, 1)),
      m_ownPlaces(std::make_unique<CCpuPlaces>()),
      m_spawner(*m_ownSpawner),
      m_places(*m_ownPlaces),
      m_settings(std::move(settings)),
      m_stopFd(stopFd) {}

bool CWorkerSlot::Start(std::string* error) {
  SWorkerOutcome outcome;
  if (!Ready(error)) {
    return false;
  }
  if (!Greeted(&outcome)) {
    *error = outcome.failureText;
    return false;
  }
  return true;
}

bool CWorkerSlot::Ready(std::string* error) {
  if (!m_worker) {
    m_worker = m_spawner.Take(m_stopFd, error);
  }
  return m_worker != nullptr;
}

void CWorkerSlot::Retire() {
  m_spawner.Retire(std::move(m_worker));
}

void CWorkerSlot::Fail(SWorkerOutcome* outcome, EWorkerFailure failure, int status) {
  outcome->failure = failure;
  if (m_worker) {
    outcome->workerLog = m_worker->ReadLog(kMostLog);
  }
  const std::string pid = "conversion worker " + std::to_string(m_pid) + " ";
  switch (failure) {
    case EWorkerFailure::kTimeout:
      outcome->failureText = pid + "still busy at the time bound: killed";
      break;
    case EWorkerFailure::kStopped:
      outcome->failureText = pid + "killed: the server is stopping";
      break;
    case EWorkerFailure::kMemory:
      outcome->failureText = pid + "reached its memory bound: " + Describe(status);
      break;
    case EWorkerFailure::kConfinement: {
      // In the debug mode the worker named the call before it died: the
      // failure's one line says which.
      const std::string call = ForbiddenCallNamed(outcome->workerLog);
      outcome->failureText = pid + "made a forbidden system call" +
                             (call.empty() ? "" : " " + call) + ": " + Describe(status);
      break;
    }
    default:
      outcome->failureText = pid + Describe(status);
      break;
  }
  m_worker.reset();
}

bool CWorkerSlot::Greeted(SWorkerOutcome* outcome) {
  if (m_worker->Greeted()) {
    return true;
  }
  m_pid = m_worker->Pid();
  switch (WaitForWorker(m_worker->Socket(), m_stopFd, Clock::now() + kStartBound)) {
    case EWait::kStopped:
      Fail(outcome, EWorkerFailure::kStopped, m_worker->KillAndReap());
      return false;
    case EWait::kReadable:
      if (ReceiveHello(m_worker->Socket()) == EReceive::kOk) {
        m_worker->SetGreeted();
        // What it says before its hello is the same for every worker (the
        // namespaces it couldn't have): logged once, not per conversion.
        std::string notes = m_worker->ReadLog(kMostLog);
        if (!notes.empty() && g_startNotesLogged.exchange(true) == false) {
          WriteLibraryReport(notes);
        }
        return true;
      }
      break;
    case EWait::kTimedOut:
      break;
  }
  const int status = m_worker->KillAndReap();
  Fail(outcome, EWorkerFailure::kUnavailable, status);
  outcome->failureText = "conversion worker " + std::to_string(m_pid) +
                         " did not start: " + Describe(status) +
                         (outcome->workerLog.empty() ? "" : ": " + outcome->workerLog);
  return false;
}

bool CWorkerSlot::Send(const SWorkerJob& job, int sourceFd, int memfd, const CCpuClaim& cpu) {
  // Not pinned (no CPU free, or not this server's to move), the worker goes
  // where the kernel puts it.
  (void)cpu.Pin(m_worker->Pid());
  return SendJob(m_worker->Socket(), job, sourceFd, memfd);
}

bool CWorkerSlot::Accept(const SImageRequest& request, const SWorkerReply& reply, int memfd,
                         SWorkerOutcome* outcome) {
  if (reply.error < 0 || reply.error > static_cast<std::int32_t>(kLastConversionError)) {
    return false;
  }
  if (reply.error != 0) {
    return true;
  }
  return outcome->result.Map(memfd, reply.size, m_settings.answerBytes) &&
         StartsAsFormat(outcome->result.Data(), outcome->result.Size(), request.format);
}

SWorkerOutcome CWorkerSlot::ConvertFile(const SImageRequest& request, int sourceFd,
                                        std::uint64_t sourceSize,
                                        std::chrono::milliseconds timeout) {
  SWorkerOutcome outcome;
  std::string error;
  SWorkerJob job;
  job.request = request;
  job.sourceSize = sourceSize;
  // The result's memfd: the server's own, new for each conversion, handed
  // to the worker with its source (a job that can't be sent reaches no
  // worker, so the retry below may hand it on).
  const CUniqueFd memfd(memfd_create("imagehost-result", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!memfd.IsOpen()) {
    outcome.failure = EWorkerFailure::kUnavailable;
    outcome.failureText = std::string("cannot make a result's memfd: ") + std::strerror(errno);
    return outcome;
  }
  // Held until the conversion has ended.
  const CCpuClaim cpu = m_places.ClaimForThisThread();
  bool sent = Ready(&error) && Greeted(&outcome) && Send(job, sourceFd, memfd.Get(), cpu);
  if (!sent && m_worker) {
    // It died idle (killed from outside, say): a fresh one takes the job.
    Retire();
    sent = Ready(&error) && Greeted(&outcome) && Send(job, sourceFd, memfd.Get(), cpu);
  }
  if (outcome.failure != EWorkerFailure::kNone) {
    return outcome;
  }
  if (!sent) {
    outcome.failure = EWorkerFailure::kUnavailable;
    outcome.failureText =
        "no conversion worker: " + (error.empty() ? "it can't be sent the source" : error);
    Retire();
    return outcome;
  }
  m_pid = m_worker->Pid();
  switch (WaitForWorker(m_worker->Socket(), m_stopFd, Clock::now() + timeout)) {
    case EWait::kStopped:
      Fail(&outcome, EWorkerFailure::kStopped, m_worker->KillAndReap());
      return outcome;
    case EWait::kTimedOut:
      Fail(&outcome, EWorkerFailure::kTimeout, m_worker->KillAndReap());
      return outcome;
    case EWait::kReadable:
      break;
  }
  SWorkerReply reply;
  const EReceive received = ReceiveReply(m_worker->Socket(), &reply);
  if (received == EReceive::kClosed) {
    const int status = m_worker->Reap(kExitGrace);
    Fail(&outcome, m_worker->KilledForMemory() ? EWorkerFailure::kMemory : Classify(status),
         status);
  } else if (received != EReceive::kOk || !Accept(request, reply, memfd.Get(), &outcome)) {
    outcome.result = CResultMapping();
    Fail(&outcome, EWorkerFailure::kCrash, m_worker->KillAndReap());
    outcome.failureText =
        "conversion worker " + std::to_string(m_pid) + " answered out of protocol: killed";
  } else {
    outcome.error = reply.error;
    outcome.message = std::move(reply.message);
    outcome.report = std::move(reply.report);
    outcome.workerLog = m_worker->ReadLog(kMostLog);
    // Done with, whatever it answered: one source per worker.
    Retire();
  }
  return outcome;
}

}  // namespace NImageHost
