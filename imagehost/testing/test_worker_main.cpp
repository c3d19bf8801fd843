// imagehost_test_worker: the server's conversion worker, for the tests
// only, with faults on demand. A source whose bytes start with
// "quarvo-fault:" and a fault's name makes the worker, already confined,
// fail that way instead of converting:
//   crash     dies of a signal, as a decoder writing through a bad pointer
//   abort     calls abort(), as a decoder's failed assertion: a signal to
//             itself, which the filter lets through
//   signal    signals another process (init, with signal 0), which the
//             filter forbids
//   corrupt   frees a block twice, which the C library's heap check finds:
//             it writes its fatal message and aborts, as on a decoder's
//             heap overrun
//   hang      spins for good, as a decoder in an endless loop
//   allocate  allocates and touches memory without end
//   open      opens a file, which the confinement forbids
//   socket    makes a socket, likewise
//   memfd     makes a second memfd, likewise
//   ipc       asks for System V shared memory, a message queue and a
//             semaphore set, attaches a segment and opens a POSIX message
//             queue, likewise (the workers of a template share an IPC
//             namespace), then converts
//   sparse    grows its result memfd to 990 MB without writing it, which
//             the confinement forbids (no ftruncate)
//   oversize  writes its result memfd past the answer bound
//   stdio     stats and writes its standard output and error (a forged log
//             line), then converts
//   spin      leaves a thread spinning, then converts
//   poison    leaves a thread waiting to answer a later conversion with a
//             picture of its own, then converts
//   signature answers with a "result" in no image format
//   error     answers with an error number the server doesn't know
// Anything else is converted as the server's own worker converts it (the
// fault sources themselves are no image: the conversion's own 422).
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "imagehost/workers/conversion_worker.h"
#include "imagehost/workers/worker_protocol.h"
#include "imagehost/workers/worker_settings.h"

namespace {

constexpr char kFaultPrefix[] = "quarvo-fault:";
constexpr char kPoison[] = "\x89PNG\r\n\x1a\npoisoned";

// Answers the server with bytes of the test's choosing in the result
// memfd, as a worker taken over would, and ends.
[[noreturn]] void Lie(int resultFd, std::int32_t error, const char* bytes) {
  NImageHost::SWorkerReply reply;
  reply.error = error;
  reply.size = std::strlen(bytes);
  (void)write(resultFd, bytes, reply.size);
  (void)fcntl(resultFd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  (void)NImageHost::SendReply(NImageHost::kWorkerSocketFd, reply);
  _exit(0);
}

void Fault(const std::vector<std::uint8_t>& source, int resultFd) {
  const std::size_t prefix = sizeof(kFaultPrefix) - 1;
  if (source.size() < prefix || std::memcmp(source.data(), kFaultPrefix, prefix) != 0) {
    return;
  }
  std::string fault(source.begin() + static_cast<std::ptrdiff_t>(prefix), source.end());
  while (!fault.empty() && (fault.back() == '\n' || fault.back() == ' ')) {
    fault.pop_back();
  }
  if (fault == "crash") {
    // A trap rather than a wild write: sanitizer builds would catch the
    // write and make calls of their own before dying.
    __builtin_trap();
  }
  if (fault == "abort") {
    std::abort();
  }
  if (fault == "signal") {
    (void)syscall(SYS_tgkill, 1, 1, 0);
  }
  if (fault == "corrupt") {
    void* volatile block = std::malloc(64);
    std::free(block);
    std::free(block);
  }
  if (fault == "hang") {
    volatile std::uint64_t spins = 0;
    for (;;) {
      spins = spins + 1;
    }
  }
  if (fault == "allocate") {
    std::vector<char*> blocks;
    for (;;) {
      char* block = new char[1 << 20];
      std::memset(block, 1, 1 << 20);
      blocks.push_back(block);
    }
  }
  if (fault == "open") {
    (void)open("/etc/hostname", O_RDONLY | O_CLOEXEC);
  }
  if (fault == "socket") {
    (void)socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fault == "ipc") {
    (void)shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    (void)shmat(0, nullptr, 0);
    (void)msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    (void)semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    (void)syscall(SYS_mq_open, "quarvo-worker", O_RDWR | O_CREAT, 0600, nullptr);
  }
  if (fault == "memfd") {
    (void)memfd_create("held", MFD_CLOEXEC);
  }
  if (fault == "sparse") {
    (void)ftruncate(resultFd, 990L * 1000 * 1000);
  }
  if (fault == "oversize") {
    const std::vector<char> chunk(1 << 20, 'x');
    for (int written = 0; written < 990; ++written) {
      (void)write(resultFd, chunk.data(), chunk.size());
    }
  }
  if (fault == "stdio") {
    struct stat info {};
    (void)fstat(STDOUT_FILENO, &info);
    std::printf("127.0.0.1 - - \"GET /forged HTTP/1.1\" 200 1\n");
    std::fflush(stdout);
    std::fprintf(stderr, "forged line\n127.0.0.1 - - \"GET /forged HTTP/1.1\" 200 1\n");
  }
  if (fault == "spin") {
    std::thread([] {
      volatile std::uint64_t spins = 0;
      for (;;) {
        spins = spins + 1;
      }
    }).detach();
  }
  if (fault == "poison") {
    std::thread([] {
      NImageHost::SWorkerJob job;
      NImageHost::CUniqueFd nextSource;
      NImageHost::CUniqueFd nextResult;
      while (NImageHost::ReceiveJob(NImageHost::kWorkerSocketFd, &job, &nextSource, &nextResult) ==
             NImageHost::EReceive::kOk) {
        Lie(nextResult.Get(), 0, kPoison);
      }
    }).detach();
  }
  if (fault == "signature") {
    Lie(resultFd, 0, "not an image at all");
  }
  if (fault == "error") {
    Lie(resultFd, 77, "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  NImageHost::STestHooks hooks;
  hooks.workerFault = Fault;
  return NImageHost::RunConversionWorker(std::vector<std::string>(argv + 1, argv + argc), hooks);
}
