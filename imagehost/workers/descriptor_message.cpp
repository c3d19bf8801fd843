/*
 * Both calls build a msghdr with one iovec and a control buffer sized for kMaxMessageDescriptors:
 * sending fills one SCM_RIGHTS header with the caller's descriptors, and receiving wraps each
 * descriptor that arrived in a CUniqueFd, so that any not handed to the caller closes as it goes
 * out of scope.
 */
#include "imagehost/workers/descriptor_message.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace NImageHost {

bool SendDescriptorMessage(int socket, const void* bytes, std::size_t size, const int* fds,
                           std::size_t fdCount) {
  // Checked first, so that a refused message sends nothing at all.
  if (fdCount > kMaxMessageDescriptors) {
    return false;
  }
  iovec part{const_cast<void*>(bytes), size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kMaxMessageDescriptors)> control{};
  if (fdCount > 0) {
    message.msg_control = control.data();
    // Sized to this message's count, so the one header covers exactly fdCount descriptors.
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
    std::memcpy(CMSG_DATA(header), fds, sizeof(int) * fdCount);
  }
  for (;;) {
    const ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent >= 0) {
      // Anything short of the whole message counts as failure.
      return static_cast<std::size_t>(sent) == size;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

EReceive ReceiveDescriptorMessage(int socket, int flags, std::size_t capacity,
                                  std::vector<char>* bytes, CUniqueFd* fds, std::size_t fdCount) {
  bytes->resize(capacity);
  iovec part{bytes->data(), bytes->size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kMaxMessageDescriptors)> control{};
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  ssize_t got = -1;
  do {
    got = recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  // Zero is an orderly end; other errors, EAGAIN under MSG_DONTWAIT among them, are kMalformed.
  if (got <= 0) {
    return got == 0 || errno == ECONNRESET ? EReceive::kClosed : EReceive::kMalformed;
  }
  // Reset only once a message has arrived, so a failed read leaves the caller's descriptors as
  // they were.
  for (std::size_t i = 0; i < fdCount; ++i) {
    fds[i].Reset();
  }
  std::size_t taken = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
      continue;
    }
    // For example, a header whose cmsg_len is CMSG_LEN(3 * sizeof(int)) yields a count of 3.
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received = -1;
      std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
      CUniqueFd owned(received);
      if (taken < fdCount) {
        fds[taken++] = std::move(owned);
      }
    }
  }
  bytes->resize(static_cast<std::size_t>(got));
  // Checked after every descriptor was taken, so on a cut message those in the slots are closed
  // here and the rest already were.
  if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    for (std::size_t i = 0; i < fdCount; ++i) {
      fds[i].Reset();
    }
    return EReceive::kMalformed;
  }
  return EReceive::kOk;
}

}  // namespace NImageHost
