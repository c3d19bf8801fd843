// What a conversion worker gives up before it reads its source: the
// server's user, every capability, and, where the kernel allows it, the
// server's user, network, IPC and mount namespaces.
//
// Worker processes only, single-threaded, before the seccomp filter; for
// good (nothing given up can be had back).
#pragma once

#include <cstdint>
#include <string>

namespace NImageHost {

// Started as root: leaves the namespaces it can as root, drops the
// capability bounding set, then takes uid and gid with no supplementary
// groups. Any user: then enters a user namespace of its own (with new
// network, IPC and mount namespaces if they weren't made yet) and empties
// its effective, permitted, inheritable, ambient and bounding sets. False,
// with *error, if a step that must work fails; namespaces the kernel
// refuses are left out and named in *notes, so the server can log them.
bool DropPrivileges(std::uint32_t uid, std::uint32_t gid, std::string* notes, std::string* error);

// The uid and gid of the user named, for a server that runs as root to run
// its workers as; false, with *error, if there is no such user or it is
// root itself.
bool LookUpWorkerUser(const std::string& name, std::uint32_t* uid, std::uint32_t* gid,
                      std::string* error);

}  // namespace NImageHost
