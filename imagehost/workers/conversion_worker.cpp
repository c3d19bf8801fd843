#include "imagehost/workers/conversion_worker.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "imagehost/imaging/freeimage_setup.h"
#include "imagehost/imaging/image_conversion.h"
#include "imagehost/workers/source_file.h"
#include "imagehost/workers/worker_confinement.h"
#include "imagehost/workers/worker_forking.h"
#include "imagehost/workers/worker_privileges.h"
#include "imagehost/workers/worker_protocol.h"
#include "imagehost/workers/worker_settings.h"

namespace NImageHost {
namespace {

// Exit statuses of a worker that could not start; the server replaces it
// and says so.
constexpr int kBadArguments = 2;
constexpr int kCannotConfine = 3;
// The status of a worker whose answer could not be sent: the server, which
// sees its socket close, logs it.
constexpr int kCannotAnswer = 4;

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = write(fd, data, size);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return false;
    }
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// A busy worker notices no closed socket: should the server die without
// killing it, the kernel does. Set once the user has changed, which clears
// it; false if the server has already gone.
bool DieWithServer(pid_t server, std::string* error) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != server) {
    *error = "the server has gone";
    return false;
  }
  return true;
}

// Writes the encoded bytes into the server's memfd and seals it against
// every change, so that the server may map it without the worker being
// able to shrink it under the mapping (SIGBUS) or alter it afterwards.
bool SealResult(int memory, const std::uint8_t* data, std::size_t size) {
  return WriteAll(memory, data, size) &&
         fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
}

SWorkerReply ConvertToSealedResult(const SWorkerJob& job, const std::vector<std::uint8_t>& source,
                                   const SConversionLimits& limits, int memory) {
  SWorkerReply reply;
  SConversionLimits ownLimits = limits;
  ownLimits.report = [&reply](const std::string& line) { reply.report = line; };
  SConversionResult converted = ConvertImage(source, job.request, ownLimits);
  reply.error = static_cast<std::int32_t>(converted.error);
  reply.message = std::move(converted.message);
  if (converted.error != EConversionError::kNone) {
    return reply;
  }
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  const bool sealed = StreamBytes(converted.stream.Get(), &data, &size) && size > 0 &&
                      SealResult(memory, data, size);
  if (!sealed) {
    reply.error = static_cast<std::int32_t>(EConversionError::kCannotEncode);
    reply.message = "the encoded image could not be handed back";
    return reply;
  }
  reply.size = size;
  return reply;
}

}  // namespace

int RunConversionWorker(const std::vector<std::string>& arguments, const STestHooks& hooks) {
  const std::optional<SWorkerSettings> settings = ParseWorkerArguments(arguments);
  if (!settings) {
    std::fprintf(stderr, "imagehost: %s is for the server's own use\n", kWorkerFlag);
    return kBadArguments;
  }
  const int socket = kWorkerSocketFd;
  const pid_t server = getppid();
  // This process is the template the workers are forked from (see
  // worker_template.h): it goes with the server, and it never reads a
  // source. Its network, IPC and mount namespaces, made first while it has
  // one thread, are every worker's (see worker_privileges.h for why they
  // may be shared); a refusal goes into each worker's notes, which the
  // server logs once.
  std::string notes;
  const bool isolated = IsolateTemplate(&notes);
  std::string error;
  if (!DieWithServer(server, &error)) {
    std::fprintf(stderr, "conversion worker template: %s\n", error.c_str());
    return kCannotConfine;
  }
  // Spawned by the server's spawner thread, the template takes no niceness
  // from the pool; its workers take its own. Failure only costs the
  // preference.
  (void)setpriority(PRIO_PROCESS, 0, kConversionNiceness);
  // Everything that opens files happens before confinement: FreeImage
  // registers its plugins (and their libraries) here.
  InitialiseFreeImage();
  // A worker decodes only the formats allowed: the other decoders can't be
  // reached by any file, whatever its signature claims.
  DisableOtherSourceFormats(settings->sourceFormats);
  mallopt(M_MMAP_THRESHOLD, kImageMapThresholdBytes);
  // One arena for every thread (the AVIF encoder runs two): when a thread's
  // own arena shrinks, the C library first reads
  // /proc/sys/vm/overcommit_memory, an open the filter kills the worker for.
  mallopt(M_ARENA_MAX, 1);
  // An allocation past the bound ends the worker at once, wherever it
  // happens: a decoder that catches the failure may have left its state
  // half made.
  std::set_new_handler([] { _exit(kWorkerOutOfMemoryExit); });
  // The filter every worker installs, built once here; should that fail,
  // each worker builds its own, which says why if it can't either.
  std::string unprepared;
  (void)PrepareWorkerFilter(settings->filterMode, &unprepared);
  if (!ServeForks(server)) {
    return 0;
  }
  // A forked worker from here on: everything below is its own. What it can
  // hold outside its address space is the one memfd the server hands it
  // with its source (the filter allows it to make none), which
  // RLIMIT_FSIZE bounds.
  SWorkerBounds bounds;
  // In a cgroup of its own the server has set its memory.max already.
  bounds.conversionBytes = settings->cgroupMemory ? 0 : settings->memoryBytes;
  bounds.answerBytes = settings->answerBytes;
  bounds.cpuSeconds = settings->cpuSeconds;
  // The bounds first: the address space is measured from /proc/self, which
  // a worker that has changed its user may no longer read.
  const bool confined = BoundWorker(bounds, &error) &&
                        DropPrivileges(settings->uid, settings->gid, isolated, &notes, &error) &&
                        DieWithServer(server, &error) &&
                        ConfineWorker(settings->filterMode, &error);
  if (!confined) {
    std::fprintf(stderr, "conversion worker: %s\n", error.c_str());
    return kCannotConfine;
  }
  if (!notes.empty()) {
    // Read by the server with the hello, and logged once.
    const std::string line = "conversion worker: " + notes + "\n";
    (void)write(STDERR_FILENO, line.data(), line.size());
  }
  if (!SendHello(socket)) {
    _exit(0);
  }
  SConversionLimits limits;
  limits.maxPixels = settings->maxPixels;
  limits.maxOutputPixels = settings->maxOutputPixels;
  limits.maxAnswerBytes = settings->maxAnswerBytes;
  limits.keepMetadata = settings->keepMetadata;
  limits.sourceFormats = settings->sourceFormats;
  // One source, then the end: nothing a source did to this process can
  // reach another conversion.
  SWorkerJob job;
  CUniqueFd sourceFd;
  CUniqueFd memory;
  const EReceive received = ReceiveJob(socket, &job, &sourceFd, &memory);
  if (received != EReceive::kOk) {
    // The exit without atexit handlers: a sanitizer's would make calls
    // the filter refuses.
    _exit(received == EReceive::kClosed ? 0 : kBadArguments);
  }
  std::vector<std::uint8_t> source;
  SWorkerReply reply;
  if (!ReadFileStart(sourceFd.Get(), job.sourceSize, settings->maxFileBytes, &source)) {
    reply.error = static_cast<std::int32_t>(EConversionError::kCorrupt);
    reply.message = "the source file could not be read";
  } else {
    sourceFd.Reset();
    if (hooks.workerFault) {
      hooks.workerFault(source, memory.Get());
    }
    reply = ConvertToSealedResult(job, source, limits, memory.Get());
  }
  _exit(SendReply(socket, reply) ? 0 : kCannotAnswer);
}

}  // namespace NImageHost
