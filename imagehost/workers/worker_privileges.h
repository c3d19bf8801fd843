// What a conversion worker gives up before it reads its source: the
// server's user, every capability, and, where the kernel allows it, the
// server's user, network, IPC and mount namespaces.
//
// The network, IPC and mount namespaces are made once, by the template the
// workers are forked from (IsolateTemplate), and shared by every worker of
// that template; each worker still enters a user namespace of its own.
// Making a network namespace per worker was the largest part of a worker's
// start (and of the kernel's deferred work after its end).
//
// Sharing them among one template's workers lets no worker reach another.
// The filter (worker_confinement.h) kills a worker on socket and socketpair,
// so the shared network namespace (empty: an unconfigured loopback) and its
// abstract socket names are out of reach; on every System V and POSIX IPC
// call (shmget, shmat, shmctl, msgget, msgsnd, msgrcv, semget, semop,
// mq_open...), so the shared IPC namespace holds nothing a worker made or
// can find; and on open, mount and every call that would make or change a
// file, so the shared mount namespace can't be changed or read through (a
// file's metadata stays as visible to fstatat as it was in a worker's own
// copy of the mounts). Nothing one worker could leave there for another can
// be made.
//
// Template and worker processes only, single-threaded; for good (nothing
// given up can be had back).
#pragma once

#include <cstdint>
#include <string>

namespace NImageHost {

// In the template, before it forks: leaves the server's network, IPC and
// mount namespaces for new ones its workers will share. As root, directly;
// otherwise inside a user namespace of the template's own, in which the
// template keeps its uid and gid (so that each worker can make its own user
// namespace inside it) and holds no capability. True if made; if the kernel refuses, false with the
// refusal in *notes, and each worker tries for itself.
bool IsolateTemplate(std::string* notes);

// In a worker. Started as root: drops the capability bounding set, then
// takes uid and gid with no supplementary groups (leaving the namespaces
// first if the template didn't). Any user: then enters a user namespace of
// its own (with new network, IPC and mount namespaces if the template
// didn't make them: templateIsolated), bounds its threads there
// (kWorkerThreads), and empties its effective, permitted, inheritable,
// ambient and bounding sets. False, with *error, if a step that
// must work fails; namespaces the kernel refuses are left out and named in
// *notes, so the server can log them.
bool DropPrivileges(std::uint32_t uid, std::uint32_t gid, bool templateIsolated, std::string* notes,
                    std::string* error);

// The threads a worker in a user namespace of its own may have, its first
// included (RLIMIT_NPROC there): what a decoder and the encoders start (at
// most three), with room to spare for a sanitizer's runtime.
inline constexpr std::uint64_t kWorkerThreads = 16;

// The uid and gid of the user named, for a server that runs as root to run
// its workers as; false, with *error, if there is no such user or it is
// root itself.
bool LookUpWorkerUser(const std::string& name, std::uint32_t* uid, std::uint32_t* gid,
                      std::string* error);

}  // namespace NImageHost
