#include "imagehost/workers/template_protocol.h"

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace NImageHost {
namespace {

constexpr std::uint32_t kForkMagic = 0x51564631;       // "QVF1"
constexpr std::uint32_t kForkReplyMagic = 0x51564b31;  // "QVK1"
// A fork request carries exactly the worker's socket and its log.
constexpr std::size_t kForkDescriptors = 2;
static_assert(kForkDescriptors <= kMaxMessageDescriptors);

struct SForkReply {
  std::uint32_t magic;
  std::int32_t pid;
};

// One message of exactly size bytes into bytes, and up to kForkDescriptors
// descriptors it carried, in order (any more are closed).
EReceive Receive(int socket, int flags, void* bytes, std::size_t size,
                 std::array<CUniqueFd, kForkDescriptors>* fds) {
  // One byte more than expected, so that a longer message shows as one.
  std::vector<char> buffer;
  const EReceive received =
      ReceiveDescriptorMessage(socket, flags, size + 1, &buffer, fds->data(), fds->size());
  if (received != EReceive::kOk) {
    return received;
  }
  if (buffer.size() != size) {
    return EReceive::kMalformed;
  }
  std::memcpy(bytes, buffer.data(), size);
  return EReceive::kOk;
}

}  // namespace

bool SendForkRequest(int socket, int workerSocket, int workerLog) {
  const int fds[kForkDescriptors] = {workerSocket, workerLog};
  return SendDescriptorMessage(socket, &kForkMagic, sizeof(kForkMagic), fds, kForkDescriptors);
}

EReceive ReceiveForkRequest(int socket, CUniqueFd* workerSocket, CUniqueFd* workerLog) {
  std::uint32_t magic = 0;
  std::array<CUniqueFd, kForkDescriptors> fds;
  const EReceive received = Receive(socket, 0, &magic, sizeof(magic), &fds);
  if (received != EReceive::kOk) {
    return received;
  }
  if (magic != kForkMagic || !fds[0].IsOpen() || !fds[1].IsOpen()) {
    return EReceive::kMalformed;
  }
  *workerSocket = std::move(fds[0]);
  *workerLog = std::move(fds[1]);
  return EReceive::kOk;
}

bool SendForkReply(int socket, pid_t pid) {
  const SForkReply reply{kForkReplyMagic, static_cast<std::int32_t>(pid)};
  return SendDescriptorMessage(socket, &reply, sizeof(reply), nullptr, 0);
}

EReceive ReceiveForkReply(int socket, pid_t* pid) {
  SForkReply reply{};
  std::array<CUniqueFd, kForkDescriptors> unexpected;
  const EReceive received = Receive(socket, MSG_DONTWAIT, &reply, sizeof(reply), &unexpected);
  if (received != EReceive::kOk) {
    return received;
  }
  if (reply.magic != kForkReplyMagic || unexpected[0].IsOpen()) {
    return EReceive::kMalformed;
  }
  *pid = reply.pid;
  return EReceive::kOk;
}

}  // namespace NImageHost
