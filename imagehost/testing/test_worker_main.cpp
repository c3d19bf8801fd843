// imagehost_test_worker: the server's conversion worker, for the tests
// only, with faults on demand. A source whose bytes start with
// "quarvo-fault:" and a fault's name makes the worker, already confined,
// fail that way instead of converting:
//   crash     dies of a signal, as a decoder writing through a bad pointer
//   hang      spins for good, as a decoder in an endless loop
//   allocate  allocates and touches memory without end
//   open      opens a file, which the confinement forbids
//   socket    makes a socket, likewise
// Anything else is converted as the server's own worker converts it.
#include <fcntl.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "imagehost/workers/conversion_worker.h"

namespace {

constexpr char kFaultPrefix[] = "quarvo-fault:";

void Fault(const std::vector<std::uint8_t>& source) {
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
}

}  // namespace

int main(int argc, char** argv) {
  NImageHost::STestHooks hooks;
  hooks.workerFault = Fault;
  return NImageHost::RunConversionWorker(std::vector<std::string>(argv + 1, argv + argc), hooks);
}
