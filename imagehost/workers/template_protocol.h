// The messages between the server and its worker template (see
// worker_template.h), over the template's SOCK_SEQPACKET socket, one each
// way per worker.
//
// Server to template: a fixed header with, by SCM_RIGHTS, the new worker's
// end of its socket and the write end of its log pipe. Template to server:
// a fixed header with the new worker's pid, or -1 if it could not fork. The
// template is never sent a source or anything read from a client.
#pragma once

#include <sys/types.h>

#include "imagehost/workers/descriptor_message.h"
#include "imagehost/workers/unique_fd.h"

namespace NImageHost {

bool SendForkRequest(int socket, int workerSocket, int workerLog);
// Blocking; kClosed when the server has gone. Both descriptors are set on
// kOk.
EReceive ReceiveForkRequest(int socket, CUniqueFd* workerSocket, CUniqueFd* workerLog);

// pid: the new worker's, or -1 if it could not be made.
bool SendForkReply(int socket, pid_t pid);
// Reads the waiting reply without blocking (the caller has polled).
EReceive ReceiveForkReply(int socket, pid_t* pid);

}  // namespace NImageHost
