#include "imagehost/workers/template_protocol.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace NImageHost {
namespace {

constexpr std::uint32_t kForkMagic = 0x51564631;       // "QVF1"
constexpr std::uint32_t kForkReplyMagic = 0x51564b31;  // "QVK1"
// A fork request carries exactly the worker's socket and its log.
constexpr std::size_t kForkDescriptors = 2;

struct SForkReply {
  std::uint32_t magic;
  std::int32_t pid;
};

bool Send(int socket, const void* bytes, std::size_t size, const int* fds, std::size_t count) {
  iovec part{const_cast<void*>(bytes), size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kForkDescriptors)> control{};
  if (count > 0) {
    message.msg_control = control.data();
    message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(header), fds, sizeof(int) * count);
  }
  for (;;) {
    const ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent >= 0) {
      return static_cast<std::size_t>(sent) == size;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

// One message of exactly size bytes into bytes, and up to kForkDescriptors
// descriptors it carried, in order (any more are closed).
EReceive Receive(int socket, int flags, void* bytes, std::size_t size,
                 std::array<CUniqueFd, kForkDescriptors>* fds) {
  // One byte more than expected, so that a longer message shows as one.
  std::vector<char> buffer(size + 1);
  iovec part{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * 4)> control{};
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  ssize_t got = -1;
  do {
    got = recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    return got == 0 || errno == ECONNRESET ? EReceive::kClosed : EReceive::kMalformed;
  }
  std::size_t taken = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
      continue;
    }
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received = -1;
      std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
      CUniqueFd owned(received);
      if (taken < kForkDescriptors) {
        (*fds)[taken++] = std::move(owned);
      }
    }
  }
  if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
      static_cast<std::size_t>(got) != size) {
    return EReceive::kMalformed;
  }
  std::memcpy(bytes, buffer.data(), size);
  return EReceive::kOk;
}

}  // namespace

bool SendForkRequest(int socket, int workerSocket, int workerLog) {
  const int fds[kForkDescriptors] = {workerSocket, workerLog};
  return Send(socket, &kForkMagic, sizeof(kForkMagic), fds, kForkDescriptors);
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
  return Send(socket, &reply, sizeof(reply), nullptr, 0);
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
