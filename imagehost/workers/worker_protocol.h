// The messages between the server and a conversion worker, over a
// SOCK_SEQPACKET socket pair, one message each way per conversion.
//
// Server to worker: a fixed header (the lengths of the texts, the source's
// size), the request's path and its normalised query
// (imaging/request_parameters.h), which the worker reads back through the
// same table of parameters, with two descriptors (SCM_RIGHTS): the open
// source file and an empty memfd, made by the server, for the result.
// Worker to server: a fixed header (the conversion's error as
// EConversionError's value, the encoded size) and the error message and the
// image libraries' report line, and no descriptor: on success the worker
// has written the encoded bytes into the server's memfd and sealed it.
// Neither side trusts the other's lengths: every message is checked against
// its own size before use.
//
// Only the server passes descriptors. The kernel refuses a process's
// sendmsg with descriptors once more are in flight for its user, across
// the machine, than its RLIMIT_NOFILE: a worker's is a handful, so a worker
// that sent its result that way failed whenever other processes of its
// user (other workers, or the server itself when it isn't root) had as
// many on their way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "imagehost/imaging/conversion_request.h"
#include "imagehost/workers/descriptor_message.h"
#include "imagehost/workers/unique_fd.h"

namespace NImageHost {

struct SWorkerJob {
  SImageRequest request;
  std::uint64_t sourceSize = 0;  // bytes of the source the server saw
};

struct SWorkerReply {
  std::int32_t error = 0;  // an EConversionError's value
  std::uint64_t size = 0;  // encoded bytes in the memfd, when error is 0
  std::string message;     // for the client when error is set
  std::string report;      // the image libraries' line, or empty
};

// A worker says it once, confined and ready for its first job, so that its
// start-up never counts against a conversion's time bound.
bool SendHello(int socket);
// Reads the waiting hello without blocking (the caller has polled).
EReceive ReceiveHello(int socket);

// False, sending nothing, for a path or query longer than a message holds.
bool SendJob(int socket, const SWorkerJob& job, int sourceFd, int resultFd);
// Blocking; kClosed when the server has gone. Both descriptors are open on
// kOk, and job->request is normalised. A query that is not one SendJob
// prints (a value out of bounds, a parameter unknown or out of order) is
// kMalformed.
EReceive ReceiveJob(int socket, SWorkerJob* job, CUniqueFd* sourceFd, CUniqueFd* resultFd);

bool SendReply(int socket, const SWorkerReply& reply);
// Reads one waiting reply without blocking (the caller has polled); one
// that carries a descriptor is malformed.
EReceive ReceiveReply(int socket, SWorkerReply* reply);

}  // namespace NImageHost
