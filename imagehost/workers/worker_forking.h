// The template's side of forking conversion workers (see worker_template.h
// for the server's): the loop a template runs once it has loaded what
// every worker needs.
//
// Template processes only.
#pragma once

#include <sys/types.h>

namespace NImageHost {

// The names ps and /proc show for the template and for the processes
// forked from it (at most 15 characters).
inline constexpr char kTemplateName[] = "conv-template";
inline constexpr char kForkedWorkerName[] = "conv-worker";

// Serves the server's fork requests on kWorkerSocketFd, one at a time.
// Returns true in each forked worker, once its parent is server (and it is
// set to die with it): its socket
// at kWorkerSocketFd, its log pipe as standard error, standard input and
// output as the template's, nothing else open. Returns false in the
// template once the server has closed the socket or has gone.
bool ServeForks(pid_t server);

}  // namespace NImageHost
