#include "imagehost/workers/worker_template.h"

#include <poll.h>
#include <sys/prctl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "imagehost/workers/template_protocol.h"

namespace NImageHost {
namespace {

// The template answers a fork request within this, or is taken for hung.
constexpr auto kForkBound = std::chrono::seconds(10);
// The template is spawned ahead of its first fork; that one waits for its
// start (the libraries and FreeImage) too.
constexpr auto kStartBound = std::chrono::seconds(60);
// The most of a dead template's standard error put in the error.
constexpr std::size_t kMostLog = 4096;

bool WaitReadable(int fd, std::chrono::milliseconds bound) {
  const auto giveUp = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd event{fd, POLLIN, 0};
    const int ready = poll(&event, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    return ready > 0;
  }
}

}  // namespace

CWorkerTemplate::CWorkerTemplate(std::string program, SWorkerSettings settings,
                                 std::shared_ptr<const CWorkerCgroups> cgroups)
    : m_program(std::move(program)),
      m_settings(std::move(settings)),
      m_cgroups(std::move(cgroups)) {}

CWorkerTemplate::~CWorkerTemplate() {
  // Between forks: it holds no process of its own that it hasn't answered
  // for, so none is left once it has been reaped.
  m_template.reset();
}

bool CWorkerTemplate::Start(std::string* error) {
  // The forked workers' middle process exits at once: its child, the
  // worker, comes to this process rather than to init.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    *error = std::string("cannot reap the conversion workers: PR_SET_CHILD_SUBREAPER: ") +
             std::strerror(errno);
    return false;
  }
  m_template = CWorkerProcess::Spawn(m_program, m_settings, error);
  return m_template != nullptr;
}

void CWorkerTemplate::Discard(const std::string& why, std::string* error) {
  const int status = m_template->KillAndReap();
  (void)status;
  const std::string log = m_template->ReadLog(kMostLog);
  *error = "the conversion worker template " + why + (log.empty() ? "" : ": " + log);
  m_template.reset();
  // Reaped, the template has passed whatever it was forking to this
  // process: a middle process (which its death kills) and, once that is
  // reaped, the worker it had forked. Nothing of it is left after this.
  while (ReapStrayWorkers() != 0) {
  }
}

bool CWorkerTemplate::ForkOnce(std::unique_ptr<CWorkerProcess>* worker, std::string* error) {
  const bool fresh = !m_template;
  if (fresh && !Start(error)) {
    return false;
  }
  SWorkerChannel channel;
  if (!OpenWorkerChannel(&channel, error)) {
    return false;  // the server's own shortage: the template is not to blame
  }
  if (!SendForkRequest(m_template->Socket(), channel.workerSocket.Get(), channel.logWrite.Get())) {
    Discard("has gone", error);
    return false;
  }
  // Only the worker holds its ends from here.
  channel.workerSocket.Reset();
  channel.logWrite.Reset();
  const auto bound =
      fresh ? std::chrono::milliseconds(kStartBound) : std::chrono::milliseconds(kForkBound);
  if (!WaitReadable(m_template->Socket(), bound)) {
    Discard("did not answer: killed", error);
    return false;
  }
  pid_t pid = -1;
  const EReceive received = ReceiveForkReply(m_template->Socket(), &pid);
  if (received != EReceive::kOk) {
    Discard(received == EReceive::kClosed ? "has gone" : "answered out of protocol: killed", error);
    return false;
  }
  if (pid <= 0) {
    *error = "the conversion worker template could not fork: " + m_template->ReadLog(kMostLog);
    return false;
  }
  *worker = CWorkerProcess::Adopt(pid, std::move(channel));
  if (m_cgroups) {
    // Before the worker is handed out, so before it can be sent a source;
    // it bounds its memory no other way.
    const std::uint64_t memoryBound =
        m_settings.memoryBytes == 0 ? 0 : m_settings.memoryBytes + m_settings.answerBytes;
    std::unique_ptr<CWorkerCgroup> cgroup = m_cgroups->Enter(pid, memoryBound, error);
    if (!cgroup) {
      worker->reset();
      return false;
    }
    (*worker)->SetCgroup(std::move(cgroup));
  }
  return true;
}

std::unique_ptr<CWorkerProcess> CWorkerTemplate::Fork(std::string* error) {
  std::unique_ptr<CWorkerProcess> worker;
  const bool running = m_template != nullptr;
  if (ForkOnce(&worker, error)) {
    return worker;
  }
  // A template that died since its last fork (killed from outside, say) is
  // replaced at once, so that its death costs no conversion.
  if (running && !m_template && ForkOnce(&worker, error)) {
    return worker;
  }
  return nullptr;
}

}  // namespace NImageHost
