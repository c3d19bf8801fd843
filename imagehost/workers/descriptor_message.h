// One message on a SOCK_SEQPACKET (or datagram) socket with up to a few
// descriptors passed by SCM_RIGHTS, as both the worker protocol and the
// template protocol carry them.
//
// Sending: the bytes go whole in one sendmsg, or the call fails; a signal
// retries it, a gone peer fails it without SIGPIPE; more descriptors than
// kMaxMessageDescriptors are refused before anything is sent.
//
// Receiving: one message into a buffer of the caller's capacity, its
// descriptors opened close-on-exec; the first of them, in order, fill the
// caller's slots and any more are closed at once, since a peer that sends
// them is not obeyed. A message or control part cut short by the buffers is
// malformed, and then no descriptor is kept. A signal retries the read; an
// orderly end or a reset connection is kClosed. The caller checks the
// message's own size and content.
#pragma once

#include <cstddef>
#include <vector>

#include "imagehost/workers/unique_fd.h"

namespace NImageHost {

// Results of the calls that read a message.
enum class EReceive { kOk, kClosed, kMalformed };

// The most descriptors one message carries; the receiving side has control
// room for exactly this many, so a message with more reads as cut short.
constexpr std::size_t kMaxMessageDescriptors = 4;

bool SendDescriptorMessage(int socket, const void* bytes, std::size_t size, const int* fds,
                           std::size_t fdCount);

// flags: recvmsg's (MSG_DONTWAIT, say). *bytes holds what was read on kOk,
// at most capacity bytes. fds[0..fdCount) are reset once a message arrives
// and then hold its first descriptors, the rest closed when none came.
EReceive ReceiveDescriptorMessage(int socket, int flags, std::size_t capacity,
                                  std::vector<char>* bytes, CUniqueFd* fds, std::size_t fdCount);

}  // namespace NImageHost
